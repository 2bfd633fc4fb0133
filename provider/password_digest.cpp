#include "provider/password_digest.h"

#include "driver/module_state.h"
#include "platform/memory.h"
#include "provider/password_provider.h"

void ComputePasswordDigest(const CHAR16 *Password, UINT8 *Digest) {
  UINT8 Narrow[PASSWORD_FORM_LENGTH];
  UINT8 Converted[PASSWORD_FORM_LENGTH];
  UINT8 Hash[DIGEST_AREA_SIZE];

  ZeroMem(Digest, PROVIDER_DIGEST_SIZE);
  ZeroMem(Narrow, sizeof Narrow);
  ZeroMem(Converted, sizeof Converted);
  ZeroMem(Hash, sizeof Hash);

  // All 64 entries are taken, so the digested form always has the same length; the entries
  // past the count give zero bytes.
  for (UINTN Index = 0; Index < PASSWORD_FORM_LENGTH; Index++) {
    Narrow[Index] = static_cast<UINT8>(Password[Index]);
  }

  if (ModuleState.LayoutActive) {
    // Under the special layout every character was converted as it was typed.
    CopyMem(Converted, Narrow, sizeof Converted);
  } else if (ModuleState.LayoutService != nullptr) {
    (void)ModuleState.LayoutService->ConvertString(ModuleState.LayoutService, Narrow,
                                                   Converted, sizeof Converted);
  } else {
    WipeSecret(Narrow, sizeof Narrow);
    return;
  }

  if (ModuleState.DigestService != nullptr) {
    (void)ModuleState.DigestService->Digest(ModuleState.DigestService, Converted,
                                            sizeof Converted, Hash);
    CopyMem(Digest, Hash, PROVIDER_DIGEST_SIZE);
  }

  WipeSecret(Narrow, sizeof Narrow);
  WipeSecret(Converted, sizeof Converted);
  WipeSecret(Hash, sizeof Hash);
}

#include "provider/password_digest.h"

#include "platform/memory.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

namespace {

// The three forms the password passes through on its way to the digest. They are kept in one
// record so that a single zero-fill clears them before use and a single wipe after.
struct DIGEST_SCRATCH {
  UINT8 Narrow[PASSWORD_FORM_LENGTH];
  UINT8 Converted[PASSWORD_FORM_LENGTH];
  UINT8 Hash[DIGEST_AREA_SIZE];
};

}  // namespace

void ComputePasswordDigest(const CHAR16 *Password, UINT8 *Digest) {
  DIGEST_SCRATCH Scratch;

  ZeroMem(Digest, PROVIDER_DIGEST_SIZE);
  ZeroMem(&Scratch, sizeof Scratch);

  // All 64 entries are taken, so the digested form always has the same length; the entries
  // past the count give zero bytes.
  for (UINTN Index = 0; Index < PASSWORD_FORM_LENGTH; Index++) {
    Scratch.Narrow[Index] = static_cast<UINT8>(Password[Index]);
  }

  if (ModuleState.LayoutActive) {
    // Under the special layout every character was converted as it was typed.
    CopyMem(Scratch.Converted, Scratch.Narrow, sizeof Scratch.Converted);
  } else if (ModuleState.LayoutService != nullptr) {
    (void)ModuleState.LayoutService->ConvertString(ModuleState.LayoutService, Scratch.Narrow,
                                                   Scratch.Converted, sizeof Scratch.Converted);
  } else {
    WipeSecret(&Scratch, sizeof Scratch);
    return;
  }

  if (ModuleState.DigestService != nullptr) {
    (void)ModuleState.DigestService->Digest(ModuleState.DigestService, Scratch.Converted,
                                            sizeof Scratch.Converted, Scratch.Hash);
    CopyMem(Digest, Scratch.Hash, PROVIDER_DIGEST_SIZE);
  }

  WipeSecret(&Scratch, sizeof Scratch);
}

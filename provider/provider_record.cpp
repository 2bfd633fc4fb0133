// The provider record and its small operations: arming, disarming and status.
#include "platform/efi_runtime_services.h"
#include "platform/memory.h"
#include "provider/password_entry.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

namespace {

// The variable tells the rest of the firmware that a password login is under way.
static_assert(LOGIN_TYPE_VARIABLE_ATTRIBUTES ==
                  (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
              "the login-type variable is volatile");

UINT32 EFIAPI Initialize(PASSWORD_PROVIDER_PROTOCOL * /*This*/) {
  ModuleState.StatusValue = PROVIDER_STATUS_VALUE;
  ModuleState.Armed = FALSE;
  return PROVIDER_SUCCESS;
}

UINT32 EFIAPI GetStatus(PASSWORD_PROVIDER_PROTOCOL * /*This*/, UINT32 *Status, UINT8 *Block) {
  *Status = ModuleState.StatusValue;
  if (!ModuleState.Armed) {
    return PROVIDER_SUCCESS;
  }
  CopyMem(Block, ModuleState.ResultBlock, sizeof ModuleState.ResultBlock);
  return PROVIDER_ARMED;
}

UINT32 EFIAPI Begin(PASSWORD_PROVIDER_PROTOCOL * /*This*/, UINT32 Timeout, UINTN /*Reserved1*/,
                    UINTN /*Reserved2*/, UINT8 *Block) {
  ModuleState.TimeoutSeconds = Timeout;
  ModuleState.Armed = TRUE;
  CopyMem(Block, ModuleState.ResultBlock, sizeof ModuleState.ResultBlock);
  UINT16 LoginType = LOGIN_TYPE_PASSWORD;
  // Arming succeeds whether or not the variable could be written.
  (void)ModuleState.RuntimeServices->SetVariable(
      HalvexLoginTypeVar, &LOGIN_TYPE_VENDOR_GUID, LOGIN_TYPE_VARIABLE_ATTRIBUTES,
      sizeof LoginType, &LoginType);
  return PROVIDER_SUCCESS;
}

UINT32 EFIAPI End(PASSWORD_PROVIDER_PROTOCOL * /*This*/) {
  ModuleState.Armed = FALSE;
  return PROVIDER_UNSUPPORTED;
}

UINT32 EFIAPI Reserved(PASSWORD_PROVIDER_PROTOCOL * /*This*/) { return PROVIDER_UNSUPPORTED; }

}  // namespace

PASSWORD_PROVIDER_PROTOCOL PasswordProvider = {
    PASSWORD_PROVIDER_ID_GUID_VALUE,
    PASSWORD_CREDENTIAL_CLASS_GUID_VALUE,
    0,  // ProviderCode, set by start-up
    0,
    Initialize,
    GetStatus,
    Begin,
    End,
    ReadPassword,
    Reserved,
    Reserved,
    Reserved,
    Initialize,  // Terminate disarms exactly as Initialize does
};

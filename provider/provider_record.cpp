// The provider record and its small operations: arming, disarming and status.
#include "platform/efi_runtime_services.h"
#include "platform/memory.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

namespace {

// The variable tells the rest of the firmware that a password login is under way.
constexpr EFI_GUID LOGIN_TYPE_VENDOR_GUID = {
    0x58DB3A8B, 0x7E15, 0x4112, {0xBA, 0x47, 0x30, 0x1E, 0x1B, 0x42, 0x05, 0x8B}};
constexpr CHAR16 HalvexLoginTypeVar[] = u"HalvexLoginTypeVar";
constexpr UINT16 LOGIN_TYPE_PASSWORD = 1;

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

UINT32 EFIAPI Begin(PASSWORD_PROVIDER_PROTOCOL * /*This*/, UINT32 Timeout, UINTN /*A3*/,
                    UINTN /*A4*/, UINT8 *Block) {
  ModuleState.TimeoutSeconds = Timeout;
  ModuleState.Armed = TRUE;
  CopyMem(Block, ModuleState.ResultBlock, sizeof ModuleState.ResultBlock);
  UINT16 LoginType = LOGIN_TYPE_PASSWORD;
  // Arming succeeds whether or not the variable could be written.
  (void)ModuleState.RuntimeServices->SetVariable(
      HalvexLoginTypeVar, &LOGIN_TYPE_VENDOR_GUID,
      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof LoginType,
      &LoginType);
  return PROVIDER_SUCCESS;
}

UINT32 EFIAPI End(PASSWORD_PROVIDER_PROTOCOL * /*This*/) {
  ModuleState.Armed = FALSE;
  return PROVIDER_UNSUPPORTED;
}

UINT32 EFIAPI Reserved(PASSWORD_PROVIDER_PROTOCOL * /*This*/) { return PROVIDER_UNSUPPORTED; }

}  // namespace

PASSWORD_PROVIDER_PROTOCOL PasswordProvider = {
    // ProviderId
    {0xC3900217, 0xD12D, 0x4FEA, {0xA8, 0xA3, 0x15, 0x2A, 0xA9, 0xEA, 0x5B, 0x2A}},
    // CredentialClass: the UEFI password credential class
    {0xF8E5058C, 0xCCB6, 0x4714, {0xB2, 0x20, 0x3F, 0x7E, 0x3A, 0x64, 0x0B, 0xD1}},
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

#include "driver/module_state.h"
#include "layout/keyboard_layout.h"
#include "provider/password_provider.h"

MODULE_STATE ModuleState;

namespace {

// The field is cleared before the call so that a failed lookup always leaves it null. One
// out-of-line copy serves every lookup: inlined, each of them would repeat the call sequence.
__attribute__((noinline)) EFI_STATUS LocateService(const EFI_GUID &Guid, void **Field) {
  *Field = nullptr;
  return ModuleState.BootServices->LocateProtocol(&Guid, nullptr, Field);
}

template <typename Interface>
EFI_STATUS LookUp(const EFI_GUID &Guid, Interface *&Field) {
  return LocateService(Guid, reinterpret_cast<void **>(&Field));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE /*ImageHandle*/,
                                         EFI_SYSTEM_TABLE *SystemTable) {
  ModuleState.SystemTable = SystemTable;
  ModuleState.BootServices = SystemTable->BootServices;
  ModuleState.RuntimeServices = SystemTable->RuntimeServices;
  return StartUp();
}

EFI_STATUS StartUp() {
  ModuleState.StatusValue = 2;
  ModuleState.Armed = FALSE;

  EFI_STATUS Status = LookUp(PASSWORD_DIGEST_PROTOCOL_GUID, ModuleState.DigestService);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LookUp(PASSWORD_PROMPT_PROTOCOL_GUID, ModuleState.PromptService);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without an alert service rejected keys are simply silent.
  (void)LookUp(KEY_ALERT_PROTOCOL_GUID, ModuleState.AlertService);
  Status = LookUp(KEYBOARD_LAYOUT_PROTOCOL_GUID, ModuleState.LayoutService);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  PasswordProvider.ProviderCode = PROVIDER_CODE;
  // A null handle asks the firmware for a new one; the provider is never uninstalled, so the
  // handle is not kept.
  EFI_HANDLE Handle = nullptr;
  Status = ModuleState.BootServices->InstallProtocolInterface(
      &Handle, &PASSWORD_PROVIDER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &PasswordProvider);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  (void)DetectKeyboardLayout();
  return Status;
}

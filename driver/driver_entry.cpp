#include "driver/driver_entry.h"

#include "provider/keyboard_layout.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE /*ImageHandle*/,
                                         EFI_SYSTEM_TABLE *SystemTable) {
  ModuleState.SystemTable = SystemTable;
  ModuleState.BootServices = SystemTable->BootServices;
  ModuleState.RuntimeServices = SystemTable->RuntimeServices;
  return StartUp();
}

EFI_STATUS StartUp() {
  ModuleState.StatusValue = PROVIDER_STATUS_VALUE;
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

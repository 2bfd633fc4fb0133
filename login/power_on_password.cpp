// PowerOnPassword: the power-on password as users install it, a boot option in front of the
// operating system. It reads no file and takes no command: it loads the drivers beside it
// when the platform has not dispatched a provider already, asks for the password (enrolling
// one on the first boot), and after the right one starts the next boot option itself.
// Anything else ends in a power-off, never back in the boot manager.
#include "login/boot_option.h"
#include "login/login_flow.h"
#include "login/login_output.h"
#include "login/provider_calls.h"
#include "login/volume.h"
#include "platform/image_tables.h"

namespace {

constexpr const CHAR16 *DRIVER_FILES[] = {u"PlatformServicesDxe.efi", u"PasswordProviderDxe.efi"};

// On a platform whose drivers are loaded already (from flash, say) nothing is loaded; else
// both drivers come from the login's own volume. Failures show later, when no provider is
// found.
void LoadDriversWhenMissing() {
  PASSWORD_PROVIDER_PROTOCOL *Installed = nullptr;
  if (!EFI_ERROR(ImageTables.BootServices->LocateProtocol(&PASSWORD_PROVIDER_PROTOCOL_GUID, nullptr,
                                                          reinterpret_cast<void **>(&Installed)))) {
    return;
  }
  if (EFI_ERROR(OpenOwnVolume())) {
    return;
  }
  for (const CHAR16 *File : DRIVER_FILES) {
    EFI_STATUS StartStatus = EFI_SUCCESS;
    (void)LoadAndStartImage(File, &StartStatus);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PowerOnPasswordEntry(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  // A login screen waits for a person; the firmware's five-minute watchdog must not fire.
  (void)ImageTables.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  StartScreen();
  LoadDriversWhenMissing();
  LogInOrPowerOff();
  (void)StartNextBootOption();
  ShowField(LoginFieldResult, "No operating system could be started.");
  PowerOff();
}

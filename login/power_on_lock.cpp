// PowerOnLockDxe: the login as a power-on lock built into the firmware. Dispatched from flash,
// it asks for the password before anything but the firmware's own code runs:
// - It joins the ready-to-boot event group, which the boot manager signals before it starts
//   any boot option, whichever BootOrder or BootNext names: the first signal of a boot runs
//   the login there and then.
// - It puts its own check in front of the firmware's image-authentication service, which
//   every LoadImage asks. Until the right password, an image from outside the firmware's
//   volumes (a Driver####, SysPrep#### or recovery image on a disk or a stick) is refused,
//   and one of the firmware's own applications (its front page and boot menus, opened by a
//   key at power-on or by OsIndications, which pass no ready-to-boot) waits for the login.
// The right password returns to the firmware, which goes on with what it was doing; anything
// else (three failures, time-outs, no provider, a verifier that cannot be read) switches the
// machine off.
#include "login/image_gate.h"
#include "login/login_flow.h"
#include "login/login_output.h"
#include "login/tpm/tpm_lock.h"
#include "platform/efi_security.h"
#include "platform/image_tables.h"

namespace {

struct LOCK_STATE {
  BOOLEAN Unlocked;  // the right password was typed on this boot
  // The firmware's image-authentication record, whose check now is ours, and its own check,
  // which ours hands every image over to that it lets through.
  EFI_SECURITY2_ARCH_PROTOCOL *Authentication;
  EFI_SECURITY2_FILE_AUTHENTICATION FirmwareCheck;
};

LOCK_STATE Lock;

// Returns only once the right password was typed on this boot. The login only polls (keys,
// timers, stalls), so it may run at TPL_CALLBACK and inside LoadImage alike.
void AskForPassword() {
  if (Lock.Unlocked) {
    return;
  }
  (void)ImageTables.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  StartScreen();
  LogInOrPowerOff();
  ShowField(LoginFieldPrompt, "Starting the operating system.");
  Lock.Unlocked = TRUE;
}

void EFIAPI OnReadyToBoot(EFI_EVENT /*Event*/, void * /*Context*/) {
  // The boot manager signals the group again for each option it tries on this boot.
  AskForPassword();
}

// Where an image comes from, by the handle its path was loaded through: a firmware volume
// publishes the firmware-volume protocol, a card the PCI I/O protocol. A path that merely
// names a volume's file but leads nowhere such loads nothing from flash.
IMAGE_ORIGIN OriginOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return ImageFromElsewhere;
  }
  struct PLACE {
    const EFI_GUID *Protocol;
    UINT8 SubType;
    IMAGE_ORIGIN Origin;
  };
  constexpr PLACE PLACES[] = {
      {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, MEDIA_PIWG_FW_FILE_DP, ImageFromFirmwareVolume},
      {&EFI_PCI_IO_PROTOCOL_GUID, MEDIA_RELATIVE_OFFSET_RANGE_DP, ImageFromOptionRom},
  };
  for (const PLACE &Place : PLACES) {
    EFI_DEVICE_PATH_PROTOCOL *Rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EFI_HANDLE Device = nullptr;
    if (!EFI_ERROR(ImageTables.BootServices->LocateDevicePath(Place.Protocol, &Rest, &Device)) &&
        IsOneNodeOf(Rest, MEDIA_DEVICE_PATH, Place.SubType)) {
      return Place.Origin;
    }
  }
  return ImageFromElsewhere;
}

// TRUE once the boot manager has connected a console input device: before that (while it
// starts Driver#### options, say) nobody could answer the login.
BOOLEAN ConsoleIsUp() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateHandleBuffer(
          ByProtocol, &EFI_CONSOLE_IN_DEVICE_GUID, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  (void)ImageTables.BootServices->FreePool(Handles);
  return Count > 0 ? TRUE : FALSE;
}

EFI_STATUS EFIAPI CheckImage(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                             const EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *FileBuffer,
                             UINTN FileSize, BOOLEAN BootPolicy) {
  // Without a file the DXE core asks whether a device may be connected (ConnectController
  // asks for every controller, the PCI root bridges among them): no image loads, and the
  // consoles the login needs come that way.
  if (FileBuffer == nullptr) {
    return Lock.FirmwareCheck(This, DevicePath, FileBuffer, FileSize, BootPolicy);
  }
  switch (JudgeImage(Lock.Unlocked, OriginOf(DevicePath), ImageSubsystem(FileBuffer, FileSize))) {
    case ImageRefused:
      return EFI_ACCESS_DENIED;
    case ImageNeedsPassword:
      // One of the firmware's applications named where no console is up yet (a Driver####
      // naming the front page, say) is refused: a login nobody can see would only time out
      // and switch the machine off at every boot.
      if (!ConsoleIsUp()) {
        return EFI_ACCESS_DENIED;
      }
      AskForPassword();
      break;
    default:
      break;
  }
  return Lock.FirmwareCheck(This, DevicePath, FileBuffer, FileSize, BootPolicy);
}

// Without its event or its check the lock could not act, and the machine would boot
// unasked: it stops here instead (there is no console yet to say so).
[[noreturn]] void StopHere() {
  for (;;) {
    (void)ImageTables.BootServices->Stall(1000000);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LockEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  // The DXE core calls the check through this record for every image it loads, so the record
  // keeps the firmware's own check (Secure Boot's) behind ours. The first authentication
  // service, which the dependency expression waits for, comes with this one.
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(
          &EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr,
          reinterpret_cast<void **>(&Lock.Authentication))) ||
      Lock.Authentication == nullptr || Lock.Authentication->FileAuthentication == nullptr) {
    StopHere();
  }
  Lock.FirmwareCheck = Lock.Authentication->FileAuthentication;
  Lock.Authentication->FileAuthentication = CheckImage;

  DefinePlatformIndexWhenTpmStarts();
  EFI_EVENT ReadyToBoot = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->CreateEventEx(
          EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
          &ReadyToBoot))) {
    StopHere();
  }
  return EFI_SUCCESS;
}

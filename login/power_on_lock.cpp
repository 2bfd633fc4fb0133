// PowerOnLockDxe: the login as a power-on lock built into the firmware. Dispatched from flash,
// it asks for the password before anything but the firmware's own code runs:
// - It joins the ready-to-boot event group, which the boot manager signals before it starts
//   any boot option, whichever BootOrder or BootNext names: the first signal of a boot runs
//   the login there and then.
// - It puts its own check in front of the firmware's image-authentication service, which
//   every LoadImage asks. Until the right password, an image from outside the firmware's
//   volumes (a Driver####, SysPrep#### or recovery image on a disk or a stick) is refused,
//   and one of the firmware's own applications (its front page and boot menus, opened by a
//   key at power-on or by OsIndications, which pass no ready-to-boot) waits for the login. A
//   card's option ROM that neither Secure Boot verifies nor the platform's build names is
//   refused too, kept, and started after the right password.
// The right password returns to the firmware, which goes on with what it was doing; anything
// else (three failures, time-outs, no provider, a verifier that cannot be read) switches the
// machine off.
#include "login/image_gate.h"
#include "login/login_flow.h"
#include "login/login_output.h"
#include "login/tpm/tpm_lock.h"
#include "platform/efi_load_option.h"
#include "platform/efi_pci_io.h"
#include "platform/efi_security.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

// The cards whose option ROM the platform lets run before the password, from the build
// setting POWER_ON_LOCK_EARLY_ROM_DEVICES (cmake/options.cmake): each entry the vendor ID in
// the low 16 bits and the device ID in the high 16, followed by a comma.
#ifndef POWER_ON_LOCK_EARLY_ROM_IDS
#define POWER_ON_LOCK_EARLY_ROM_IDS
#endif

namespace {

// The list ends with a vendor ID that no card has (an absent device reads all ones).
constexpr UINT32 NO_CARD = 0xFFFFFFFF;
constexpr UINT32 EARLY_ROM_DEVICES[] = {POWER_ON_LOCK_EARLY_ROM_IDS NO_CARD};
constexpr UINTN EARLY_ROM_DEVICE_COUNT = sizeof(EARLY_ROM_DEVICES) / sizeof(UINT32) - 1;

// A card's option ROM image refused before the password: the image as the firmware's check
// received it and the path it was loaded by, both copied to pool, and the card it came from.
struct HELD_ROM {
  EFI_HANDLE Device;
  EFI_DEVICE_PATH_PROTOCOL *Path;
  void *Image;
  UINTN ImageSize;
};
// A machine has a few cards, each ROM a few images (one per architecture, say); a ROM beyond
// these is refused and not started on this boot.
constexpr UINTN MAX_HELD_ROMS = 16;
// Longer than any path a PCI bus driver gives a ROM image (the root bridge, a few bridges,
// the device, the range).
constexpr UINTN MAX_PATH_SIZE = 512;

struct LOCK_STATE {
  BOOLEAN Unlocked;  // the right password was typed on this boot
  // The firmware's image-authentication record, whose check now is ours, and its own check,
  // which ours hands every image over to that it lets through.
  EFI_SECURITY2_ARCH_PROTOCOL *Authentication;
  EFI_SECURITY2_FILE_AUTHENTICATION FirmwareCheck;
  HELD_ROM Held[MAX_HELD_ROMS];
  UINTN HeldCount;
};

LOCK_STATE Lock;

// Loads and starts each held ROM image as the card's bus driver would have, then connects the
// card with that driver first, recursively, so that what it offers (a network boot) comes up.
// Its own check is asked again for each: the firmware's, now that the password was typed.
void StartHeldRoms() {
  EFI_BOOT_SERVICES *Services = ImageTables.BootServices;
  for (UINTN Index = 0; Index < Lock.HeldCount; Index++) {
    HELD_ROM &Rom = Lock.Held[Index];
    EFI_HANDLE Image = nullptr;
    if (!EFI_ERROR(Services->LoadImage(FALSE, ImageTables.ImageHandle, Rom.Path, Rom.Image,
                                       Rom.ImageSize, &Image)) &&
        !EFI_ERROR(Services->StartImage(Image, nullptr, nullptr))) {
      EFI_HANDLE Drivers[] = {Image, nullptr};
      (void)Services->ConnectController(Rom.Device, Drivers, nullptr, TRUE);
    }
    (void)Services->FreePool(Rom.Image);
    (void)Services->FreePool(Rom.Path);
  }
  Lock.HeldCount = 0;
}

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
  // Only now, after the change of password that the login offers, may a card's code see a key.
  StartHeldRoms();
}

void EFIAPI OnReadyToBoot(EFI_EVENT /*Event*/, void * /*Context*/) {
  // The boot manager signals the group again for each option it tries on this boot.
  AskForPassword();
}

// Where an image comes from, by the handle its path was loaded through: a firmware volume
// publishes the firmware-volume protocol, a card the PCI I/O protocol. A path that merely
// names a volume's file but leads nowhere such loads nothing from flash. Device receives the
// handle.
IMAGE_ORIGIN OriginOf(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device) {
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
    if (!EFI_ERROR(ImageTables.BootServices->LocateDevicePath(Place.Protocol, &Rest, Device)) &&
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

// A one-byte global variable of the firmware's that reads as Value.
BOOLEAN GlobalByteIs(const CHAR16 *Name, UINT8 Value) {
  UINT8 Byte = 0;
  UINTN Size = sizeof Byte;
  return !EFI_ERROR(ImageTables.RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID,
                                                            nullptr, &Size, &Byte)) &&
                 Size == sizeof Byte && Byte == Value
             ? TRUE
             : FALSE;
}

OPTION_ROM_FACTS FactsOfRom(EFI_HANDLE Device) {
  OPTION_ROM_FACTS Facts = {};
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  UINT32 VendorDevice = NO_CARD;
  if (EARLY_ROM_DEVICE_COUNT > 0 &&
      !EFI_ERROR(ImageTables.BootServices->HandleProtocol(
          Device, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&PciIo))) &&
      PciIo != nullptr &&
      !EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_VENDOR_DEVICE_OFFSET, 1,
                                 &VendorDevice))) {
    Facts.DeviceNamed = DeviceIsNamed(EARLY_ROM_DEVICES, EARLY_ROM_DEVICE_COUNT, VendorDevice);
  }
  Facts.SecureBootInForce =
      GlobalByteIs(u"SecureBoot", 1) && GlobalByteIs(u"SetupMode", 0) ? TRUE : FALSE;
  return Facts;
}

// Keeps a copy of a refused ROM image for StartHeldRoms. An image already held (the same
// path) is kept once; one that cannot be kept is refused all the same.
void HoldRom(EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *Path, const void *FileBuffer,
             UINTN FileSize) {
  const UINTN PathSize = DevicePathSize(Path, MAX_PATH_SIZE);
  if (PathSize == 0 || Lock.HeldCount == MAX_HELD_ROMS) {
    return;
  }
  for (UINTN Index = 0; Index < Lock.HeldCount; Index++) {
    if (SameDevicePath(Lock.Held[Index].Path, Path, MAX_PATH_SIZE)) {
      return;
    }
  }
  EFI_BOOT_SERVICES *Services = ImageTables.BootServices;
  HELD_ROM Rom = {Device, nullptr, nullptr, FileSize};
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, PathSize,
                                       reinterpret_cast<void **>(&Rom.Path)))) {
    return;
  }
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, FileSize, &Rom.Image))) {
    (void)Services->FreePool(Rom.Path);
    return;
  }
  CopyMem(Rom.Path, Path, PathSize);
  CopyMem(Rom.Image, FileBuffer, FileSize);
  Lock.Held[Lock.HeldCount++] = Rom;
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
  EFI_HANDLE Device = nullptr;
  const IMAGE_ORIGIN Origin = OriginOf(DevicePath, &Device);
  const OPTION_ROM_FACTS Rom =
      Origin == ImageFromOptionRom && !Lock.Unlocked ? FactsOfRom(Device) : OPTION_ROM_FACTS{};
  switch (JudgeImage(Lock.Unlocked, Origin, ImageSubsystem(FileBuffer, FileSize), Rom)) {
    case ImageRefused:
      return EFI_ACCESS_DENIED;
    case ImageHeldForPassword:
      // The card's bus driver passes over a ROM image that is not allowed to load; the
      // firmware's own check (its measurement among them) sees it when it is started.
      HoldRom(Device, DevicePath, FileBuffer, FileSize);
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

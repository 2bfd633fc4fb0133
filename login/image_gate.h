// What the lock lets load before the right password has been typed on this boot. Until then
// only the firmware's own images run: its drivers as the platform dispatches them, and its
// own applications (its front page, its boot menus, its shell) only after the password. A
// card's option ROM runs first only where Secure Boot verifies it or the platform's build
// names the card; any other is held and started after the password, so that the card's own
// boot still works but nothing of it runs while the password is typed. Everything else, a
// Driver####, SysPrep#### or recovery image on a disk or a stick, a file chosen from a menu,
// is refused.
#pragma once

#include "platform/efi_device_path.h"

enum IMAGE_ORIGIN : UINT32 {
  ImageFromElsewhere,       // a disk, a stick, the network, or a buffer with no path
  ImageFromFirmwareVolume,  // a file of one of the firmware's own volumes
  ImageFromOptionRom,       // a range of a PCI device: a card's option ROM
};

enum IMAGE_VERDICT : UINT32 {
  ImageMayLoad,          // on to the firmware's own check (Secure Boot's, where it is on)
  ImageNeedsPassword,    // the password first, then the firmware's own check
  ImageRefused,          // the load fails with EFI_ACCESS_DENIED
  ImageHeldForPassword,  // refused now, kept, and loaded after the password
};

// What the lock knows of a card's option ROM image as it is about to load.
struct OPTION_ROM_FACTS {
  BOOLEAN DeviceNamed;        // the platform's build names the card (DeviceIsNamed)
  BOOLEAN SecureBootInForce;  // SecureBoot is 1 and the platform is not in setup mode
};

#define IMAGE_SUBSYSTEM_EFI_APPLICATION 10

// The Subsystem field of a PE32 or PE32+ image's optional header, or 0 when the bytes are no
// such image.
UINT16 ImageSubsystem(const void *FileBuffer, UINTN FileSize);

// TRUE when Path holds exactly one node, of Type and SubType, before its end node: what is left
// of an image's path once the handle it was loaded through has been found.
BOOLEAN IsOneNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType);

// The size of Path up to and with its end node, or 0 when a node is shorter than its header
// or the path runs past Limit bytes.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Limit);

// TRUE when both paths are whole (DevicePathSize) and byte for byte the same.
BOOLEAN SameDevicePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B,
                       UINTN Limit);

// A card as the platform's list names it: the vendor ID in the low 16 bits, the device ID in
// the high 16, as the first 32 bits of its configuration space read.
BOOLEAN DeviceIsNamed(const UINT32 *Devices, UINTN Count, UINT32 VendorDevice);

// Rom is read only for an image from an option ROM.
IMAGE_VERDICT JudgeImage(BOOLEAN Unlocked, IMAGE_ORIGIN Origin, UINT16 Subsystem,
                         const OPTION_ROM_FACTS &Rom);

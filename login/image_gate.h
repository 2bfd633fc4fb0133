// What the lock lets load before the right password has been typed on this boot. Until then
// only the firmware's own images run: its drivers as the platform dispatches them, a card's
// option ROM, and the firmware's own applications (its front page, its boot menus, its shell)
// only after the password. Everything else, a Driver####, SysPrep#### or recovery image on a
// disk or a stick, a file chosen from a menu, is refused.
#pragma once

#include "platform/efi_device_path.h"

enum IMAGE_ORIGIN : UINT32 {
  ImageFromElsewhere,       // a disk, a stick, the network, or a buffer with no path
  ImageFromFirmwareVolume,  // a file of one of the firmware's own volumes
  ImageFromOptionRom,       // a range of a PCI device: a card's option ROM
};

enum IMAGE_VERDICT : UINT32 {
  ImageMayLoad,        // on to the firmware's own check (Secure Boot's, where it is on)
  ImageNeedsPassword,  // the password first, then the firmware's own check
  ImageRefused,        // the load fails with EFI_ACCESS_DENIED
};

#define IMAGE_SUBSYSTEM_EFI_APPLICATION 10

// The Subsystem field of a PE32 or PE32+ image's optional header, or 0 when the bytes are no
// such image.
UINT16 ImageSubsystem(const void *FileBuffer, UINTN FileSize);

// TRUE when Path holds exactly one node, of Type and SubType, before its end node: what is left
// of an image's path once the handle it was loaded through has been found.
BOOLEAN IsOneNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType);

IMAGE_VERDICT JudgeImage(BOOLEAN Unlocked, IMAGE_ORIGIN Origin, UINT16 Subsystem);

// The image-authentication services of the DXE core: every LoadImage asks them whether the
// image may load, firmware volume, disk, network and option ROM alike. Secure Boot's
// signature check is one of the answers they give.
#pragma once

#include "platform/efi_arch_protocols.h"
#include "platform/efi_device_path.h"
#include "platform/efi_pci_io.h"

// Asked for every image: its device path (null for an image given only as a buffer), its
// bytes and whether the boot manager loads it as a boot option.
struct EFI_SECURITY2_ARCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(
    const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
    void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == sizeof(void *), "one member");

inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

// Handles with this protocol, and with the PCI I/O protocol, are where the firmware's own
// images and a card's option ROM images come from.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// Installed by the firmware's boot manager on each console input device it has connected: no
// handle with it means nobody can be at a keyboard the firmware reads yet.
inline constexpr EFI_GUID EFI_CONSOLE_IN_DEVICE_GUID = {
    0xD3B36F2B, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

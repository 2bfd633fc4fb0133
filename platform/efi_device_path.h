// Device paths: how the login names a file on its own volume for LoadImage, and how the lock
// tells where an image that is about to load comes from.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// A device path is a byte-packed sequence of nodes; each node starts with this header and
// the whole path ends with an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // of the whole node, little-endian, header included
};
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1, "SubType at 1");
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2, "Length at 2");
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "the node header is 4 bytes");

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06           // a file in a firmware volume, by its name GUID
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08  // a range of a device, such as a card's option ROM
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

// The UEFI variables through which a user (or the login demo acting for the run command)
// configures the reference services. They are settings, never secrets.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID PLATFORM_SETTINGS_VENDOR_GUID = {
    0xD826199B, 0x7867, 0x413E, {0xBA, 0x23, 0x4B, 0x7C, 0x50, 0x1C, 0xB2, 0x4D}};

// Two bytes: the layout store's byte at offset 0x70, then the one at 0x71. Without the
// variable the store holds nothing and every read fails, so the normal layout is the default.
inline constexpr CHAR16 PlatformLayoutStoreVar[] = u"PlatformLayoutStore";
#define LAYOUT_STORE_FIRST_OFFSET 0x70
#define LAYOUT_STORE_BYTES 2

// Present (any value) when the services start, with boot-service access only: they then report
// prompt updates, alerts and layout selections on the debug channel, so a test harness can
// follow password entry. One with runtime access, which an operating system can write, is
// not taken.
inline constexpr CHAR16 PlatformServicesTraceVar[] = u"PlatformServicesTrace";

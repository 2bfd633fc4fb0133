// Boot options as the boot manager keeps them: the global variables BootCurrent, BootOrder and
// Boot####, each Boot#### an EFI_LOAD_OPTION.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

#define LOAD_OPTION_ACTIVE 0x00000001U
// Only options of the boot category are booted; the others (the setup's front page, say) are
// applications a boot manager offers on request.
#define LOAD_OPTION_CATEGORY 0x00001F00U
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000U

// An EFI_LOAD_OPTION is byte-packed and of variable length: Attributes (UINT32),
// FilePathListLength (UINT16), the description (a NUL-terminated CHAR16 string), the device
// path list (FilePathListLength bytes), then the optional data to the end of the variable.
#define LOAD_OPTION_HEADER_SIZE 6

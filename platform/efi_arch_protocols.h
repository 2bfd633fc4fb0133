// Architectural protocols that the DXE core installs once a service behind them works. A
// dependency expression waits for them, so that a driver which reads or writes UEFI variables
// while it starts is dispatched only after the variable services, and one that checks images
// only after the image-authentication services.
#pragma once

#include "platform/efi_base.h"

// GetVariable and GetNextVariableName work.
inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
// SetVariable works, non-volatile variables included.
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
// The first image-authentication service. The DXE core does not start the boot phase before
// it is installed, and the one driver that provides it installs the second with it
// (efi_security.h).
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};

// The debug channel: a byte stream beside the console that QEMU collects into a file, and
// QEMU's exit device. Only tests turn them on; nothing written here may ever carry a secret.
// Each processor reaches them its own way (platform/x64/ and platform/aarch64/, one chosen by
// the build): a write to a channel the machine does not have may stop the firmware.
#pragma once

#include "platform/efi_base.h"

// Writes Text, up to its NUL, to the debug channel.
void DebugChannelWrite(const char *Text);

// Ends the machine at once; QEMU's exit status then says Code, as (Code << 1) | 1.
void DebugExit(UINT8 Code);

// The x64 UEFI calling convention is Microsoft's x64 one. Every function that crosses into or
// out of firmware is declared with it, in the firmware build and the host build alike, so
// host fakes call the driver exactly as firmware does.
#pragma once

#define EFIAPI __attribute__((ms_abi))

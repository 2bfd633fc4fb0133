// The AArch64 UEFI calling convention is the Arm procedure-call standard (AAPCS64), the one
// every AArch64 compiler uses by default, in the firmware build and a Linux host build alike:
// nothing to mark.
#pragma once

#define EFIAPI

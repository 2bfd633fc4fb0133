// The processor's own sources for a salt, when the firmware offers no random-number protocol:
// its random-number instruction and a free-running counter. Each architecture has its file
// (services/x64/, services/aarch64/), chosen by the build.
#pragma once

#include "platform/efi_base.h"

// 64 random bits from the processor's instruction (RDRAND on x64, RNDR on AArch64): FALSE when
// the processor has none, or when it stays empty over a few tries.
BOOLEAN CpuRandom64(UINT64 *Value);

// A counter that runs at a fixed rate from reset (the time-stamp counter on x64, the generic
// timer's virtual count on AArch64): its low bits around short stalls vary from boot to boot.
UINT64 CpuCounter();

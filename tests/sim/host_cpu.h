// The host processor's part of the simulated firmware (tests/sim/x64/, tests/sim/aarch64/,
// one chosen by the build): the images it can run and the registers a painted run starts with.
#pragma once

#include <ucontext.h>

#include "platform/efi_base.h"

namespace sim {

// The PE machine type of images that run in this process: 0x8664 (x64) or 0xAA64 (AArch64).
UINT16 HostImageMachine();

// Zeroes the vector registers that a call may change (all of them on x64 under the host's
// convention; on AArch64 all but the lower halves of v8 to v15, which a callee preserves). An
// ordinary function: its caller keeps nothing there across the call anyway.
extern "C" void ClearScratchVectorRegisters();

// Zeroes the general registers of a context made by getcontext, and on AArch64 the vector
// registers it restores (d8 to d15), so that a run started from it holds none of its maker's
// values.
void ClearContextRegisters(ucontext_t *Context);

}  // namespace sim

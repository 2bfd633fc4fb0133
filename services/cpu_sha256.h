// The SHA-256 compression on the processor's own instructions. Each architecture answers this
// interface in a folder of its own beside this header (services/x64/, ...), and the build
// picks the folder; the portable compression in sha256.cpp serves wherever it says no.
#pragma once

#include "platform/efi_base.h"

// TRUE when the processor has the instructions and the firmware has enabled the unit that
// runs them. Only then may the two routines below run: on firmware that left the unit off,
// their first instruction faults.
BOOLEAN CpuSha256Usable();

// One compression of a 64-byte block into State (eight words), as the portable code does it.
void CpuSha256Compress(UINT32 *State, const UINT8 *Block);

// Zeroes the registers the compression leaves message words and states in, which no wipe of
// memory reaches. Called once the derivation is done.
void CpuSha256WipeRegisters();

// Memory routines of the driver. The compiler's own calls (memset, memcpy, memmove) are
// answered from these in the firmware build.
#pragma once

#include "platform/efi_base.h"

// Copies Length bytes; correct when the ranges overlap, nothing to do when they coincide.
void CopyMem(void *Destination, const void *Source, UINTN Length);

void ZeroMem(void *Buffer, UINTN Length);

// Zeroes memory that held a secret. Unlike ZeroMem, the optimiser may not drop it even when
// the buffer is never read again.
void WipeSecret(void *Buffer, UINTN Length);

// TRUE when the two ranges hold the same bytes. Every byte is compared, so the time taken does
// not tell how much of a guess (a digest, a binding, a MAC) was right.
BOOLEAN SameBytes(const void *A, const void *B, UINTN Length);

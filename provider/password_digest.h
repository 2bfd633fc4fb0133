#pragma once

#include "platform/efi_base.h"

// Reduces the 64-entry password buffer to its 64-byte form and writes the first 16 bytes of
// its digest to Digest. Every intermediate buffer is wiped before the return.
void ComputePasswordDigest(const CHAR16 *Password, UINT8 *Digest);

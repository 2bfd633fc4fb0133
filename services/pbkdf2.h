// PBKDF2 with HMAC-SHA256 as its pseudo-random function (RFC 8018), for the reference digest
// service: it turns the password's 64-byte form and the machine's salt into the verifier, so
// that every guess at a stolen verifier costs the full iteration count. Freestanding, so the
// firmware image and the host tests compile the same file.
#pragma once

#include "platform/efi_base.h"

// Derives OutputLength bytes from Password and Salt with Iterations rounds (at least 1; 0 is
// taken as 1). Every intermediate value is wiped before the call returns, since all of them
// are derived from the password.
void Pbkdf2HmacSha256(const UINT8 *Password, UINTN PasswordLength, const UINT8 *Salt,
                      UINTN SaltLength, UINT32 Iterations, UINT8 *Output, UINTN OutputLength);

// The login's calls of the password provider, each reported on the trace.
#pragma once

#include "platform/efi_base.h"
#include "provider/password_provider.h"

// Null until found.
extern PASSWORD_PROVIDER_PROTOCOL *LoginProvider;

#define BOTH_ENTRY_MODES (ENTRY_MODE_1 | ENTRY_MODE_2)
#define ONE_SECOND_MICROSECONDS 1000000ULL

// Looks the provider up once; TRUE when it is there.
BOOLEAN FindProvider();

UINT32 BeginLogin(UINT32 TimeoutSeconds);

// One ReadPassword with a digest area of DigestSize bytes (at most 64); Digest receives the
// first 16 bytes of the area, and the area itself is wiped.
UINT32 ReadOnePassword(UINT32 *Mode, UINT32 DigestSize, UINT8 *Digest);

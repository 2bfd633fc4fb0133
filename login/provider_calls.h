// The login demo's calls of the password provider, each reported on the trace.
#pragma once

#include "platform/efi_base.h"
#include "provider/password_provider.h"

struct DEMO_STATE {
  PASSWORD_PROVIDER_PROTOCOL *Provider;  // null until found
  BOOLEAN ShowDigest;                    // the user asked to see each digest
  UINT64 WaitUnitMicroseconds;           // of the login's waits; shorter only in test mode
};

extern DEMO_STATE Demo;

#define BOTH_ENTRY_MODES (ENTRY_MODE_1 | ENTRY_MODE_2)
#define ONE_SECOND_MICROSECONDS 1000000ULL

// Looks the provider up once; TRUE when it is there.
BOOLEAN FindProvider();

UINT32 BeginLogin(UINT32 TimeoutSeconds);

// One ReadPassword with a digest area of DigestSize bytes (at most 64); Digest receives the
// first 16 bytes of the area, and the area itself is wiped.
UINT32 ReadOnePassword(UINT32 *Mode, UINT32 DigestSize, UINT8 *Digest);

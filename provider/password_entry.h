#pragma once

#include "provider/password_provider.h"

// Slot 4 of the record (PROVIDER_READ_PASSWORD).
UINT32 EFIAPI ReadPassword(PASSWORD_PROVIDER_PROTOCOL *This, UINTN Reserved1, UINTN Reserved2,
                           UINTN Reserved3, UINT32 *Mode, UINT8 *Digest, UINT32 DigestSize);

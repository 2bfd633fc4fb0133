// The machine's digest salt: 16 random bytes, made on the first digest and kept in a
// non-volatile variable, so that a verifier enrolled on one boot is checked on the next and
// the same password gives different verifiers on different machines. The salt is not a
// secret; only what is derived with it is.
#pragma once

#include "platform/efi_base.h"
#include "services/platform_settings.h"

#define MACHINE_SALT_SIZE 16

// Non-volatile, boot-service access: written once, when the first digest finds none.
inline constexpr CHAR16 PlatformDigestSaltVar[] = u"PlatformDigestSalt";

// Where the salt in use came from.
enum MACHINE_SALT_SOURCE : UINT32 {
  MachineSaltNone = 0,
  MachineSaltVariable = 1,  // made on an earlier boot
  MachineSaltRng = 2,       // the firmware's random-number protocol
  MachineSaltRdrand = 3,    // the processor's RDRAND, when the firmware has no such protocol
  MachineSaltCounter = 4,   // neither exists: the time-stamp counter, hashed
};

// Copies the machine's salt into Salt, reading or making it on the first call of the boot.
void GetMachineSalt(UINT8 *Salt);

MACHINE_SALT_SOURCE MachineSaltSource();
// What writing a new salt to the variable returned (success when it was read back instead).
EFI_STATUS MachineSaltStoreStatus();

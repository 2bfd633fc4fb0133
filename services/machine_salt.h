// The machine's digest settings: 16 random bytes of salt and the PBKDF2 iteration count, made
// together on the first digest and kept in a non-volatile variable, so that a verifier
// enrolled on one boot is checked on the next and the same password gives different verifiers
// on different machines. The count is what this machine's processor derives in a set time,
// measured against the firmware's timer when the salt is made. Neither is a secret; only
// what is derived with them is.
#pragma once

#include "platform/efi_base.h"
#include "services/platform_settings.h"

#define MACHINE_SALT_SIZE 16

// Non-volatile, boot-service access only, so that an operating system can neither read the
// salt nor lower the count: written once, when the first digest finds none. It holds a
// MACHINE_DIGEST_RECORD; a variable of the first form holds the 16 salt bytes alone.
inline constexpr CHAR16 PlatformDigestSaltVar[] = u"PlatformDigestSalt";

#define MACHINE_DIGEST_RECORD_VERSION 1

struct MACHINE_DIGEST_RECORD {
  UINT32 Version;             // MACHINE_DIGEST_RECORD_VERSION
  UINT32 Iterations;          // PBKDF2 iterations of every digest on this machine
  UINT32 TargetMilliseconds;  // the time the count was chosen for; 0 when none was measured
  UINT8 Salt[MACHINE_SALT_SIZE];
};
static_assert(sizeof(MACHINE_DIGEST_RECORD) == 28, "the variable's layout is fixed");

// Where the salt in use came from.
enum MACHINE_SALT_SOURCE : UINT32 {
  MachineSaltNone = 0,
  MachineSaltVariable = 1,   // made on an earlier boot
  MachineSaltRng = 2,        // the firmware's random-number protocol
  MachineSaltCpuRandom = 3,  // the processor's instruction (RDRAND, RNDR), when the firmware
                             // has no such protocol
  MachineSaltCounter = 4,    // neither exists: the processor's counter, hashed
};

// Copies the machine's salt into Salt, reading or making the settings on the first call of
// the boot.
void GetMachineSalt(UINT8 *Salt);
// The iteration count that goes with the salt (after GetMachineSalt).
UINT32 MachineIterations();
// The time the count was chosen for, in milliseconds; 0 for a count that was not measured
// (a salt of the first form, or a firmware whose timer could not be used).
UINT32 MachineIterationsTargetMilliseconds();

MACHINE_SALT_SOURCE MachineSaltSource();
// What writing new settings to the variable returned (success when they were read back).
EFI_STATUS MachineSaltStoreStatus();

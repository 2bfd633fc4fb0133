#include "services/machine_salt.h"

#include "platform/efi_boot_services.h"
#include "platform/efi_rng.h"
#include "platform/efi_runtime_services.h"
#include "platform/memory.h"
#include "services/cpu_entropy.h"
#include "services/pbkdf2.h"
#include "services/services_state.h"
#include "services/sha256.h"

#if !defined(PASSWORD_DIGEST_TARGET_MS) || !defined(PASSWORD_DIGEST_MIN_ITERATIONS) || \
    !defined(PASSWORD_DIGEST_MAX_ITERATIONS) || !defined(PASSWORD_DIGEST_LEGACY_ITERATIONS)
#error "the build sets the digest's iteration settings (cmake/options.cmake)"
#endif

namespace {

static_assert(PASSWORD_DIGEST_MIN_ITERATIONS >= 1, "PBKDF2 needs at least one iteration");
static_assert(PASSWORD_DIGEST_MIN_ITERATIONS <= PASSWORD_DIGEST_MAX_ITERATIONS,
              "the floor of the iteration count lies below its ceiling");
static_assert(PASSWORD_DIGEST_MAX_ITERATIONS <= 0xFFFFFFFFULL, "the count is 32 bits");
static_assert(PASSWORD_DIGEST_LEGACY_ITERATIONS >= 1, "PBKDF2 needs at least one iteration");

// Iterations between two looks at the timer while the count is measured: small against the
// time measured, large against the cost of one derivation's set-up and of the look itself.
#define CALIBRATION_BATCH 1024

struct MACHINE_SALT {
  MACHINE_SALT_SOURCE Source;  // MachineSaltNone until the first digest of the boot
  EFI_STATUS StoreStatus;      // of writing new settings; success for ones read back
  MACHINE_DIGEST_RECORD Record;
};

MACHINE_SALT Salt;

// The variable in either form: the current record, or the 16 salt bytes of the first form,
// which were made with the fixed count of their day. Anything else is no salt of ours, and
// new settings replace it: also a variable an operating system could have written (one with
// runtime access), since its count would be the operating system's choice. Present is set when
// the variable exists at all, taken or not.
BOOLEAN SettingsFromVariable(MACHINE_DIGEST_RECORD *Record, BOOLEAN *Present) {
  MACHINE_DIGEST_RECORD Read;
  UINTN Size = sizeof Read;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, &Read);
  *Present = (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL) ? TRUE : FALSE;
  if (EFI_ERROR(Status) ||
      Attributes != (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return FALSE;
  }
  if (Size == MACHINE_SALT_SIZE) {
    Record->Version = MACHINE_DIGEST_RECORD_VERSION;
    Record->Iterations = PASSWORD_DIGEST_LEGACY_ITERATIONS;
    Record->TargetMilliseconds = 0;
    CopyMem(Record->Salt, &Read, MACHINE_SALT_SIZE);
    return TRUE;
  }
  if (Size != sizeof Read || Read.Version != MACHINE_DIGEST_RECORD_VERSION ||
      Read.Iterations == 0) {
    return FALSE;
  }
  *Record = Read;
  return TRUE;
}

// The count this processor derives in the set time: whole batches of a derivation of a fixed,
// non-secret input, until a relative timer of that time is due. Without a usable timer the
// floor is taken, and no time is recorded.
void CalibrateIterations(MACHINE_DIGEST_RECORD *Record) {
  Record->Iterations = PASSWORD_DIGEST_MIN_ITERATIONS;
  Record->TargetMilliseconds = 0;
  EFI_BOOT_SERVICES *BootServices = ImageTables.BootServices;
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    return;
  }
  constexpr UINT64 TARGET_100NS = static_cast<UINT64>(PASSWORD_DIGEST_TARGET_MS) * 10000;
  if (!EFI_ERROR(BootServices->SetTimer(Timer, TimerRelative, TARGET_100NS))) {
    UINT8 Form[64];
    ZeroMem(Form, sizeof Form);
    UINT8 Output[32];
    UINT64 Done = 0;
    // Every look at the timer is examined: one that fails ends the measurement as if due.
    do {
      Pbkdf2HmacSha256(Form, sizeof Form, Record->Salt, MACHINE_SALT_SIZE, CALIBRATION_BATCH,
                       Output, sizeof Output);
      Done += CALIBRATION_BATCH;
    } while (Done < PASSWORD_DIGEST_MAX_ITERATIONS &&
             BootServices->CheckEvent(Timer) == EFI_NOT_READY);
    if (Done > PASSWORD_DIGEST_MAX_ITERATIONS) {
      Done = PASSWORD_DIGEST_MAX_ITERATIONS;
    }
    if (Done > PASSWORD_DIGEST_MIN_ITERATIONS) {
      Record->Iterations = static_cast<UINT32>(Done);
    }
    Record->TargetMilliseconds = PASSWORD_DIGEST_TARGET_MS;
  }
  (void)BootServices->CloseEvent(Timer);
}

BOOLEAN SaltFromRngProtocol(UINT8 *Bytes) {
  EFI_RNG_PROTOCOL *Rng = nullptr;
  const EFI_STATUS Located = ImageTables.BootServices->LocateProtocol(
      &EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&Rng));
  if (EFI_ERROR(Located) || Rng == nullptr) {
    return FALSE;
  }
  return !EFI_ERROR(Rng->GetRNG(Rng, nullptr, MACHINE_SALT_SIZE, Bytes)) ? TRUE : FALSE;
}

BOOLEAN SaltFromCpuRandom(UINT8 *Bytes) {
  for (UINTN Offset = 0; Offset < MACHINE_SALT_SIZE; Offset += sizeof(UINT64)) {
    UINT64 Word = 0;
    if (!CpuRandom64(&Word)) {
      return FALSE;
    }
    CopyMem(Bytes + Offset, &Word, sizeof Word);
  }
  return TRUE;
}

// Without any random source a salt can still be unique to the machine, which is what a salt
// is for: the processor's counter around short stalls (whose exact length varies), hashed.
void SaltFromCounter(UINT8 *Bytes) {
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  for (int Sample = 0; Sample < 16; Sample++) {
    const UINT64 Counter = CpuCounter();
    Sha256Update(&Context, reinterpret_cast<const UINT8 *>(&Counter), sizeof Counter);
    (void)ImageTables.BootServices->Stall(10);
  }
  UINT8 Hash[SHA256_DIGEST_SIZE];
  Sha256Final(&Context, Hash);
  CopyMem(Bytes, Hash, MACHINE_SALT_SIZE);
}

void MakeSettings() {
  BOOLEAN Present = FALSE;
  if (SettingsFromVariable(&Salt.Record, &Present)) {
    Salt.Source = MachineSaltVariable;
    return;
  }
  UINT8 *Bytes = Salt.Record.Salt;
  if (SaltFromRngProtocol(Bytes)) {
    Salt.Source = MachineSaltRng;
  } else if (SaltFromCpuRandom(Bytes)) {
    Salt.Source = MachineSaltCpuRandom;
  } else {
    SaltFromCounter(Bytes);
    Salt.Source = MachineSaltCounter;
  }
  Salt.Record.Version = MACHINE_DIGEST_RECORD_VERSION;
  CalibrateIterations(&Salt.Record);
  // A variable that was not taken goes first: firmware refuses to rewrite a variable with
  // other attributes, which one with runtime access has. Its result shows in the write's.
  if (Present) {
    (void)ImageTables.RuntimeServices->SetVariable(PlatformDigestSaltVar,
                                                   &PLATFORM_SETTINGS_VENDOR_GUID, 0, 0, nullptr);
  }
  // When the store refuses the settings they still serve for this boot, so that enrolment
  // and checking agree until the next start.
  Salt.StoreStatus = ImageTables.RuntimeServices->SetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof Salt.Record,
      &Salt.Record);
}

}  // namespace

void GetMachineSalt(UINT8 *Bytes) {
  if (Salt.Source == MachineSaltNone) {
    MakeSettings();
  }
  CopyMem(Bytes, Salt.Record.Salt, MACHINE_SALT_SIZE);
}

UINT32 MachineIterations() {
  return Salt.Record.Iterations;
}

UINT32 MachineIterationsTargetMilliseconds() {
  return Salt.Record.TargetMilliseconds;
}

MACHINE_SALT_SOURCE MachineSaltSource() {
  return Salt.Source;
}

EFI_STATUS MachineSaltStoreStatus() {
  return Salt.StoreStatus;
}

#include "services/machine_salt.h"

#include "platform/efi_rng.h"
#include "platform/efi_runtime_services.h"
#include "platform/memory.h"
#include "services/services_state.h"
#include "services/sha256.h"

namespace {

struct MACHINE_SALT {
  MACHINE_SALT_SOURCE Source;  // MachineSaltNone until the first digest of the boot
  EFI_STATUS StoreStatus;      // of writing a new salt; success for one read back
  UINT8 Bytes[MACHINE_SALT_SIZE];
};

MACHINE_SALT Salt;

BOOLEAN SaltFromVariable(UINT8 *Bytes) {
  UINTN Size = MACHINE_SALT_SIZE;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, Bytes);
  // A variable of another size is no salt of ours; a new one replaces it.
  return !EFI_ERROR(Status) && Size == MACHINE_SALT_SIZE ? TRUE : FALSE;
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

BOOLEAN CpuHasRdrand() {
  UINT32 Eax = 1, Ebx = 0, Ecx = 0, Edx = 0;
  __asm__ __volatile__("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  return (Ecx >> 30) & 1 ? TRUE : FALSE;  // CPUID.01H:ECX.RDRAND
}

// RDRAND may come back empty-handed (carry clear) when the generator is drained; a few
// retries are the documented remedy, and a generator that stays empty is not used.
BOOLEAN Rdrand64(UINT64 *Value) {
  for (int Try = 0; Try < 10; Try++) {
    UINT8 Ready = 0;
    __asm__ __volatile__("rdrand %0; setc %1" : "=r"(*Value), "=qm"(Ready) : : "cc");
    if (Ready != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN SaltFromRdrand(UINT8 *Bytes) {
  if (!CpuHasRdrand()) {
    return FALSE;
  }
  for (UINTN Offset = 0; Offset < MACHINE_SALT_SIZE; Offset += sizeof(UINT64)) {
    UINT64 Word = 0;
    if (!Rdrand64(&Word)) {
      return FALSE;
    }
    CopyMem(Bytes + Offset, &Word, sizeof Word);
  }
  return TRUE;
}

UINT64 ReadTimeStampCounter() {
  UINT32 Low = 0, High = 0;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

// Without any random source a salt can still be unique to the machine, which is what a salt
// is for: the time-stamp counter around short stalls (whose exact length varies), hashed.
void SaltFromCounter(UINT8 *Bytes) {
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  for (int Sample = 0; Sample < 16; Sample++) {
    const UINT64 Counter = ReadTimeStampCounter();
    Sha256Update(&Context, reinterpret_cast<const UINT8 *>(&Counter), sizeof Counter);
    (void)ImageTables.BootServices->Stall(10);
  }
  UINT8 Hash[SHA256_DIGEST_SIZE];
  Sha256Final(&Context, Hash);
  CopyMem(Bytes, Hash, MACHINE_SALT_SIZE);
}

void MakeSalt() {
  if (SaltFromVariable(Salt.Bytes)) {
    Salt.Source = MachineSaltVariable;
    return;
  }
  if (SaltFromRngProtocol(Salt.Bytes)) {
    Salt.Source = MachineSaltRng;
  } else if (SaltFromRdrand(Salt.Bytes)) {
    Salt.Source = MachineSaltRdrand;
  } else {
    SaltFromCounter(Salt.Bytes);
    Salt.Source = MachineSaltCounter;
  }
  // When the store refuses the salt it still serves for this boot, so that enrolment and
  // checking agree until the next start.
  Salt.StoreStatus = ImageTables.RuntimeServices->SetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, MACHINE_SALT_SIZE, Salt.Bytes);
}

}  // namespace

void GetMachineSalt(UINT8 *Bytes) {
  if (Salt.Source == MachineSaltNone) {
    MakeSalt();
  }
  CopyMem(Bytes, Salt.Bytes, MACHINE_SALT_SIZE);
}

MACHINE_SALT_SOURCE MachineSaltSource() {
  return Salt.Source;
}

EFI_STATUS MachineSaltStoreStatus() {
  return Salt.StoreStatus;
}

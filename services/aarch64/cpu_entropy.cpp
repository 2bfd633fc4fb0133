#include "services/cpu_entropy.h"

namespace {

// ID_AA64ISAR0_EL1.RNDR (bits 63:60) is 1 when the RNDR register exists (FEAT_RNG). The ID
// registers are readable at EL1 and EL2, where firmware runs.
BOOLEAN CpuHasRndr() {
  UINT64 Features = 0;
  __asm__ __volatile__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(Features));
  return ((Features >> 60) & 0xF) >= 1 ? TRUE : FALSE;
}

}  // namespace

// A read of RNDR sets NZCV to 0b0100 (Z) when no random number came back in reasonable time,
// 0b0000 when one did; a few retries, as for RDRAND, and a generator that stays empty is not
// used. The register is named by its encoding (S3_3_C2_C4_0), which assemblers without the
// extension's name accept too.
BOOLEAN CpuRandom64(UINT64 *Value) {
  if (!CpuHasRndr()) {
    return FALSE;
  }
  for (int Try = 0; Try < 10; Try++) {
    UINT64 Failed = 0;
    __asm__ __volatile__("mrs %0, S3_3_C2_C4_0\n\tcset %1, eq"
                         : "=r"(*Value), "=r"(Failed)
                         :
                         : "cc");
    if (Failed == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// CNTVCT_EL0, the generic timer's virtual count, which firmware leaves readable. The ISB keeps
// the read from being taken early, ahead of the stall it is meant to follow.
UINT64 CpuCounter() {
  UINT64 Count = 0;
  __asm__ __volatile__("isb\n\tmrs %0, CNTVCT_EL0" : "=r"(Count) : : "memory");
  return Count;
}

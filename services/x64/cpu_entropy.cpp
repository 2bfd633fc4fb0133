#include "services/cpu_entropy.h"

namespace {

BOOLEAN CpuHasRdrand() {
  UINT32 Eax = 1, Ebx = 0, Ecx = 0, Edx = 0;
  __asm__ __volatile__("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  return (Ecx >> 30) & 1 ? TRUE : FALSE;  // CPUID.01H:ECX.RDRAND
}

}  // namespace

// RDRAND may come back empty-handed (carry clear) when the generator is drained; a few
// retries are the documented remedy, and a generator that stays empty is not used.
BOOLEAN CpuRandom64(UINT64 *Value) {
  if (!CpuHasRdrand()) {
    return FALSE;
  }
  for (int Try = 0; Try < 10; Try++) {
    UINT8 Ready = 0;
    __asm__ __volatile__("rdrand %0; setc %1" : "=r"(*Value), "=qm"(Ready) : : "cc");
    if (Ready != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT64 CpuCounter() {
  UINT32 Low = 0, High = 0;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

/*
 * Offers four simulated firmware states by index, FP/SIMD enabled and trapped at EL1 and at EL2,
 * for tests to loop over; callers keep Index below FirmwareCpuStateCount(), as neither lookup
 * checks it.
 */
#include "tests/sim/firmware_cpu_state.h"

#include <cstdint>

#include "tests/sim/aarch64/system_registers.h"

namespace sim {
namespace {

const struct {
  SYSTEM_REGISTERS Registers;
  bool SimdEnabled;
} States[] = {
    {SIMD_ENABLED_EL1, true},
    {SIMD_TRAPPED_EL1, false},
    {SIMD_ENABLED_EL2, true},
    {SIMD_TRAPPED_EL2, false},
};

}  // namespace

size_t FirmwareCpuStateCount() {
  return sizeof States / sizeof States[0];
}

FIRMWARE_CPU_STATE FirmwareCpuState(size_t Index) {
  return {States[Index].Registers.Firmware, States[Index].SimdEnabled};
}

void UseFirmwareCpuState(size_t Index) {
  SetSystemRegisters(States[Index].Registers);
}

// Linux (and qemu-user) let a process read the ID registers; ID_AA64ISAR0_EL1.SHA2 is bits
// 15:12.
bool HostHasShaInstructions() {
  uint64_t Features = 0;
  __asm__ __volatile__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(Features));
  // The field is a level, not a flag: 0x2000 >> 12 gives 2, which also counts.
  return ((Features >> 12) & 0xF) >= 1;
}

}  // namespace sim

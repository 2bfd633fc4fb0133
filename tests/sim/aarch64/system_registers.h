// The system registers, for firmware code run in a test process. The services read CurrentEL
// and the register that traps FP/SIMD (CPACR_EL1, or CPTR_EL2 and HCR_EL2 at EL2) to learn
// whether the firmware enabled the unit the SHA-256 instructions run on; at EL1 or EL2 those
// are ordinary instructions, in a user process (EL0) they are undefined. Once
// SetSystemRegisters has been called, every such read in this process (the host build of the
// sources and images loaded into it alike) is answered with the values given, so a test
// chooses the firmware's state as it chooses its tables. The ID registers need no answer:
// Linux, and qemu-user, let EL0 read them.
#pragma once

#include <cstdint>

namespace sim {

struct SYSTEM_REGISTERS {
  uint64_t CurrentEl;    // the exception level in bits 3:2
  uint64_t Cpacr;        // CPACR_EL1
  uint64_t Hcr;          // HCR_EL2
  uint64_t Cptr;         // CPTR_EL2
  const char *Firmware;  // whose state this is, for test names
};

// As AAVMF and U-Boot leave them: EL1, CPACR_EL1.FPEN = 0b11, FP/SIMD runs.
constexpr SYSTEM_REGISTERS SIMD_ENABLED_EL1 = {1 << 2, 3 << 20, 0, 0, "el1-simd"};
// At EL1 with FPEN = 0b00: every FP/SIMD instruction traps.
constexpr SYSTEM_REGISTERS SIMD_TRAPPED_EL1 = {1 << 2, 0, 0, 0, "el1-trapped"};
// At EL2 without VHE, CPTR_EL2.TFP clear (QEMU's virt machine with virtualization=on).
constexpr SYSTEM_REGISTERS SIMD_ENABLED_EL2 = {2 << 2, 0, 0, 0x33FF, "el2-simd"};
// At EL2 with CPTR_EL2.TFP set.
constexpr SYSTEM_REGISTERS SIMD_TRAPPED_EL2 = {2 << 2, 0, 0, 0x33FF | (1 << 10), "el2-trapped"};

// Answers every later read of these registers in this process with Registers. Other faults
// keep the handling they had (the sanitizers' reports, a crash).
void SetSystemRegisters(const SYSTEM_REGISTERS &Registers);

}  // namespace sim

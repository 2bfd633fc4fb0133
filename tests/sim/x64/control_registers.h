// The control registers, for firmware code run in a test process. The services read CR0 and
// CR4 to learn whether the firmware enabled SSE; at ring 0 that is an ordinary instruction,
// in a user process it faults. Once SetControlRegisters has been called, every such read in
// this process (the host build of the sources and images loaded into it alike) is answered
// with the values given, so a test chooses the firmware's state as it chooses its tables.
#pragma once

#include <cstdint>

namespace sim {

struct CONTROL_REGISTERS {
  uint64_t Cr0;
  uint64_t Cr4;
  const char *Firmware;  // whose state this is, for test names
};

// As EDK2's OVMF leaves them: paging, protected mode, FPU monitoring; CR4.OSFXSR and
// OSXMMEXCPT set, so SSE runs.
constexpr CONTROL_REGISTERS SSE_ENABLED = {0x80000033, 0x00000620, "sse-enabled"};
// As U-Boot's x86_64 UEFI leaves them: CR4 holds PAE alone, so every SSE instruction faults.
constexpr CONTROL_REGISTERS UBOOT_X86_64 = {0x80000011, 0x00000020, "uboot"};
// SSE enabled, but CR0.EM (emulate the FPU) or CR0.TS (task switched) set: the first SSE
// instruction raises #UD or #NM.
constexpr CONTROL_REGISTERS SSE_EMULATED = {0x80000037, 0x00000620, "cr0-em"};
constexpr CONTROL_REGISTERS TASK_SWITCHED = {0x8000003B, 0x00000620, "cr0-ts"};

// Answers every later read of CR0 and CR4 in this process with Registers. Other faults keep
// the handling they had (the sanitizers' reports, a crash).
void SetControlRegisters(const CONTROL_REGISTERS &Registers);

}  // namespace sim

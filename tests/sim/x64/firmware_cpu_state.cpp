/*
 * Keeps a table of control-register settings that tests address by index: the count bounds the
 * index, and reading a row and switching to it must use the same one, below that count.
 */
#include "tests/sim/firmware_cpu_state.h"

#include <cpuid.h>

#include "tests/sim/x64/control_registers.h"

namespace sim {
namespace {

const struct {
  CONTROL_REGISTERS Registers;
  bool SseEnabled;
} States[] = {
    {SSE_ENABLED, true},
    {UBOOT_X86_64, false},
    {SSE_EMULATED, false},
    {TASK_SWITCHED, false},
};

}  // namespace

size_t FirmwareCpuStateCount() {
  return sizeof States / sizeof States[0];
}

FIRMWARE_CPU_STATE FirmwareCpuState(size_t Index) {
  return {States[Index].Registers.Firmware, States[Index].SseEnabled};
}

void UseFirmwareCpuState(size_t Index) {
  SetControlRegisters(States[Index].Registers);
}

bool HostHasShaInstructions() {
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  // A processor without leaf 7 makes the call return 0, so the answer is false.
  return __get_cpuid_count(7, 0, &Eax, &Ebx, &Ecx, &Edx) != 0 && ((Ebx >> 29) & 1) != 0;
}

}  // namespace sim

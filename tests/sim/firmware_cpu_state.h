// The state a firmware leaves the processor's vector unit in, as the services' SHA-instruction
// path asks it (services/cpu_sha256.h), for tests on either architecture. Each architecture
// lists the states its firmwares are known to leave (tests/sim/x64/, tests/sim/aarch64/): the
// first is the one OVMF and AAVMF leave, the unit enabled; from the start of every test process
// the services' reads are answered with it.
#pragma once

#include <cstddef>

namespace sim {

struct FIRMWARE_CPU_STATE {
  const char *Firmware;    // whose state this is, for test names
  bool VectorUnitEnabled;  // whether the SHA instructions may run under it
};

size_t FirmwareCpuStateCount();
FIRMWARE_CPU_STATE FirmwareCpuState(size_t Index);
// Answers every later read of the registers that tell the state, in this process (the host
// build of the sources and images loaded into it alike), as under state Index.
void UseFirmwareCpuState(size_t Index);

// Whether this processor has the SHA-256 instructions (CPUID, or ID_AA64ISAR0_EL1.SHA2).
bool HostHasShaInstructions();

}  // namespace sim

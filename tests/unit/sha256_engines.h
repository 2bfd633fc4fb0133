// The compression implementations the host build of the digest code can run here: always the
// portable one, and the SHA extensions when this processor has them. Tests of the hash and of
// PBKDF2 run every case on each, so both are held to the same vectors.
#pragma once

#include <cpuid.h>
#include <gtest/gtest.h>

#include <vector>

#include "services/sha256.h"
#include "tests/sim/x64/control_registers.h"

namespace support {

// The host build of the compression asks the control registers, as the firmware does: from
// the start of every test process that includes this header they answer as a firmware that
// enabled SSE, until a test chooses otherwise.
inline const bool ControlRegistersAnswered = (sim::SetControlRegisters(sim::SSE_ENABLED), true);

inline bool HostHasShaExtensions() {
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  return __get_cpuid_count(7, 0, &Eax, &Ebx, &Ecx, &Edx) != 0 && ((Ebx >> 29) & 1) != 0;
}

inline const char *EngineName(SHA256_ENGINE Engine) {
  return Engine == Sha256EngineShaExtensions ? "sha-extensions" : "portable";
}

// Runs Body once with each available implementation in use, then leaves the one CPUID picks.
template <typename Function>
void ForEachEngine(Function Body) {
  std::vector<SHA256_ENGINE> Engines = {Sha256EnginePortable};
  if (HostHasShaExtensions()) {
    Engines.push_back(Sha256EngineShaExtensions);
  }
  for (SHA256_ENGINE Engine : Engines) {
    if (!Sha256SelectEngine(Engine)) {
      ADD_FAILURE() << "cannot select " << EngineName(Engine);
      continue;
    }
    SCOPED_TRACE(EngineName(Engine));
    Body(Engine);
  }
  Sha256SelectEngine(HostHasShaExtensions() ? Sha256EngineShaExtensions : Sha256EnginePortable);
}

}  // namespace support

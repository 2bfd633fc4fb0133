// The login hashes a few hundred bytes per TPM command: the portable SHA-256 compression
// serves, and the login's images keep to general registers, as the lock's firmware may never
// have enabled the vector unit. This answers services/cpu_sha256.h with "not usable", so the
// processor's routines are never linked in.
#include "services/cpu_sha256.h"

BOOLEAN CpuSha256Usable() {
  return FALSE;
}

void CpuSha256Compress(UINT32 * /*State*/, const UINT8 * /*Block*/) {}

void CpuSha256WipeRegisters() {}

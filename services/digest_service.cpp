// The password digest service: PBKDF2-HMAC-SHA256 of the password's 64-byte form under the
// machine's salt, with the iteration count measured for this machine, so that a stolen
// verifier can only be attacked one costly guess at a time and only for this machine.
#include "platform/debug_channel.h"
#include "platform/memory.h"
#include "platform/text_line.h"
#include "services/machine_salt.h"
#include "services/pbkdf2.h"
#include "services/services_state.h"
#include "services/sha256.h"

namespace {

// Once per boot, with tracing on: where the salt came from, the salt itself, the iteration
// count and the time it was chosen for, and which compression runs, so that a test harness
// can derive the expected verifiers. The derived value is never reported.
void ReportSalt(const UINT8 *Salt) {
  static BOOLEAN Reported = FALSE;
  if (!ServicesState.TraceEnabled || Reported) {
    return;
  }
  Reported = TRUE;
  TEXT_LINE Line;
  Line.Text("service digest-salt source=").Hex(MachineSaltSource(), 8);
  Line.Text(" store-status=").Hex(MachineSaltStoreStatus(), 16);
  Line.Text(" iterations=").Hex(MachineIterations(), 8);
  Line.Text(" target-ms=").Hex(MachineIterationsTargetMilliseconds(), 8);
  Line.Text(Sha256ActiveEngine() == Sha256EngineShaExtensions ? " compression=sha-extensions"
                                                              : " compression=portable");
  Line.Text(" salt=").Bytes(Salt, MACHINE_SALT_SIZE).Text("\n");
  DebugChannelWrite(Line.Chars());
}

EFI_STATUS EFIAPI Digest(PASSWORD_DIGEST_PROTOCOL * /*This*/, const UINT8 *Data, UINTN DataLength,
                         UINT8 *Output) {
  if (Data == nullptr || Output == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Salt[MACHINE_SALT_SIZE];
  GetMachineSalt(Salt);
  ReportSalt(Salt);
  Pbkdf2HmacSha256(Data, DataLength, Salt, sizeof Salt, MachineIterations(), Output,
                   DIGEST_AREA_SIZE);
  TraceServiceCall("digest", "length", static_cast<UINT32>(DataLength));
  return EFI_SUCCESS;
}

}  // namespace

PASSWORD_DIGEST_PROTOCOL DigestService = {Digest};

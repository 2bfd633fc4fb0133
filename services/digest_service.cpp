// The password digest service: PBKDF2-HMAC-SHA256 of the password's 64-byte form under the
// machine's salt, with the iteration count measured for this machine, so that a stolen
// verifier can only be attacked one costly guess at a time and only for this machine.
#include "platform/memory.h"
#include "platform/debug_channel.h"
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
  char Line[224];
  UINTN Length = 0;
  auto Text = [&](const char *Piece) {
    for (; *Piece != '\0' && Length < sizeof Line - 2; Piece++) {
      Line[Length++] = *Piece;
    }
  };
  auto Hex = [&](UINT64 Value, int Digits) {
    for (int Shift = 4 * (Digits - 1); Shift >= 0 && Length < sizeof Line - 2; Shift -= 4) {
      Line[Length++] = "0123456789abcdef"[(Value >> Shift) & 0xF];
    }
  };
  Text("service digest-salt source=0x");
  Hex(MachineSaltSource(), 8);
  Text(" store-status=0x");
  Hex(MachineSaltStoreStatus(), 16);
  Text(" iterations=0x");
  Hex(MachineIterations(), 8);
  Text(" target-ms=0x");
  Hex(MachineIterationsTargetMilliseconds(), 8);
  Text(Sha256ActiveEngine() == Sha256EngineShaExtensions ? " compression=sha-extensions"
                                                         : " compression=portable");
  Text(" salt=");
  for (UINTN Index = 0; Index < MACHINE_SALT_SIZE; Index++) {
    Hex(Salt[Index], 2);
  }
  Line[Length++] = '\n';
  Line[Length] = '\0';
  DebugChannelWrite(Line);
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

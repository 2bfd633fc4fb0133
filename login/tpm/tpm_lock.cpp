/*
 * Keeps one TPM connection and one verifier for the whole boot and puts the digest-based unlock on
 * top of them. OpenTpmLock has to come first: it finds the firmware's TCG2 protocol, opens the
 * verifier and caches the resulting state, which the try, key and mark functions then rely on
 * through the shared static Tpm. A granted try or a successful keying also copies the digest
 * settings record into the TPM, and a keyed open puts that copy back if the variable store lost
 * it. EndTpmUse closes the sequence with a TPM shutdown. DefinePlatformIndexWhenTpmStarts is a
 * separate entry that needs no open verifier and waits for the protocol if it is not there yet.
 */
#include "login/tpm/tpm_lock.h"

#include "login/login_output.h"
#include "login/login_variables.h"
#include "login/power_cut.h"
#include "login/tpm/tcg2_transport.h"
#include "platform/efi_boot_services.h"
#include "platform/efi_rng.h"
#include "platform/image_tables.h"
#include "platform/memory.h"
#include "provider/password_provider.h"
#include "services/cpu_entropy.h"
#include "services/machine_salt.h"
#include "services/sha256.h"

namespace {

struct TPM_LOCK {
  // Set on the first OpenTpmLock, even when no TPM is found, so State is then final until
  // KeyTpmLock changes it.
  BOOLEAN Opened;
  BOOLEAN Used;  // a command went to the TPM on this boot
  TPM_LOCK_STATE State;
  TCG2_TRANSPORT Channel;
  TPM_TRANSPORT Transport;
  TPM_VERIFIER Verifier;
  // Not null only while a protocol notification is pending.
  EFI_EVENT Arrival;
  void *Registration;
  UINT64 CounterPerMillisecond;  // test mode: the processor's counter, for the trace's times
};

TPM_LOCK Tpm;

// The caller's nonce must be one that nobody on the bus can foresee, or a recorded response
// could be replayed: the firmware's random-number protocol where there is one, the
// processor's own generator, the TPM's, and the counter, hashed together.
void FreshNonce(const TPM_TRANSPORT &Transport, UINT8 *Nonce) {
  // Zeroed first and hashed whole, 32 + 32 + 16 + 8 = 88 bytes: a source that fails leaves its
  // field without fresh input, and the others still vary the nonce.
  struct {
    UINT8 Firmware[TPM_SHA256_SIZE];
    UINT8 FromTpm[TPM_SHA256_SIZE];
    UINT64 Cpu[2];
    UINT64 Counter;
  } Sources;
  ZeroMem(&Sources, sizeof Sources);
  EFI_RNG_PROTOCOL *Rng = nullptr;
  if (!EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                          reinterpret_cast<void **>(&Rng)))) {
    (void)Rng->GetRNG(Rng, nullptr, sizeof Sources.Firmware, Sources.Firmware);
  }
  (void)TpmGetRandom(Transport, Sources.FromTpm, sizeof Sources.FromTpm);
  (void)CpuRandom64(&Sources.Cpu[0]);
  (void)CpuRandom64(&Sources.Cpu[1]);
  Sources.Counter = CpuCounter();
  Sha256(reinterpret_cast<const UINT8 *>(&Sources), sizeof Sources, Nonce);
  WipeSecret(&Sources, sizeof Sources);
}

// Test mode: the TPM's time is traced in microseconds of the processor's counter, calibrated
// once against the firmware's Stall; outside test mode nothing is measured.
void StartTiming() {
  if (!TraceEnabled()) {
    return;
  }
  const UINT64 Before = CpuCounter();
  (void)ImageTables.BootServices->Stall(10000);
  // The stall lasts 10000 microseconds, or 10 ms, so a counter that advanced 30,000,000 gives
  // 3,000,000 per millisecond.
  Tpm.CounterPerMillisecond = (CpuCounter() - Before) / 10;
}

// Zero when StartTiming did not calibrate, which also avoids dividing by zero. Otherwise 6,000,000
// counts at 3,000,000 per millisecond give 2000.
UINT64 Microseconds(UINT64 Since) {
  return Tpm.CounterPerMillisecond == 0 ? 0
                                        : (CpuCounter() - Since) * 1000 / Tpm.CounterPerMillisecond;
}

BOOLEAN OpenTransport() {
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Tcg2)))) {
    return FALSE;
  }
  return OpenTcg2Transport(Tcg2, &Tpm.Channel, &Tpm.Transport);
}

// If the protocol still cannot be opened, the event stays registered for the next installation;
// once it opens, closing the event ends the notifications.
void EFIAPI OnTpmArrival(EFI_EVENT /*Event*/, void * /*Context*/) {
  if (!OpenTransport()) {
    return;
  }
  (void)ImageTables.BootServices->CloseEvent(Tpm.Arrival);
  Tpm.Arrival = nullptr;
  (void)TpmDefinePlatformVerifier(Tpm.Transport);
}

}  // namespace

TPM_LOCK_STATE OpenTpmLock() {
  if (Tpm.Opened) {
    return Tpm.State;
  }
  Tpm.Opened = TRUE;
  Tpm.State = TpmLockAbsent;
  if (!OpenTransport()) {
    Trace(TEXT_LINE().Text("tpm absent"));
    return Tpm.State;
  }
  // Set before the first command, so that EndTpmUse sends its shutdown even if the verifier turns
  // out unusable.
  Tpm.Used = TRUE;
  StartTiming();
  const UINT64 Started = CpuCounter();
  const TPM_VERIFIER_STATE State = TpmOpenVerifier(Tpm.Transport, FreshNonce, &Tpm.Verifier);
  const UINT64 Taken = Microseconds(Started);
  Tpm.Verifier.Progress = PowerCutPoint;
  // Any verifier state other than keyed or unkeyed is reported as absent; the trace below still
  // shows the original number.
  Tpm.State = State == TpmVerifierKeyed     ? TpmLockKeyed
              : State == TpmVerifierUnkeyed ? TpmLockUnkeyed
                                            : TpmLockAbsent;
  if (Tpm.State == TpmLockKeyed) {
    RestoreDigestSettings();
  }
  Trace(TEXT_LINE()
            .Text("tpm index=")
            .Hex(Tpm.Verifier.Index, 8)
            .Text(" state=")
            .Decimal(State)
            .Text(" us=")
            .Decimal(Taken));
  return Tpm.State;
}

// Only a definite absence counts as unmarked: a variable that exists but cannot be read as
// expected still returns TRUE. The stored index itself is not compared.
BOOLEAN TpmLockMarked() {
  UINT32 Index = 0;
  return ReadLoginVariable(LoginVerifierInTpmVar, &Index, sizeof Index) != LoginVariableAbsent
             ? TRUE
             : FALSE;
}

EFI_STATUS MarkTpmLock() {
  const UINT32 Index = Tpm.Verifier.Index;
  return WriteLoginVariable(LoginVerifierInTpmVar, &Index, sizeof Index);
}

void RestoreDigestSettings() {
  // TpmReadSettings gets a bare byte pointer without a length, so the record must be exactly as
  // large as the TPM's copy.
  static_assert(sizeof(MACHINE_DIGEST_RECORD) == TPM_SETTINGS_SIZE, "the copy is the record");
  // Without runtime access the variable is out of the operating system's reach once boot services
  // end.
  constexpr UINT32 ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  MACHINE_DIGEST_RECORD Record;
  UINT32 Attributes = 0;
  UINTN Size = sizeof Record;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, &Record);
  // Settings in the store, even other ones, are left to the services: only a store that lost
  // them gets the copy.
  if (Status != EFI_NOT_FOUND ||
      TpmReadSettings(Tpm.Verifier, reinterpret_cast<UINT8 *>(&Record)) != TPM_RC_SUCCESS) {
    return;
  }
  const EFI_STATUS Written = ImageTables.RuntimeServices->SetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, ATTRIBUTES, sizeof Record, &Record);
  Trace(TEXT_LINE().Text("tpm settings-restored status=").Hex(Written, 16));
}

void KeepDigestSettings() {
  MACHINE_DIGEST_RECORD Record;
  UINT32 Attributes = 0;
  UINTN Size = sizeof Record;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, &Record);
  // GetVariable also succeeds for a shorter variable and would leave the tail of Record unset, so
  // only a full-sized record is copied.
  if (EFI_ERROR(Status) || Size != sizeof Record) {
    return;
  }
  const TPM_RC Code = TpmKeepSettings(Tpm.Verifier, reinterpret_cast<const UINT8 *>(&Record));
  Trace(TEXT_LINE().Text("tpm settings-kept code=").Hex(Code, 8));
}

// Digest must hold PROVIDER_DIGEST_SIZE bytes, and Code must not be null because the trace reads
// it whatever the result.
TPM_TRY_RESULT TryTpmLock(const UINT8 *Digest, TPM_RC *Code) {
  const UINT64 Started = CpuCounter();
  const TPM_TRY_RESULT Result = TpmTryVerifier(&Tpm.Verifier, Digest, PROVIDER_DIGEST_SIZE, Code);
  Trace(
      TEXT_LINE().Text("tpm-try code=").Hex(*Code, 8).Text(" us=").Decimal(Microseconds(Started)));
  if (Result == TpmTryGranted) {
    KeepDigestSettings();
  }
  return Result;
}

// On failure the cached state stays as it was; on success later OpenTpmLock calls return keyed
// without asking the TPM again.
TPM_RC KeyTpmLock(const UINT8 *Old, const UINT8 *New) {
  const TPM_RC Code =
      TpmKeyVerifier(&Tpm.Verifier, Old, PROVIDER_DIGEST_SIZE, New, PROVIDER_DIGEST_SIZE);
  if (Code == TPM_RC_SUCCESS) {
    Tpm.State = TpmLockKeyed;
    KeepDigestSettings();
  }
  return Code;
}

void EndTpmUse() {
  if (Tpm.Used) {
    (void)TpmShutdownClear(Tpm.Transport);
  }
}

// Looks for the protocol first because a notification reports only installations that happen after
// it is registered.
void DefinePlatformIndexWhenTpmStarts() {
  if (OpenTransport()) {
    (void)TpmDefinePlatformVerifier(Tpm.Transport);
    return;
  }
  EFI_BOOT_SERVICES *Boot = ImageTables.BootServices;
  if (EFI_ERROR(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTpmArrival, nullptr,
                                  &Tpm.Arrival))) {
    return;
  }
  if (EFI_ERROR(
          Boot->RegisterProtocolNotify(&EFI_TCG2_PROTOCOL_GUID, Tpm.Arrival, &Tpm.Registration))) {
    (void)Boot->CloseEvent(Tpm.Arrival);
    Tpm.Arrival = nullptr;
  }
}

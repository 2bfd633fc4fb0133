#include "login/tpm/tpm_lock.h"

#include "login/login_output.h"
#include "login/login_variables.h"
#include "login/test_hooks.h"
#include "platform/efi_arch_protocols.h"
#include "platform/efi_boot_services.h"
#include "platform/efi_rng.h"
#include "platform/image_tables.h"
#include "platform/memory.h"
#include "provider/password_provider.h"
#include "services/cpu_entropy.h"
#include "services/machine_salt.h"
#include "services/sha256.h"
#include "tpm/tcg2_transport.h"

namespace {

struct TPM_LOCK {
  BOOLEAN Opened;
  BOOLEAN Used;  // a command went to the TPM on this boot
  TPM_LOCK_STATE State;
  TCG2_TRANSPORT Channel;
  TPM_TRANSPORT Transport;
  TPM_VERIFIER Verifier;
  EFI_EVENT Arrivals[2];  // the TCG2 protocol's and the variable services'
  void *Registrations[2];
  BOOLEAN KeyLoaded;  // the salt key is in the TPM and its Name is the pinned one
  TPM_SALT_KEY Key;
  TPM_SALT_PREPARED Prepared;    // the next session's salt
  UINT64 CounterPerMillisecond;  // test mode: the processor's counter, for the trace's times
  BOOLEAN GrantTaken;            // the grant's measurement was made (or tried) on this boot
  GRANT_MEASURE_RESULT Grant;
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

// The salt key of this boot, made on first need. Its Name is pinned in the store at its first
// use (enrolment, or the first boot of a machine enrolled before keys were pinned); after
// that a key of another Name is refused, and every session with it: the TPM is then taken for
// one that did not answer (a try fails closed, TpmTryFailed). The endorsement seed that the
// key comes from survives a TPM2_Clear, so the platform's indices, which do too, keep working.
const TPM_SALT_KEY *SaltKey(const TPM_TRANSPORT &Transport) {
  if (Tpm.KeyLoaded) {
    return &Tpm.Key;
  }
  UINT8 Pinned[TPM_NAME_SIZE];
  const LOGIN_VARIABLE_STATE Pin = ReadLoginVariable(LoginTpmKeyNameVar, Pinned, sizeof Pinned);
  if (Pin == LoginVariableUnreadable) {
    return nullptr;
  }
  const UINT64 Started = CpuCounter();
  const TPM_RC Code =
      TpmCreateSaltKey(Transport, Pin == LoginVariablePresent ? Pinned : nullptr, &Tpm.Key);
  Trace(TEXT_LINE()
            .Text("tpm-key code=")
            .Hex(Code, 8)
            .Text(" pinned=")
            .Decimal(Pin == LoginVariablePresent ? 1 : 0)
            .Text(" us=")
            .Decimal(Microseconds(Started)));
  if (Code != TPM_RC_SUCCESS) {
    return nullptr;
  }
  if (Pin == LoginVariableAbsent &&
      EFI_ERROR(WriteLoginVariable(LoginTpmKeyNameVar, Tpm.Key.Name, sizeof Tpm.Key.Name))) {
    // A key that cannot be pinned serves this boot; the next one pins it.
    Trace(TEXT_LINE().Text("tpm-key pin-failed"));
  }
  Tpm.KeyLoaded = TRUE;
  return &Tpm.Key;
}

BOOLEAN OpenTransport() {
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Tcg2)))) {
    return FALSE;
  }
  return OpenTcg2Transport(Tcg2, &Tpm.Channel, &Tpm.Transport);
}

enum MARKER_STATE : UINT32 {
  MarkerAbsent,
  MarkerBound,    // the record with a binding
  MarkerUnbound,  // the handle alone (earlier versions), or a record cut short
  MarkerUnreadable,
};

// The marker in either form. One of other attributes (an operating system's, made while none
// existed) is no marker of the login's: it goes, as ReadLoginVariable does with any such.
MARKER_STATE ReadMarker(TPM_LOCK_MARKER *Marker) {
  UINT32 Attributes = 0;
  UINTN Size = sizeof *Marker;
  ZeroMem(Marker, sizeof *Marker);
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      LoginVerifierInTpmVar, &LOGIN_VENDOR_GUID, &Attributes, &Size, Marker);
  if (Status == EFI_NOT_FOUND) {
    return MarkerAbsent;
  }
  if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    return MarkerUnreadable;
  }
  if (Attributes != LOGIN_VARIABLE_ATTRIBUTES) {
    (void)ImageTables.RuntimeServices->SetVariable(LoginVerifierInTpmVar, &LOGIN_VENDOR_GUID, 0, 0,
                                                   nullptr);
    return MarkerAbsent;
  }
  return Status == EFI_SUCCESS && Size == sizeof *Marker ? MarkerBound : MarkerUnbound;
}

// In DXE, with the platform's empty authorization: the clear the login asked for.
//
// Only the login writes the request: it has boot-service access only, so an operating system
// can make none (one of its own, with runtime access, is not taken). Whoever writes one into
// the flash chip gains nothing: the clear resets the dictionary-attack state and deletes the
// owner's objects, while the platform's indices, the verifier among them, stay, and the login
// then asks for the enrolled password as before.
void ClearWhenAsked() {
  UINT8 Request = 0;
  if (ReadLoginVariable(LoginTpmClearRequestVar, &Request, sizeof Request) !=
      LoginVariablePresent) {
    return;
  }
  // Deleted first: a request that cannot be deleted is not done again at every start.
  if (EFI_ERROR(ImageTables.RuntimeServices->SetVariable(LoginTpmClearRequestVar,
                                                         &LOGIN_VENDOR_GUID, 0, 0, nullptr))) {
    return;
  }
  (void)TpmClearAsPlatform(Tpm.Transport);
}

// In DXE: the settings copy, which only the platform reads, and the store's settings.
void SettleDigestSettings() {
  static_assert(sizeof(MACHINE_DIGEST_RECORD) == TPM_SETTINGS_SIZE, "the copy is the record");
  constexpr UINT32 ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  MACHINE_DIGEST_RECORD Record;
  UINT32 Attributes = 0;
  UINTN Size = sizeof Record;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, &Record);
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(&Record);
  const BOOLEAN StoreHasOurs =
      !EFI_ERROR(Status) && Size == sizeof Record && Attributes == ATTRIBUTES ? TRUE : FALSE;
  // Once the TPM keeps a copy, its settings are the machine's: a store that lost them gets
  // them back, and one whose settings differ (other ones written into the flash chip) gets them
  // back too, so that the services derive the digest the TPM holds and never one of a salt
  // that someone else chose.
  MACHINE_DIGEST_RECORD Kept;
  UINT8 *KeptBytes = reinterpret_cast<UINT8 *>(&Kept);
  if (TpmReadSettings(Tpm.Transport, FreshNonce, SaltKey, KeptBytes) == TPM_RC_SUCCESS) {
    if (!StoreHasOurs || !SameBytes(Bytes, KeptBytes, sizeof Kept)) {
      // A variable of that name with other attributes takes no write until it is gone.
      if (Status != EFI_NOT_FOUND) {
        (void)ImageTables.RuntimeServices->SetVariable(
            PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, 0, 0, nullptr);
      }
      (void)ImageTables.RuntimeServices->SetVariable(
          PlatformDigestSaltVar, &PLATFORM_SETTINGS_VENDOR_GUID, ATTRIBUTES, sizeof Kept, &Kept);
    }
    return;
  }
  if (!StoreHasOurs) {
    return;
  }
  // Kept once the verifier is keyed and written (known without a try), so that the copy is
  // of the settings the enrolled password's digest was made with.
  TPM_NV_PUBLIC Public;
  UINT8 Name[TPM_NAME_SIZE];
  if (TpmNvReadPublic(Tpm.Transport, TPM_VERIFIER_PLATFORM_INDEX, &Public, Name) ==
          TPM_RC_SUCCESS &&
      (Public.Attributes & TPMA_NV_WRITTEN) != 0) {
    (void)TpmKeepSettings(Tpm.Transport, FreshNonce, SaltKey, Bytes);
  }
}

void AtDxe() {
  ClearWhenAsked();
  (void)TpmDefinePlatformVerifier(Tpm.Transport, FreshNonce, SaltKey);
  SettleDigestSettings();
  // The login, later in this boot, makes the key again if it needs one: none is left behind
  // should it never run.
  ReleaseTpmKey();
}

BOOLEAN VariablesAreUp() {
  void *Interface = nullptr;
  return !EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                                             nullptr, &Interface))
             ? TRUE
             : FALSE;
}

void CloseArrivals() {
  for (EFI_EVENT &Arrival : Tpm.Arrivals) {
    if (Arrival != nullptr) {
      (void)ImageTables.BootServices->CloseEvent(Arrival);
      Arrival = nullptr;
    }
  }
}

void EFIAPI OnArrival(EFI_EVENT /*Event*/, void * /*Context*/) {
  if (Tpm.Arrivals[0] == nullptr || !VariablesAreUp() || !OpenTransport()) {
    return;
  }
  CloseArrivals();
  AtDxe();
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
  Tpm.Used = TRUE;
  StartTiming();
  const UINT64 Started = CpuCounter();
  const TPM_VERIFIER_STATE State =
      TpmOpenVerifier(Tpm.Transport, FreshNonce, SaltKey, &Tpm.Verifier);
  const UINT64 Taken = Microseconds(Started);
  Tpm.Verifier.Progress = PowerCutPoint;
  Tpm.Verifier.Prepared = &Tpm.Prepared;
  // The binding an enrolment writes: as unforeseeable as the nonces.
  UINT8 Fresh[TPM_SHA256_SIZE];
  FreshNonce(Tpm.Transport, Fresh);
  CopyMem(Tpm.Verifier.Binding, Fresh, sizeof Tpm.Verifier.Binding);
  Tpm.State = State == TpmVerifierKeyed     ? TpmLockKeyed
              : State == TpmVerifierUnkeyed ? TpmLockUnkeyed
                                            : TpmLockAbsent;
  Trace(TEXT_LINE()
            .Text("tpm index=")
            .Hex(Tpm.Verifier.Index, 8)
            .Text(" state=")
            .Decimal(State)
            .Text(" us=")
            .Decimal(Taken));
  return Tpm.State;
}

BOOLEAN TpmLockMarked() {
  TPM_LOCK_MARKER Marker;
  return ReadMarker(&Marker) != MarkerAbsent ? TRUE : FALSE;
}

EFI_STATUS MarkTpmLock() {
  TPM_LOCK_MARKER Marker;
  Marker.Index = Tpm.Verifier.Index;
  CopyMem(Marker.Binding, Tpm.Verifier.Binding, sizeof Marker.Binding);
  return WriteLoginVariable(LoginVerifierInTpmVar, &Marker, sizeof Marker);
}

BOOLEAN TpmLockIsPlatforms() {
  return Tpm.Verifier.Index == TPM_VERIFIER_PLATFORM_INDEX ? TRUE : FALSE;
}

void PrepareTpmTry() {
  if (Tpm.State == TpmLockAbsent) {
    return;
  }
  const UINT64 Started = CpuCounter();
  TpmPrepareSession(Tpm.Verifier);
  Trace(TEXT_LINE().Text("tpm-prepare us=").Decimal(Microseconds(Started)));
}

TPM_TRY_RESULT TryTpmLock(const UINT8 *Digest, TPM_RC *Code) {
  const UINT64 Started = CpuCounter();
  const TPM_TRY_RESULT Result = TpmTryVerifier(&Tpm.Verifier, Digest, PROVIDER_DIGEST_SIZE, Code);
  Trace(
      TEXT_LINE().Text("tpm-try code=").Hex(*Code, 8).Text(" us=").Decimal(Microseconds(Started)));
  if (Result != TpmTryGranted) {
    return Result;
  }
  TPM_LOCK_MARKER Marker;
  const MARKER_STATE Marked = ReadMarker(&Marker);
  if (Marked == MarkerUnreadable) {
    return TpmTryFailed;
  }
  // Without a binding in the store (a store the flash chip emptied, one marked by an earlier
  // version, or a cut before the marker) the index's is taken and kept. In the flash form
  // that is safe: the platform's index cannot be deleted or defined again by the operating
  // system, only by the platform hierarchy, which the firmware holds until the end of DXE.
  // In the disk form only a store emptied from the flash chip as well lacks the binding.
  const TPM_BINDING_VERDICT Verdict =
      TpmJudgeBinding(Marked == MarkerBound ? Marker.Binding : nullptr, Tpm.Verifier.Binding);
  Trace(TEXT_LINE().Text("tpm binding=").Decimal(Verdict));
  if (Verdict == TpmBindingForeign) {
    return TpmTryNotOurs;
  }
  BOOLEAN Mark = Verdict == TpmBindingAdopted ? TRUE : FALSE;
  if (TpmBindingIsFixed(Tpm.Verifier.Binding)) {
    // The index is bound first, the store then: a cut in between leaves a store whose
    // binding is the old one beside an index of the new one, which the next grant takes for
    // another index. To avoid that, the store's binding is forgotten first.
    UINT8 Fresh[TPM_SHA256_SIZE];
    FreshNonce(Tpm.Transport, Fresh);
    if (Marked == MarkerBound) {
      const UINT32 Index = Tpm.Verifier.Index;
      Mark =
          EFI_ERROR(WriteLoginVariable(LoginVerifierInTpmVar, &Index, sizeof Index)) ? FALSE : TRUE;
    } else {
      Mark = TRUE;
    }
    if (Mark) {
      (void)TpmBindVerifier(&Tpm.Verifier, Digest, PROVIDER_DIGEST_SIZE, Fresh);
    }
  }
  if (Mark) {
    (void)MarkTpmLock();
  }
  if (Tpm.Verifier.Index == TPM_VERIFIER_OWNER_INDEX) {
    // Root could read the owner's copy and form digests to try: none is kept any more.
    (void)TpmDropOwnerSettings(Tpm.Transport);
  }
  return TpmTryGranted;
}

EFI_STATUS RequestTpmClear() {
  constexpr UINT8 REQUEST = 1;
  return WriteLoginVariable(LoginTpmClearRequestVar, &REQUEST, sizeof REQUEST);
}

TPM_RC KeyTpmLock(const UINT8 *Old, const UINT8 *New) {
  const TPM_RC Code =
      TpmKeyVerifier(&Tpm.Verifier, Old, PROVIDER_DIGEST_SIZE, New, PROVIDER_DIGEST_SIZE);
  if (Code == TPM_RC_SUCCESS) {
    Tpm.State = TpmLockKeyed;
  }
  return Code;
}

void ReleaseTpmKey() {
  WipeSecret(&Tpm.Prepared, sizeof Tpm.Prepared);
  if (Tpm.KeyLoaded) {
    (void)TpmFlushContext(Tpm.Transport, Tpm.Key.Handle);
    Tpm.KeyLoaded = FALSE;
  }
}

GRANT_MEASURE_RESULT MeasureGrantOnce() {
  if (Tpm.GrantTaken) {
    return Tpm.Grant;
  }
  Tpm.GrantTaken = TRUE;
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Tcg2)))) {
    Tcg2 = nullptr;
  }
  StartTiming();
  const UINT64 Started = CpuCounter();
  Tpm.Grant = MeasureGrantWith(Tcg2, GRANT_PCR);
  Trace(TEXT_LINE()
            .Text("grant-measure pcr=")
            .Decimal(GRANT_PCR)
            .Text(" result=")
            .Decimal(Tpm.Grant)
            .Text(" us=")
            .Decimal(Microseconds(Started)));
  return Tpm.Grant;
}

void EndTpmUse() {
  ReleaseTpmKey();
  if (Tpm.Used) {
    (void)TpmShutdownClear(Tpm.Transport);
  }
}

void DefinePlatformIndexWhenTpmStarts() {
  if (VariablesAreUp() && OpenTransport()) {
    AtDxe();
    return;
  }
  EFI_BOOT_SERVICES *Boot = ImageTables.BootServices;
  const EFI_GUID *Protocols[] = {&EFI_TCG2_PROTOCOL_GUID, &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID};
  for (UINTN Which = 0; Which < 2; Which++) {
    if (EFI_ERROR(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnArrival, nullptr,
                                    &Tpm.Arrivals[Which])) ||
        EFI_ERROR(Boot->RegisterProtocolNotify(Protocols[Which], Tpm.Arrivals[Which],
                                               &Tpm.Registrations[Which]))) {
      CloseArrivals();
      return;
    }
  }
}

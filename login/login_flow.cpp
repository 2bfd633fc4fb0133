#include "login/login_flow.h"

#include "login/firmware_quirks.h"
#include "login/login_output.h"
#include "login/login_throttle.h"
#include "login/login_variables.h"
#include "login/provider_calls.h"
#include "login/test_hooks.h"
#include "login/tpm/tpm_lock.h"
#include "platform/efi_runtime_services.h"
#include "platform/efi_text.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

constexpr UINT32 LOGIN_TIMEOUT_SECONDS = 10;
constexpr UINT32 LOGIN_TRIES = 3;
constexpr UINT32 ENROL_TRIES = 3;
constexpr UINT32 CHANGE_OFFER_UNITS = 3;  // "Press F2 within 3 s"
constexpr UINT32 POWER_OFF_PAUSE_UNITS = 2;
constexpr UINTN KEY_POLL_MICROSECONDS = 10000;
constexpr UINT16 SCAN_F2 = 0x0C;
constexpr UINT16 SCAN_F12 = 0x16;
constexpr UINT32 CLEAR_OFFER_UNITS = 10;  // the lockout screen's wait for F12

struct LOGIN_STATE {
  VERIFIER_RECORD Record;  // the verifier in force, once read or enrolled; with the TPM, the
                           // digest granted on this boot, for a change
  BOOLEAN Granted;
  BOOLEAN InTpm;           // the TPM holds the verifier
  BOOLEAN MoveToTpm;       // the store's verifier goes to the TPM at the right password
  BOOLEAN Leftover;        // the store holds copies of a verifier beside a keyed TPM
  TPM_TRY_RESULT Refused;  // the TPM's last refusal that ends the login (locked out, not ours)
};

LOGIN_STATE Login;

void StallUnits(UINT32 Units) {
  for (UINT32 Unit = 0; Unit < Units; Unit++) {
    (void)ImageTables.BootServices->Stall(WaitUnitMicroseconds());
  }
}

// One password entry with its own time-out: the provider stops counting the time-out at the
// first key of a Begin, so each entry is armed anew, and every one of them can time out.
UINT32 ReadArmedEntry(UINT8 *Digest) {
  UINT32 Result = BeginLogin(LOGIN_TIMEOUT_SECONDS);
  if (Result == PROVIDER_SUCCESS) {
    UINT32 Mode = BOTH_ENTRY_MODES;
    Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Digest);
  }
  if (Result != PROVIDER_SUCCESS) {
    WipeSecret(Digest, PROVIDER_DIGEST_SIZE);
  }
  return Result;
}

// What the screen says about an entry that gave no password; EmptyText for an empty one.
void ShowEntryFailure(UINT32 Result, const char *EmptyText) {
  ShowField(LoginFieldResult, Result == PROVIDER_EMPTY_INPUT ? EmptyText
                              : Result == PROVIDER_TIMEOUT   ? "Nothing typed in time."
                                                           : "The password prompt cannot be used.");
}

// One entry of a new password: TRUE with its digest in Digest, or FALSE with the reason shown.
BOOLEAN ReadNewEntry(UINT8 *Digest) {
  const UINT32 Result = ReadArmedEntry(Digest);
  if (Result == PROVIDER_SUCCESS) {
    return TRUE;
  }
  ShowEntryFailure(Result, "An empty password is not enrolled.");
  return FALSE;
}

// A new password typed twice: TRUE with its digest in Digest when both entries match. Either
// entry failing, or the two differing, keeps nothing.
BOOLEAN ReadNewPassword(const char *Prompt, UINT8 *Digest) {
  ShowField(LoginFieldPrompt, Prompt);
  if (!ReadNewEntry(Digest)) {
    return FALSE;
  }
  PowerCutPoint("new-first-read");
  ShowField(LoginFieldResult, "");
  ShowField(LoginFieldPrompt, "Type the new password again and press Enter.");
  UINT8 Again[PROVIDER_DIGEST_SIZE];
  if (!ReadNewEntry(Again)) {
    WipeSecret(Digest, PROVIDER_DIGEST_SIZE);
    return FALSE;
  }
  PowerCutPoint("new-second-read");
  const BOOLEAN Same = SameBytes(Digest, Again, sizeof Again);
  WipeSecret(Again, sizeof Again);
  if (!Same) {
    WipeSecret(Digest, PROVIDER_DIGEST_SIZE);
    ShowField(LoginFieldResult, "The two entries differ.");
  }
  return Same;
}

// Keys the TPM with a new password's digest, then marks the store (see tpm_lock.h); TRUE when
// the TPM holds it. A marker that could not be written is written at the next right password.
BOOLEAN EnrolInTpm(UINT8 *Digest) {
  const TPM_RC Code = KeyTpmLock(nullptr, Digest);
  WipeSecret(Digest, PROVIDER_DIGEST_SIZE);
  if (Code == TPM_RC_SUCCESS) {
    (void)MarkTpmLock();
  }
  Trace(TEXT_LINE().Text("enrol tpm-code=").Hex(Code, 8));
  if (Code != TPM_RC_SUCCESS) {
    ShowField(LoginFieldResult, "The password could not be kept.");
    return FALSE;
  }
  ShowField(LoginFieldResult, "Password enrolled. Now log in with it.");
  PowerCutPoint("enrol-shown");
  return TRUE;
}

// After the right password on a machine whose store holds the verifier and whose TPM's index
// is unkeyed: the TPM is keyed, the store marked, and only then are the store's copies
// deleted. A cut after the keying leaves a keyed TPM, which then decides alone; its next
// grant deletes the store's copies.
BOOLEAN MoveVerifierToTpm(const UINT8 *Digest) {
  const TPM_RC Code = KeyTpmLock(nullptr, Digest);
  PowerCutPoint("move-keyed");
  if (Code == TPM_RC_SUCCESS && !EFI_ERROR(MarkTpmLock())) {
    DeleteVerifier();
    PowerCutPoint("move-store-deleted");
  }
  Trace(TEXT_LINE().Text("move-to-tpm tpm-code=").Hex(Code, 8));
  return Code == TPM_RC_SUCCESS ? TRUE : FALSE;
}

// Reads a new password, twice, and keeps it as the verifier.
BOOLEAN Enrol() {
  for (UINT32 Try = 0; Try < ENROL_TRIES; Try++) {
    UINT8 Digest[PROVIDER_DIGEST_SIZE];
    if (!ReadNewPassword("No password is enrolled yet. Type a new password and press Enter.",
                         Digest)) {
      continue;
    }
    if (Login.InTpm) {
      if (EnrolInTpm(Digest)) {
        MarkEnrolled();
        return TRUE;
      }
      continue;
    }
    const VERIFIER_RECORD Record = MakeVerifierRecord(Digest, 1);
    WipeSecret(Digest, sizeof Digest);
    const EFI_STATUS Status = WriteVerifier(Record);
    Trace(TEXT_LINE().Text("enrol status=").Hex(Status, 16));
    if (!EFI_ERROR(Status)) {
      MarkEnrolled();
      CopyMem(&Login.Record, &Record, sizeof Record);
      ShowField(LoginFieldResult, "Password enrolled. Now log in with it.");
      PowerCutPoint("enrol-shown");
      return TRUE;
    }
    ShowField(LoginFieldResult, "The password could not be kept.");
  }
  ShowField(LoginFieldResult, "No password enrolled.");
  return FALSE;
}

// The wait before a try, counted down on the screen. Keys typed meanwhile are dropped when
// the provider resets the console input at the start of the read, so nothing shortens it.
void WaitBeforeTry(UINT32 Failures) {
  const UINT32 Units = ThrottleWaitUnits(Failures);
  Trace(TEXT_LINE()
            .Text("login-wait failures=")
            .Decimal(Failures)
            .Text(" units=")
            .Decimal(Units)
            .Text(" unit-us=")
            .Decimal(WaitUnitMicroseconds()));
  StartStopwatch();
  for (UINT32 Left = Units; Left > 0; Left--) {
    ShowField(LoginFieldWait, TEXT_LINE().Text("Next try in ").Decimal(Left).Text(" s"));
    StallUnits(1);
  }
  ShowField(LoginFieldWait, "");
  if (Units > 0) {
    Trace(TEXT_LINE().Text("login-wait done firmware-ms=").Decimal(StopwatchMilliseconds()));
  }
}

// One try: TRUE when the password matches the verifier. The failure is counted before the
// comparison, so that cutting the power once a wrong guess has been typed saves no wait;
// a match then resets the count.
BOOLEAN TryPassword(UINT32 Failures) {
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  const UINT32 Result = ReadArmedEntry(Digest);
  if (Result != PROVIDER_SUCCESS) {
    ShowEntryFailure(Result, "Access denied: no password.");
    return FALSE;
  }
  PowerCutPoint("try-read");
  const UINT32 Counted = Failures < 0xFFFFFFFF ? Failures + 1 : Failures;
  EFI_STATUS Status = StoreFailedAttempts(Counted);
  PowerCutPoint("try-counted");
  // A try that cannot be counted is not judged: otherwise a full variable store would undo
  // the throttle.
  BOOLEAN Granted = FALSE;
  TPM_TRY_RESULT Tpm = TpmTryDenied;
  if (!EFI_ERROR(Status) && Login.InTpm) {
    TPM_RC Code = TPM_RC_SUCCESS;
    Tpm = TryTpmLock(Digest, &Code);
    Granted = Tpm == TpmTryGranted ? TRUE : FALSE;
    if (Granted) {
      CopyMem(Login.Record.Verifier, Digest, sizeof Digest);
    }
    if (Granted && Login.Leftover) {
      DeleteVerifier();
      Login.Leftover = FALSE;
    }
    if (Tpm == TpmTryLockedOut || Tpm == TpmTryNotOurs) {
      Login.Refused = Tpm;
    }
  } else if (!EFI_ERROR(Status)) {
    Granted = SameBytes(Digest, Login.Record.Verifier, sizeof Digest);
  }
  if (!EFI_ERROR(Status)) {
    PowerCutPoint("try-judged");
    if (Granted && Login.MoveToTpm && MoveVerifierToTpm(Digest)) {
      Login.InTpm = TRUE;
    }
    if (Granted) {
      Status = StoreFailedAttempts(0);
      PowerCutPoint("try-reset");
    }
  }
  WipeSecret(Digest, sizeof Digest);
  Trace(TEXT_LINE()
            .Text("login-counter failures=")
            .Decimal(Granted ? 0 : Counted)
            .Text(" status=")
            .Hex(Status, 16));
  if (EFI_ERROR(Status) && !Granted) {
    ShowField(LoginFieldResult, "Access denied: the try could not be counted.");
    return FALSE;
  }
  ShowField(LoginFieldResult, Granted                ? "Access granted"
                              : Tpm == TpmTryNotOurs ? "The enrolled password cannot be read."
                              : Tpm == TpmTryLockedOut
                                  ? "Access denied: the TPM is locked out after wrong tries."
                              : Tpm == TpmTryFailed ? "Access denied: the TPM did not answer."
                                                    : "Access denied");
  PowerCutPoint("try-shown");
  return Granted;
}

// Waits up to Units for a key, polling (the lock runs where waiting on events is not
// allowed); TRUE with the key when one came.
BOOLEAN PollKey(UINT32 Units, EFI_INPUT_KEY *Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ImageTables.SystemTable->ConIn;
  const UINT64 Polls = Units * WaitUnitMicroseconds() / KEY_POLL_MICROSECONDS;
  for (UINT64 Poll = 0; Poll <= Polls; Poll++) {
    if (!EFI_ERROR(ConIn->ReadKeyStroke(ConIn, Key))) {
      return TRUE;
    }
    (void)ImageTables.BootServices->Stall(KEY_POLL_MICROSECONDS);
  }
  return FALSE;
}

void ChangePassword() {
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  if (!ReadNewPassword("Type the new password and press Enter.", Digest)) {
    ShowField(LoginFieldPrompt, "The password is unchanged.");
    return;
  }
  if (Login.InTpm) {
    const TPM_RC Code = KeyTpmLock(Login.Record.Verifier, Digest);
    WipeSecret(Digest, sizeof Digest);
    Trace(TEXT_LINE().Text("change tpm-code=").Hex(Code, 8));
    ShowField(LoginFieldPrompt, Code == TPM_RC_SUCCESS ? "" : "The password is unchanged.");
    ShowField(LoginFieldResult,
              Code == TPM_RC_SUCCESS ? "Password changed." : "The new password could not be kept.");
    if (Code == TPM_RC_SUCCESS) {
      PowerCutPoint("change-shown");
    }
    return;
  }
  const VERIFIER_RECORD Record = MakeVerifierRecord(Digest, Login.Record.Generation + 1);
  WipeSecret(Digest, sizeof Digest);
  const EFI_STATUS Status = WriteVerifier(Record);
  Trace(TEXT_LINE().Text("change status=").Hex(Status, 16));
  if (EFI_ERROR(Status)) {
    ShowField(LoginFieldResult, "The new password could not be kept.");
    ShowField(LoginFieldPrompt, "The password is unchanged.");
    return;
  }
  CopyMem(&Login.Record, &Record, sizeof Record);
  ShowField(LoginFieldPrompt, "");
  ShowField(LoginFieldResult, "Password changed.");
  PowerCutPoint("change-shown");
}

// What the screen says, under a refusal of the TPM's, about the way back. Each needs someone
// at the machine, neither the operating system's root alone nor the password: in the flash
// form the lock clears the TPM during DXE of the next start, with the platform's
// authorization (the platform's index, and with it the password, stays); in the disk form
// the firmware's TCG2 Configuration page clears it, which deletes the owner's index, and the
// login's variables are then deleted from the firmware's shell, for a new enrolment.
void ShowWayBack(TPM_TRY_RESULT Refused) {
  if (Refused == TpmTryLockedOut && TpmLockIsPlatforms()) {
    ShowField(LoginFieldTriesLeft,
              "Press F12 to clear the TPM at the next start; the password stays.");
  } else if (Refused == TpmTryLockedOut) {
    ShowField(LoginFieldTriesLeft, "Wait for the TPM, or clear it on the firmware's TCG2 page.");
  } else if (!TpmLockIsPlatforms()) {
    ShowField(LoginFieldTriesLeft,
              "To enrol anew: dmpstore -d the login's variables in the shell.");
  }
}

// The flash form's lockout: F12 asks the lock to clear the TPM, and restarts the machine.
void OfferTpmClear() {
  if (Login.Refused != TpmTryLockedOut || !TpmLockIsPlatforms()) {
    return;
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ImageTables.SystemTable->ConIn;
  (void)ConIn->Reset(ConIn, FALSE);
  EFI_INPUT_KEY Key = {};
  if (!PollKey(CLEAR_OFFER_UNITS, &Key) || Key.ScanCode != SCAN_F12 ||
      EFI_ERROR(RequestTpmClear())) {
    return;
  }
  ShowField(LoginFieldPrompt, "Restarting to clear the TPM.");
  Trace(TEXT_LINE().Text("demo tpm-clear-requested"));
  EndTpmUse();
  ImageTables.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace

BOOLEAN RunLogin() {
  Login.Granted = FALSE;
  Login.Refused = TpmTryDenied;
  if (BeginLogin(LOGIN_TIMEOUT_SECONDS) != PROVIDER_SUCCESS) {
    ShowField(LoginFieldResult, "The password prompt cannot be used.");
    return FALSE;
  }
  const TPM_LOCK_STATE Tpm = OpenTpmLock();
  const VERIFIER_CHOICE Enrolled = ReadVerifier(&Login.Record);
  const BOOLEAN Marked = WasEnrolled();
  Login.Leftover = FALSE;
  if (Tpm == TpmLockKeyed) {
    // A keyed index alone judges the password: no store content (a verifier, a pending one,
    // markers present or missing) weighs against it, and none offers enrolment. Whoever can
    // write the store (the flash chip) could otherwise plant a verifier of their own; copies
    // left by a migration cut after the keying go at the next grant.
    Login.InTpm = TRUE;
    Login.MoveToTpm = FALSE;
    Login.Leftover = Enrolled != VerifierNone ? TRUE : FALSE;
    WipeSecret(&Login.Record, sizeof Login.Record);
  } else {
    // Only a machine that was never enrolled is enrolled anew. A verifier that cannot be read
    // now may be readable on the next boot, and one that was kept and is gone was taken away:
    // neither is replaced by whoever is at the keyboard. A machine marked as enrolled in the
    // TPM whose index holds no password (deleted, cleared, or no TPM answers) is refused too,
    // whatever the store holds: the marker is written only once the TPM was keyed.
    const BOOLEAN InTpmBefore = TpmLockMarked();
    if (Enrolled == VerifierUnreadable || InTpmBefore || (Enrolled == VerifierNone && Marked)) {
      ShowField(LoginFieldResult, "The enrolled password cannot be read.");
      if (InTpmBefore && Tpm == TpmLockUnkeyed) {
        ShowWayBack(TpmTryNotOurs);
      }
      return FALSE;
    }
    // The store's verifier, where there is one, decides; the TPM takes it over at the right
    // password.
    Login.InTpm = Enrolled == VerifierNone && Tpm != TpmLockAbsent ? TRUE : FALSE;
    Login.MoveToTpm = Enrolled != VerifierNone && Tpm != TpmLockAbsent ? TRUE : FALSE;
  }
  ShowLockKind(Login.InTpm ? "The password is checked by the TPM."
                           : "The password is checked against the firmware's store.");
  if (Enrolled == VerifierNone && Tpm != TpmLockKeyed && !Enrol()) {
    return FALSE;
  }
  // A machine enrolled before the marker existed gets it at its first boot with it.
  if ((Enrolled != VerifierNone || Tpm == TpmLockKeyed) && !Marked) {
    MarkEnrolled();
  }
  ShowField(LoginFieldPrompt, "Type the password and press Enter.");
  for (UINT32 Try = 1; Try <= LOGIN_TRIES && !Login.Granted && Login.Refused == TpmTryDenied;
       Try++) {
    ShowField(LoginFieldTriesLeft, TEXT_LINE().Text("Tries left: ").Decimal(LOGIN_TRIES - Try + 1));
    const UINT32 Failures = ReadFailedAttempts();
    Trace(TEXT_LINE().Text("login-try try=").Decimal(Try).Text(" of=").Decimal(LOGIN_TRIES));
    if (Login.InTpm) {
      PrepareTpmTry();
    }
    WaitBeforeTry(Failures);
    Login.Granted = TryPassword(Failures);
  }
  if (Login.Granted && MeasureGrantOnce() != GrantMeasured) {
    // The machine still boots: the password was right. A key sealed to the grant's PCR will
    // not open on this boot, and the screen says so.
    Say(TEXT_LINE().Text("The TPM took no measurement: a disk key sealed to it will not open."));
  }
  if (!Login.Granted) {
    ShowField(LoginFieldTriesLeft, "No tries left.");
    WipeSecret(&Login.Record, sizeof Login.Record);
    if (Login.Refused != TpmTryDenied) {
      // The tries end at the TPM's refusal: each further one would be refused alike.
      ShowWayBack(Login.Refused);
      OfferTpmClear();
    }
  }
  return Login.Granted;
}

void LogInOrPowerOff() {
  if (!FindProvider()) {
    ShowField(LoginFieldResult, "The password prompt cannot be used.");
    PowerOff();
  }
  if (!RunLogin()) {
    PowerOff();
  }
  OfferPasswordChange();
  // The login hands over (to the firmware, or to the next boot option): its salt key leaves
  // the TPM first.
  ReleaseTpmKey();
}

void OfferPasswordChange() {
  if (!Login.Granted) {
    return;
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ImageTables.SystemTable->ConIn;
  (void)ConIn->Reset(ConIn, FALSE);
  ShowField(LoginFieldTriesLeft, "");
  ShowField(LoginFieldPrompt, "Press F2 within 3 s to change the password.");
  EFI_INPUT_KEY Key = {};
  const BOOLEAN Pressed = PollKey(CHANGE_OFFER_UNITS, &Key);
  ShowField(LoginFieldPrompt, "");
  if (Pressed && Key.ScanCode == SCAN_F2) {
    ShowField(LoginFieldResult, "");
    ChangePassword();
  }
  WipeSecret(&Login.Record, sizeof Login.Record);
}

void PowerOff() {
  ShowField(LoginFieldPrompt, "Powering off.");
  Trace(TEXT_LINE().Text("demo shutdown"));
  StallUnits(POWER_OFF_PAUSE_UNITS);
  EndTpmUse();
  EFI_RUNTIME_SERVICES *Runtime = ImageTables.RuntimeServices;
  if (FirmwareCanPowerOff()) {
    Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
  // A firmware that cannot switch the machine off restarts it: the login then asks again.
  Runtime->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  for (;;) {
    (void)ImageTables.BootServices->Stall(WaitUnitMicroseconds());
  }
}

#include "demo/login_flow.h"

#include "demo/demo_output.h"
#include "demo/firmware_stopwatch.h"
#include "demo/login_throttle.h"
#include "demo/login_variables.h"
#include "demo/provider_calls.h"
#include "platform/efi_runtime_services.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

constexpr UINT32 LOGIN_TIMEOUT_SECONDS = 10;
constexpr UINT32 LOGIN_TRIES = 3;

BOOLEAN SameBytes(const UINT8 *A, const UINT8 *B, UINTN Length) {
  // Every byte is compared, so the time taken does not tell how much of a guess was right.
  UINT8 Difference = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Difference |= static_cast<UINT8>(A[Index] ^ B[Index]);
  }
  return Difference == 0 ? TRUE : FALSE;
}

// Reads a new password and keeps its digest as the verifier.
BOOLEAN Enrol(UINT8 *Verifier) {
  ShowField(LoginFieldPrompt, "No password is enrolled yet. Type a new password and press Enter.");
  for (UINT32 Try = 0; Try < LOGIN_TRIES; Try++) {
    UINT32 Mode = BOTH_ENTRY_MODES;
    const UINT32 Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Verifier);
    if (Result != PROVIDER_SUCCESS) {
      ShowField(LoginFieldResult, Result == PROVIDER_EMPTY_INPUT
                                      ? "An empty password is not enrolled."
                                      : "Nothing typed in time.");
      continue;
    }
    const EFI_STATUS Status =
        WriteLoginVariable(LoginDemoVerifierVar, Verifier, PROVIDER_DIGEST_SIZE);
    Trace(TEXT_LINE().Text("enrol status=").Hex(Status, 16));
    if (!EFI_ERROR(Status)) {
      ShowField(LoginFieldResult, "Password enrolled. Now log in with it.");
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
            .Decimal(Demo.WaitUnitMicroseconds));
  StartStopwatch();
  for (UINT32 Left = Units; Left > 0; Left--) {
    ShowField(LoginFieldWait, TEXT_LINE().Text("Next try in ").Decimal(Left).Text(" s"));
    (void)ImageTables.BootServices->Stall(Demo.WaitUnitMicroseconds);
  }
  ShowField(LoginFieldWait, "");
  if (Units > 0) {
    Trace(TEXT_LINE().Text("login-wait done firmware-ms=").Decimal(StopwatchMilliseconds()));
  }
}

// One try: TRUE when the password matches the verifier. The failure is counted before the
// comparison, so that cutting the power once a wrong guess has been typed saves no wait;
// a match then resets the count.
BOOLEAN TryPassword(const UINT8 *Verifier, UINT32 Failures) {
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  UINT32 Mode = BOTH_ENTRY_MODES;
  const UINT32 Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Digest);
  if (Result != PROVIDER_SUCCESS) {
    WipeSecret(Digest, sizeof Digest);
    ShowField(LoginFieldResult, Result == PROVIDER_EMPTY_INPUT ? "Access denied: no password."
                                                               : "Nothing typed in time.");
    return FALSE;
  }
  const UINT32 Counted = Failures < 0xFFFFFFFF ? Failures + 1 : Failures;
  EFI_STATUS Status = StoreFailedAttempts(Counted);
  // A try that cannot be counted is not judged: otherwise a full variable store would undo
  // the throttle.
  BOOLEAN Granted = FALSE;
  if (!EFI_ERROR(Status)) {
    Granted = SameBytes(Digest, Verifier, sizeof Digest);
    if (Granted) {
      Status = StoreFailedAttempts(0);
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
  ShowField(LoginFieldResult, Granted ? "Access granted" : "Access denied");
  return Granted;
}

}  // namespace

void RunLogin() {
  if (BeginLogin(LOGIN_TIMEOUT_SECONDS) != PROVIDER_SUCCESS) {
    ShowField(LoginFieldResult, "The password prompt cannot be used.");
    return;
  }
  UINT8 Verifier[PROVIDER_DIGEST_SIZE];
  const LOGIN_VARIABLE_STATE Enrolled =
      ReadLoginVariable(LoginDemoVerifierVar, Verifier, sizeof Verifier);
  // Only a verifier that is not there is enrolled anew: one that cannot be read now may be
  // readable on the next boot, and must not be replaced by whoever is at the keyboard.
  if (Enrolled == LoginVariableUnreadable) {
    WipeSecret(Verifier, sizeof Verifier);
    ShowField(LoginFieldResult, "The enrolled password cannot be read.");
    return;
  }
  if (Enrolled == LoginVariableAbsent && !Enrol(Verifier)) {
    WipeSecret(Verifier, sizeof Verifier);
    return;
  }
  ShowField(LoginFieldPrompt, "Type the password and press Enter.");
  BOOLEAN Granted = FALSE;
  for (UINT32 Try = 1; Try <= LOGIN_TRIES && !Granted; Try++) {
    ShowField(LoginFieldTriesLeft, TEXT_LINE().Text("Tries left: ").Decimal(LOGIN_TRIES - Try + 1));
    const UINT32 Failures = ReadFailedAttempts();
    Trace(TEXT_LINE().Text("login-try try=").Decimal(Try).Text(" of=").Decimal(LOGIN_TRIES));
    WaitBeforeTry(Failures);
    Granted = TryPassword(Verifier, Failures);
  }
  if (!Granted) {
    ShowField(LoginFieldTriesLeft, "No tries left.");
  }
  WipeSecret(Verifier, sizeof Verifier);
}

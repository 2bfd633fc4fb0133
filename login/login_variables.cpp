#include "login/login_variables.h"

#include "login/login_throttle.h"
#include "login/test_hooks.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

void DeleteLoginVariable(const CHAR16 *Name) {
  // Deleting what is not there answers "not found"; either way it is gone.
  (void)ImageTables.RuntimeServices->SetVariable(Name, &LOGIN_VENDOR_GUID, 0, 0, nullptr);
}

// One copy of the verifier as it is stored, of whatever size: a copy of the wrong size with
// the login's attributes is the login's own, cut short, and must not be deleted as foreign.
STORED_COPY ReadStoredCopy(const CHAR16 *Name) {
  STORED_COPY Copy = {};
  UINT32 Attributes = 0;
  UINTN Size = sizeof Copy.Data;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(Name, &LOGIN_VENDOR_GUID,
                                                                     &Attributes, &Size, Copy.Data);
  if (Status == EFI_NOT_FOUND) {
    Copy.State = StoredCopyAbsent;
  } else if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    Copy.State = StoredCopyUnreadable;
  } else if (Attributes != LOGIN_VARIABLE_ATTRIBUTES) {
    DeleteLoginVariable(Name);
    Copy.State = StoredCopyAbsent;
  } else {
    Copy.State = StoredCopyPresent;
    Copy.Size = Status == EFI_SUCCESS ? Size : sizeof Copy.Data + 1;  // too long: not whole
  }
  if (Copy.State != StoredCopyPresent) {
    ZeroMem(Copy.Data, sizeof Copy.Data);
  }
  return Copy;
}

}  // namespace

LOGIN_VARIABLE_STATE ReadLoginVariable(const CHAR16 *Name, void *Data, UINTN Size) {
  UINT32 Attributes = 0;
  UINTN Read = Size;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(Name, &LOGIN_VENDOR_GUID,
                                                                     &Attributes, &Read, Data);
  if (Status == EFI_NOT_FOUND) {
    return LoginVariableAbsent;
  }
  if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    return LoginVariableUnreadable;
  }
  if (Status == EFI_SUCCESS && Read == Size && Attributes == LOGIN_VARIABLE_ATTRIBUTES) {
    return LoginVariablePresent;
  }
  DeleteLoginVariable(Name);
  return LoginVariableAbsent;
}

EFI_STATUS WriteLoginVariable(const CHAR16 *Name, const void *Data, UINTN Size) {
  return ImageTables.RuntimeServices->SetVariable(Name, &LOGIN_VENDOR_GUID,
                                                  LOGIN_VARIABLE_ATTRIBUTES, Size, Data);
}

VERIFIER_CHOICE ReadVerifier(VERIFIER_RECORD *Record) {
  STORED_COPY Primary = ReadStoredCopy(LoginVerifierVar);
  STORED_COPY Pending = ReadStoredCopy(LoginVerifierPendingVar);
  VERIFIER_DECISION Decision = DecideVerifier(Primary, Pending);
  WipeSecret(&Primary, sizeof Primary);
  WipeSecret(&Pending, sizeof Pending);
  if (Decision.Choice == VerifierPending) {
    // The cut came while the primary was being written: finish that step now. Should it fail,
    // the pending copy stays, and the next boot decides the same way.
    const EFI_STATUS Status =
        WriteLoginVariable(LoginVerifierVar, &Decision.Record, sizeof Decision.Record);
    Decision.DeletePending = EFI_ERROR(Status) ? FALSE : TRUE;
  }
  if (Decision.DeletePending) {
    DeleteLoginVariable(LoginVerifierPendingVar);
  }
  CopyMem(Record, &Decision.Record, sizeof *Record);
  const VERIFIER_CHOICE Choice = Decision.Choice;
  WipeSecret(&Decision, sizeof Decision);
  return Choice;
}

void DeleteVerifier() {
  DeleteLoginVariable(LoginVerifierVar);
  DeleteLoginVariable(LoginVerifierPendingVar);
}

EFI_STATUS WriteVerifier(const VERIFIER_RECORD &Record) {
  EFI_STATUS Status = WriteLoginVariable(LoginVerifierPendingVar, &Record, sizeof Record);
  if (EFI_ERROR(Status)) {
    DeleteLoginVariable(LoginVerifierPendingVar);
    return Status;
  }
  PowerCutPoint("verifier-pending-written");
  Status = WriteLoginVariable(LoginVerifierVar, &Record, sizeof Record);
  if (EFI_ERROR(Status)) {
    // The pending copy stays: should the failed write have lost the old primary, the next
    // read finds the new verifier there, never none; with the old primary whole, it goes.
    return Status;
  }
  PowerCutPoint("verifier-written");
  DeleteLoginVariable(LoginVerifierPendingVar);
  PowerCutPoint("verifier-pending-deleted");
  return EFI_SUCCESS;
}

BOOLEAN WasEnrolled() {
  UINT8 Marker = 0;
  return ReadLoginVariable(LoginEnrolledVar, &Marker, sizeof Marker) == LoginVariableAbsent ? FALSE
                                                                                            : TRUE;
}

void MarkEnrolled() {
  constexpr UINT8 ENROLLED = 1;
  (void)WriteLoginVariable(LoginEnrolledVar, &ENROLLED, sizeof ENROLLED);
}

UINT32 ReadFailedAttempts() {
  UINT32 Failures = 0;
  switch (ReadLoginVariable(LoginFailedAttemptsVar, &Failures, sizeof Failures)) {
    case LoginVariablePresent:
      return Failures;
    case LoginVariableAbsent:
      return 0;
    default:
      return 0xFFFFFFFF;  // a counter that cannot be read sets the longest wait
  }
}

EFI_STATUS StoreFailedAttempts(UINT32 Failures) {
  return WriteLoginVariable(LoginFailedAttemptsVar, &Failures, sizeof Failures);
}

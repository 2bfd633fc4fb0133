/*
 * Reads and writes fixed-size login variables under one vendor GUID. The failed-attempt counter
 * goes through the same read and write pair as other callers' data, and the shared attribute set
 * lets a value written here pass the read's check.
 */
#include "demo/login_variables.h"

#include "demo/login_throttle.h"
#include "platform/image_tables.h"

LOGIN_VARIABLE_STATE ReadLoginVariable(const CHAR16 *Name, void *Data, UINTN Size) {
  UINT32 Attributes = 0;
  UINTN Read = Size;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(Name, &LOGIN_DEMO_VENDOR_GUID,
                                                                     &Attributes, &Read, Data);
  if (Status == EFI_NOT_FOUND) {
    return LoginVariableAbsent;
  }
  // Too small means a variable larger than Size exists, so it is handled as a mismatch below, not
  // as unreadable.
  if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    return LoginVariableUnreadable;
  }
  // A 2-byte value under the 4-byte counter's name gives Read 2, so it is deleted and reported
  // absent.
  if (Status == EFI_SUCCESS && Read == Size && Attributes == LOGIN_VARIABLE_ATTRIBUTES) {
    return LoginVariablePresent;
  }
  (void)ImageTables.RuntimeServices->SetVariable(Name, &LOGIN_DEMO_VENDOR_GUID, 0, 0, nullptr);
  return LoginVariableAbsent;
}

EFI_STATUS WriteLoginVariable(const CHAR16 *Name, const void *Data, UINTN Size) {
  return ImageTables.RuntimeServices->SetVariable(Name, &LOGIN_DEMO_VENDOR_GUID,
                                                  LOGIN_VARIABLE_ATTRIBUTES, Size, Data);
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

// Zero is stored as a 4-byte value, which does not delete the variable.
EFI_STATUS StoreFailedAttempts(UINT32 Failures) {
  return WriteLoginVariable(LoginFailedAttemptsVar, &Failures, sizeof Failures);
}

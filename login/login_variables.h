// The login's variables: non-volatile, with boot-service access only, so that nothing after
// the firmware hands over to an operating system can read, change or delete them.
#pragma once

#include "login/verifier_record.h"
#include "platform/efi_runtime_services.h"

// The names and the vendor GUID in the store are those of the first enrolled machines, kept
// since those machines hold them; only the names in code say what the variables are.
inline constexpr EFI_GUID LOGIN_VENDOR_GUID = {
    0x48BA4EC0, 0x33E6, 0x4D3C, {0x8E, 0x4F, 0x10, 0xA2, 0x51, 0x27, 0x6C, 0x76}};
inline constexpr UINT32 LOGIN_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The enrolled verifier, a VERIFIER_RECORD (or, from before records, the 16-byte digest).
inline constexpr CHAR16 LoginVerifierVar[] = u"LoginDemoVerifier";
// A new verifier on its way to LoginVerifierVar; there only while a change is being written.
inline constexpr CHAR16 LoginVerifierPendingVar[] = u"LoginDemoVerifierPending";
// The failed-attempt counter, a UINT32.
inline constexpr CHAR16 LoginFailedAttemptsVar[] = u"LoginFailedAttempts";
// One byte, set once a verifier has been kept and never cleared by the login: a machine that
// was enrolled and has lost its verifier is one whose store was tampered with, not a new one.
inline constexpr CHAR16 LoginEnrolledVar[] = u"LoginEnrolled";
// The Name of the TPM's salt key (tpm/tpm_session.h), 34 bytes, pinned at its first use: a
// later key of another Name is not this TPM's, and no session is salted by it.
inline constexpr CHAR16 LoginTpmKeyNameVar[] = u"LoginTpmKeyName";

enum LOGIN_VARIABLE_STATE : UINT32 {
  LoginVariableAbsent,
  LoginVariablePresent,
  LoginVariableUnreadable,
};

// Reads the variable Name, exactly Size bytes, into Data. Only a variable of that size with
// the login's attributes is one the login wrote. Any other of that name (an operating system
// can make one with runtime access while none exists) is deleted and read as absent, so that
// it can neither plant a value nor block the login's own writes.
LOGIN_VARIABLE_STATE ReadLoginVariable(const CHAR16 *Name, void *Data, UINTN Size);

// Writes the variable with the login's attributes.
EFI_STATUS WriteLoginVariable(const CHAR16 *Name, const void *Data, UINTN Size);

// The verifier in force: reads both copies, decides (verifier_record.h) and puts the store
// back in plain order (the pending copy made primary, or a left-over one deleted).
VERIFIER_CHOICE ReadVerifier(VERIFIER_RECORD *Record);

// TRUE when the machine has been enrolled, or when the store cannot say (a lock that cannot
// tell must not offer enrolment).
BOOLEAN WasEnrolled();

// Marks the machine as enrolled. Errors are left for the next boot, which marks it again.
void MarkEnrolled();

// Deletes both copies of the verifier, once the TPM holds it.
void DeleteVerifier();

// Writes Record as the new verifier in the three ordered steps of verifier_record.h. An
// error means the old verifier (or none, at enrolment) is still in force.
EFI_STATUS WriteVerifier(const VERIFIER_RECORD &Record);

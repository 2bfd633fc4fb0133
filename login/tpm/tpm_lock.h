// The login's use of the TPM on this boot: which kind of lock the machine is, the tries, the
// keying at enrolment, change and migration, and the TPM's orderly shutdown.
//
// Where a TPM serves, the verifier is tpm_verifier.h's index and the variable store keeps no
// copy of it; only LoginVerifierInTpm, the index's handle and binding (tpm_verifier.h), which
// confirm no guess. That marker is how a machine whose TPM later answers nothing knows it was
// enrolled there, and fails closed instead of offering enrolment; its binding is how the login
// tells the enrolled index from one defined again in its place. Once the TPM's index is keyed,
// it alone judges the password, whatever the store holds. Without a TPM, or with one that
// fails, the store's verifier (login_variables.h) serves as before.
#pragma once

#include "login/tpm/grant_measure.h"
#include "login/tpm/tpm_verifier.h"

inline constexpr CHAR16 LoginVerifierInTpmVar[] = u"LoginVerifierInTpm";
// The marker's record; earlier versions wrote the UINT32 handle alone.
struct TPM_LOCK_MARKER {
  UINT32 Index;
  UINT8 Binding[TPM_VERIFIER_DATA_SIZE];
};
static_assert(sizeof(TPM_LOCK_MARKER) == 12, "the variable's layout is fixed");

// The login's request, made at the lockout screen of the flash form, that the lock clear the
// TPM during DXE of the next start (one byte; boot-service access only, like every variable
// of the login's).
inline constexpr CHAR16 LoginTpmClearRequestVar[] = u"LoginTpmClearRequest";

enum TPM_LOCK_STATE : UINT32 {
  TpmLockAbsent,   // no TPM, or one that does not answer as it should
  TpmLockUnkeyed,  // the TPM's index is ready and holds no password yet
  TpmLockKeyed,    // the TPM holds the password
};

// Finds the firmware's TPM and the verifier index, once a boot.
TPM_LOCK_STATE OpenTpmLock();

// TRUE when the store says the password was put in the TPM (the marker is there, or cannot
// be read).
BOOLEAN TpmLockMarked();
// Writes the marker with the index's binding, once the TPM is keyed: a cut before it leaves a
// keyed TPM unmarked, which still asks for the password and is marked at the right one; a
// marker beside an index that holds no password (deleted by the owner, cleared) fails closed.
EFI_STATUS MarkTpmLock();

// TRUE when the verifier is the platform's index (the lock in flash defined it).
BOOLEAN TpmLockIsPlatforms();

// Before a password is asked for: the next try's session salt is computed now, while the
// password is typed, so that the try itself costs only the TPM's commands.
void PrepareTpmTry();

// One try against the TPM; Code receives the TPM's response code, for the trace. A grant
// stands only when the index's binding is the one the marker keeps (TpmTryNotOurs
// otherwise); it then marks the store where the marker lacks the binding, rebinds an index
// of the fixed bytes, and deletes the owner's settings copy of earlier versions.
TPM_TRY_RESULT TryTpmLock(const UINT8 *Digest, TPM_RC *Code);

// The lockout screen's way back in the flash form: asks the lock to clear the TPM at the next
// start (see DefinePlatformIndexWhenTpmStarts).
EFI_STATUS RequestTpmClear();

// Keys the TPM's index with New, from Old (null at enrolment and migration, from empty).
TPM_RC KeyTpmLock(const UINT8 *Old, const UINT8 *New);

// After the right password, before anything else starts: the grant's event in GRANT_PCR
// (grant_measure.h), once a boot; a later call measures nothing and gives the first
// call's result.
// Whether or not the lock itself uses the TPM: a TPM whose NV the lock cannot use may still
// measure.
GRANT_MEASURE_RESULT MeasureGrantOnce();

// TPM2_Shutdown(CLEAR) where the TPM was used on this boot, before the login powers the
// machine off or restarts it: an orderly end costs no try at the next power-on (some
// firmware, U-Boot for one, sends none itself). The salt key is flushed first.
void EndTpmUse();

// Flushes this boot's salt key from the TPM, where one was made: before the login hands over
// to the firmware or the next boot option, and at the end of the lock's work in DXE, so that
// no transient object of the login's is left for the operating system. A later session makes
// it again.
void ReleaseTpmKey();

// The lock in flash, from its entry point: as soon as the firmware's TCG2 protocol and its
// variable services are there (now, or when their drivers install them later in DXE), with
// the platform hierarchy's empty authorization, which the firmware gives up at the end of
// DXE:
// - a clear the login asked for (LoginTpmClearRequest) is done, and the request deleted;
// - the platform hierarchy's indices are defined where missing;
// - the settings copy goes back into a store that lost its PlatformDigestSalt, or, where the
//   copy is unwritten and the verifier keyed, the store's settings are written and locked
//   into it (both in a salted session with encryption).
void DefinePlatformIndexWhenTpmStarts();

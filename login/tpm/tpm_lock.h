// The login's use of the TPM on this boot: which kind of lock the machine is, the tries, the
// keying at enrolment, change and migration, and the TPM's orderly shutdown.
//
// Where a TPM serves, the verifier is tpm_verifier.h's index and the variable store keeps no
// copy of it; only LoginVerifierInTpm, the index's handle, which confirms no guess. That
// marker is how a machine whose TPM later answers nothing knows it was enrolled there, and
// fails closed instead of offering enrolment. Without a TPM, or with one that fails, the
// store's verifier (login_variables.h) serves as before.
#pragma once

#include "login/tpm/tpm_verifier.h"

inline constexpr CHAR16 LoginVerifierInTpmVar[] = u"LoginVerifierInTpm";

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
// Writes the marker, once the TPM is keyed: a cut before it leaves a keyed TPM unmarked, which
// still asks for the password and is marked at the right one; a marker beside an index that
// holds no password (deleted by the owner, cleared) fails closed.
EFI_STATUS MarkTpmLock();

// Before the first digest of the boot: where the store has no digest settings (a cleared
// store) and the TPM keeps a copy, the copy goes back into the store, so that the services
// derive the digest the TPM holds. Called by OpenTpmLock.
void RestoreDigestSettings();
// After the TPM was keyed or granted a try: the store's digest settings are copied into the
// TPM, once.
void KeepDigestSettings();

// One try against the TPM; Code receives the TPM's response code, for the trace.
TPM_TRY_RESULT TryTpmLock(const UINT8 *Digest, TPM_RC *Code);

// Keys the TPM's index with New, from Old (null at enrolment and migration, from empty).
TPM_RC KeyTpmLock(const UINT8 *Old, const UINT8 *New);

// TPM2_Shutdown(CLEAR) where the TPM was used on this boot, before the login powers the
// machine off or restarts it: an orderly end costs no try at the next power-on (some
// firmware, U-Boot for one, sends none itself).
void EndTpmUse();

// The lock in flash, from its entry point: as soon as the firmware's TCG2 protocol is there
// (now, or when its driver installs it later in DXE), defines the platform hierarchy's
// verifier index if it is missing. The firmware gives up the platform hierarchy at the end of
// DXE, so this is the only time the index can be made.
void DefinePlatformIndexWhenTpmStarts();

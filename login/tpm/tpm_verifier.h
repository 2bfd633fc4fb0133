// The verifier held by the TPM: an NV index whose authValue is the password's digest. A try is
// a read of the index through an HMAC session, which the TPM judges and, being a
// dictionary-attack protected index, counts when it fails; the digest never crosses the bus.
// Every command that carries or proves the digest, and every read or write of the settings'
// copy, runs in a salted session with parameter encryption (tpm/tpm_session.h), so that a
// recording of the bus holds neither the digest, nor the settings, nor an HMAC that checks a
// guess.
//
// The index is defined with an empty authValue and a policy that lets only who knows the
// present authValue set a new one (TPM2_PolicyCommandCode(NV_ChangeAuth) then
// TPM2_PolicyAuthValue): enrolment keys it from empty, a change from the old digest. Once
// keyed, the lock writes its 8 bytes, so the TPM marks it written; an index keyed but not yet
// written (a power cut between the two) is told from an unkeyed one by a read with the empty
// authValue, which succeeds (as "not written") only on the unkeyed one.
//
// The 8 bytes are the index's binding: random, written behind the password, and kept by the
// login's store too (tpm_lock.h). Whoever deletes the index and defines one of the same handle,
// attributes and policy under a password of their own gets an index that grants their
// password, but whose binding, read at every grant, is not the one the store keeps. Indices
// written before bindings hold fixed bytes (TpmBindingIsFixed), rewritten after a grant.
//
// Two places for it:
// - TPM_VERIFIER_PLATFORM_INDEX, created by the platform hierarchy. The lock in flash defines
//   it during DXE, while the firmware still holds that hierarchy with its empty
//   authorization: from then on only the platform can delete it, a TPM2_Clear (the owner's,
//   the lockout's or the setup page's) leaves it, and neither the owner nor the OS can
//   delete or rekey it.
// - TPM_VERIFIER_OWNER_INDEX, created by the owner hierarchy under its empty authorization,
//   where nothing of the platform defined the first (the boot-option form, or a firmware
//   without the lock). Whoever holds the owner authorization (root, while it is empty) can
//   delete it; a TPM2_Clear deletes it.
// The platform index, where there is one, is the verifier.
//
// Beside the platform's index, a copy of the digest settings (the machine's salt and iteration
// count), written once after enrolment and write-locked: a store cleared of them would
// otherwise make new ones, and the password would no longer give the digest the TPM holds.
// The salt is no secret to the firmware, but whoever reads it can form digests and try them
// against the index from the operating system: only the platform hierarchy reads and writes
// the copy (PPREAD, PPWRITE), so only the lock in flash, during DXE, sees it. The owner's
// hierarchy has no such place (it is the operating system's once DXE is over): the disk form
// keeps no copy, and one made by earlier versions (TPM_SETTINGS_OWNER_INDEX) is deleted.
#pragma once

#include "tpm/tpm_commands.h"
#include "tpm/tpm_session.h"

#define TPM_VERIFIER_PLATFORM_INDEX 0x01400100U
#define TPM_VERIFIER_OWNER_INDEX 0x01800100U
#define TPM_VERIFIER_DATA_SIZE 8
#define TPM_VERIFIER_ATTRIBUTES (TPMA_NV_AUTHREAD | TPMA_NV_AUTHWRITE)
#define TPM_SETTINGS_PLATFORM_INDEX 0x01400101U
#define TPM_SETTINGS_OWNER_INDEX 0x01800101U
#define TPM_SETTINGS_SIZE 28
#define TPM_SETTINGS_ATTRIBUTES \
  (TPMA_NV_PPREAD | TPMA_NV_PPWRITE | TPMA_NV_NO_DA | TPMA_NV_WRITEDEFINE | TPMA_NV_PLATFORMCREATE)
// The copy as earlier versions defined it, readable by anyone (with PLATFORMCREATE for the
// platform's).
#define TPM_SETTINGS_OLD_ATTRIBUTES \
  (TPMA_NV_AUTHREAD | TPMA_NV_AUTHWRITE | TPMA_NV_NO_DA | TPMA_NV_WRITEDEFINE)

// 32 fresh bytes for a session's nonce.
typedef void (*TPM_NONCE_SOURCE)(const TPM_TRANSPORT &Transport, UINT8 *Nonce);

// The salt key of this boot, created on first need and checked against the pinned Name; null
// when there is none or it is not the pinned one, and then no session starts: the command
// fails closed (TPM_RC_NO_RESPONSE, a try TpmTryFailed).
typedef const TPM_SALT_KEY *(*TPM_SALT_KEY_SOURCE)(const TPM_TRANSPORT &Transport);

// Told each step of keying as it is done ("tpm-keyed", "tpm-written"): the login's power-cut
// points. May be null.
typedef void (*TPM_PROGRESS)(const char *Step);

struct TPM_VERIFIER {
  TPM_TRANSPORT Transport;
  TPM_NONCE_SOURCE Nonce;
  TPM_SALT_KEY_SOURCE SaltKey;
  TPM_PROGRESS Progress;
  TPM_SALT_PREPARED *Prepared;  // the next session's salt, made ahead; may be null
  UINT32 Index;                 // the index in use
  TPM_NV_PUBLIC Public;
  UINT8 Name[TPM_NAME_SIZE];
  // The binding: before keying, the one to write (the caller's fresh random bytes); after a
  // grant, the one the index holds.
  UINT8 Binding[TPM_VERIFIER_DATA_SIZE];
};

enum TPM_VERIFIER_STATE : UINT32 {
  TpmVerifierUnkeyed,  // the index is there with an empty authValue: enrolment keys it
  TpmVerifierKeyed,    // the index holds a password
  TpmVerifierFailed,   // no index could be had, or the TPM does not answer as a TPM should
};

// Defines the platform hierarchy's indices where they are missing: the lock in flash, during
// DXE. A settings copy of the old attributes is read, deleted and defined anew, its contents
// written back.
TPM_RC TpmDefinePlatformVerifier(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                                 TPM_SALT_KEY_SOURCE SaltKey);

// Finds the verifier index (the platform's, else the owner's, which is defined if missing) and
// says whether it is keyed. An index of the right handle with other attributes or another
// policy is none of the lock's: Failed.
TPM_VERIFIER_STATE TpmOpenVerifier(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                                   TPM_SALT_KEY_SOURCE SaltKey, TPM_VERIFIER *Verifier);

// Makes the next session's salt ahead (TpmPrepareSalt) into Verifier.Prepared, where there
// is one: the next command that needs a session starts it without the point multiplications.
void TpmPrepareSession(const TPM_VERIFIER &Verifier);

enum TPM_TRY_RESULT : UINT32 {
  TpmTryGranted,
  TpmTryDenied,     // TPM_RC_AUTH_FAIL: the TPM counted a failure
  TpmTryLockedOut,  // TPM_RC_LOCKOUT: the TPM takes no try until its lockout ends
  TpmTryFailed,     // no answer, one whose HMAC does not check out, or no pinned salt key
  TpmTryNotOurs,    // granted by an index whose binding is not the enrolled one's (tpm_lock.h)
};

// One try of Digest against the index. A granted try on an index not yet written writes it
// with Verifier->Binding; a granted try leaves the index's binding in Verifier->Binding.
TPM_TRY_RESULT TpmTryVerifier(TPM_VERIFIER *Verifier, const UINT8 *Digest, UINTN Length,
                              TPM_RC *Code);

// Sets the index's authValue to New, from Old (null: from empty, at enrolment), then writes it
// with Verifier->Binding if it is not yet written. TPM_RC_SUCCESS only when both steps are
// done.
TPM_RC TpmKeyVerifier(TPM_VERIFIER *Verifier, const UINT8 *Old, UINTN OldLength, const UINT8 *New,
                      UINTN NewLength);

// Writes Binding into the index, behind Auth (the digest just granted); Verifier->Binding
// becomes it.
TPM_RC TpmBindVerifier(TPM_VERIFIER *Verifier, const UINT8 *Auth, UINTN Length,
                       const UINT8 *Binding);

// TRUE for the fixed bytes that indices written before bindings hold.
BOOLEAN TpmBindingIsFixed(const UINT8 *Binding);

enum TPM_BINDING_VERDICT : UINT32 {
  TpmBindingMatches,  // the store's binding is the index's
  TpmBindingAdopted,  // the store keeps none: the index's is taken
  TpmBindingForeign,  // they differ: the index is not the enrolled one
};

// Judges the binding Read from the index against Kept, the store's (null: none kept); the
// comparison takes the same time whatever the bytes.
TPM_BINDING_VERDICT TpmJudgeBinding(const UINT8 *Kept, const UINT8 *Read);

// The platform's copy of the digest settings, under the platform's authorization (DXE only),
// read and written in a salted session with encryption (Nonce and SaltKey as for the index):
// TPM_RC_SUCCESS with Settings when it is written; TPM_RC_NV_UNINITIALIZED, or the code of a
// missing handle, when there is none.
TPM_RC TpmReadSettings(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                       TPM_SALT_KEY_SOURCE SaltKey, UINT8 *Settings);

// Writes and locks the platform's copy where none is written yet; a copy already written is
// kept as it is.
TPM_RC TpmKeepSettings(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                       TPM_SALT_KEY_SOURCE SaltKey, const UINT8 *Settings);

// Deletes the owner's settings copy of earlier versions (the owner's empty authorization),
// where one with their attributes is there; TPM_RC_SUCCESS when none is left.
TPM_RC TpmDropOwnerSettings(const TPM_TRANSPORT &Transport);

// One function per TPM 2.0 command the client sends, marshalled by hand (tpm_wire.h), each
// authorized by nothing or by a password session. What carries or proves a secret authValue
// goes through tpm_session.h instead, salted and encrypted.
#pragma once

#include "tpm/tpm_types.h"

// The Name of an NV index: nameAlg, then SHA-256 of its marshalled public area (34 bytes).
void TpmNvName(const TPM_NV_PUBLIC &Public, UINT8 *Name);

// The policy digest of the sessions that may change an index's authValue: TPM2_PolicyCommandCode
// (NV_ChangeAuth), then TPM2_PolicyAuthValue, so that only who knows the present authValue
// sets a new one.
void TpmChangeAuthPolicy(UINT8 *Digest);

// Each returns the TPM's response code (TPM_RC_NO_RESPONSE when none came). A TPM that asks
// for the command again (TPM_RC_RETRY, as every TPM does for the first use of its
// dictionary-attack logic after each power-on; YIELDED, TESTING) gets it again, a few times.
TPM_RC TpmShutdownClear(const TPM_TRANSPORT &Transport);
TPM_RC TpmGetRandom(const TPM_TRANSPORT &Transport, UINT8 *Bytes, UINT16 Length);
TPM_RC TpmNvReadPublic(const TPM_TRANSPORT &Transport, UINT32 Index, TPM_NV_PUBLIC *Public,
                       UINT8 *Name);
// Defines an index with an empty authValue under Hierarchy (TPM_RH_PLATFORM or TPM_RH_OWNER),
// authorized by the hierarchy's empty password.
TPM_RC TpmNvDefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy,
                        const TPM_NV_PUBLIC &Public);
TPM_RC TpmNvUndefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy, UINT32 Index);
// Reads the index with a password session: the authValue crosses the bus in the clear, so only
// an empty one is ever sent this way (the check whether an index is keyed yet). Data (may be
// null) receives Size bytes.
TPM_RC TpmNvReadWithPassword(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size,
                             const UINT8 *Password, UINT16 PasswordLength, UINT8 *Data = nullptr);
// Writes and write-locks an index under the empty authorization of AuthHandle: the index
// itself (an empty authValue; the host tests' attacker, nothing of the login's) or
// TPM_RH_PLATFORM (indices that only the platform writes, while the firmware still holds it,
// in DXE). The data crosses the bus in the clear: what carries a secret goes through
// TpmNvWriteEncrypted (tpm_session.h) with TpmAuthorizeByHierarchy.
TPM_RC TpmNvWriteWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 AuthHandle, UINT32 Index,
                                   const UINT8 *Data, UINT16 Size);
TPM_RC TpmNvWriteLockWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 AuthHandle,
                                       UINT32 Index);
// TPM2_ClearControl(TPM_RH_PLATFORM, NO), then TPM2_Clear(TPM_RH_PLATFORM), under the
// platform's empty authorization: the owner's objects, the dictionary-attack counter and
// parameters and the lockout authorization go back to their defaults; the platform's indices
// stay.
TPM_RC TpmClearAsPlatform(const TPM_TRANSPORT &Transport);
TPM_RC TpmFlushContext(const TPM_TRANSPORT &Transport, UINT32 Handle);
TPM_RC TpmPolicyCommandCode(const TPM_TRANSPORT &Transport, UINT32 Session, UINT32 CommandCode);
TPM_RC TpmPolicyAuthValue(const TPM_TRANSPORT &Transport, UINT32 Session);

// TPM2_StartAuthSession with SHA-256, its salt (EncryptedSalt, may be empty) encrypted to
// TpmKey (TPM_RH_NULL: none), bound to nothing; Xor asks for parameter encryption by XOR with
// SHA-256. Handle and NonceTpm (32 bytes) receive the session.
TPM_RC TpmStartAuthSession(const TPM_TRANSPORT &Transport, UINT32 TpmKey,
                           const UINT8 *EncryptedSalt, UINT16 SaltLength, UINT8 SessionType,
                           BOOLEAN Xor, const UINT8 *NonceCaller, UINT32 *Handle, UINT8 *NonceTpm);

// TPM2_CreatePrimary under Hierarchy with its empty authorization, an empty sensitive area and
// the public area Template (a marshalled TPMT_PUBLIC). Handle receives the object, Public (at
// most Capacity bytes) the marshalled TPMT_PUBLIC the TPM made and PublicLength its length.
TPM_RC TpmCreatePrimary(const TPM_TRANSPORT &Transport, UINT32 Hierarchy, const UINT8 *Template,
                        UINT16 TemplateLength, UINT32 *Handle, UINT8 *Public, UINT16 Capacity,
                        UINT16 *PublicLength);

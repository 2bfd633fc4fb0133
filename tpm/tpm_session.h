// Salted authorization sessions with parameter encryption, on top of tpm_commands.h.
//
// The salt key is an ECC NIST P-256 primary key of the endorsement hierarchy, made from a fixed
// template: the TPM derives it from its endorsement seed, which a TPM2_Clear leaves alone, so
// its Name stays the same for the life of the TPM. Each session has an ephemeral key pair of
// fresh bytes; its public point goes to the TPM as the encrypted salt, and both sides derive
// the salt from the ECDH shared value (KDFe, "SECRET"); the session key is KDFa(salt, "ATH",
// nonceTPM, nonceCaller), and every HMAC and parameter mask is keyed by it with the authValue
// after it. (ECC rather than RSA-2048: an RSA-2048 salt makes StartAuthSession 317 bytes, and
// U-Boot's TCG2 protocol refuses any command over 256 bytes without sending it.)
// Someone who records the bus therefore sees no authValue and no secret parameter, and cannot
// check a guess of the authValue against a recorded HMAC without the salt, which only the TPM
// holding the key's private part recovers.
//
// That holds only if the key is the TPM's: a device that answered in its place could hand out
// a key of its own and read every salt. So the key's Name is computed here from the public
// area the TPM returned (never the Name it reported) and compared with a pinned one.
#pragma once

#include "tpm/tpm_ecc.h"
#include "tpm/tpm_types.h"

struct TPM_SALT_KEY {
  UINT32 Handle;  // a transient object, flushed before the firmware hands over
  UINT8 Name[TPM_NAME_SIZE];
  TPM_ECC_POINT Public;
};

// Creates the salt key (TPM2_CreatePrimary in the endorsement hierarchy under its empty
// authorization). With Pinned (34 bytes) a key whose Name differs is flushed and refused:
// TPM_RC_NO_RESPONSE, as from a TPM that did not answer.
TPM_RC TpmCreateSaltKey(const TPM_TRANSPORT &Transport, const UINT8 *Pinned, TPM_SALT_KEY *Key);

// An authorization session: its handle, both nonces (the TPM's renewed by every response) and
// its session key.
struct TPM_SESSION {
  UINT32 Handle;
  UINT8 NonceCaller[TPM_SHA256_SIZE];
  UINT8 NonceTpm[TPM_SHA256_SIZE];
  UINT8 SessionKey[TPM_SHA256_SIZE];
};

// Starts a salted session of SessionType (TPM_SE_HMAC, TPM_SE_POLICY) with parameter
// encryption by XOR: the caller's nonce and the ephemeral key come from Fresh (32
// unforeseeable bytes).
TPM_RC TpmStartSaltedSession(const TPM_TRANSPORT &Transport, const TPM_SALT_KEY &Key,
                             UINT8 SessionType, const UINT8 *Fresh, TPM_SESSION *Session);

// The client's half of a salted session, computed ahead: the two point multiplications of the
// ephemeral key are most of a session's cost on a slow processor, and can be done before the
// command is wanted (while a password is typed). Used once, then wiped.
struct TPM_SALT_PREPARED {
  BOOLEAN Ready;
  UINT32 KeyHandle;  // the salt key it was made for
  UINT8 NonceCaller[TPM_SHA256_SIZE];
  UINT8 Salt[TPM_SHA256_SIZE];
  TPM_ECC_POINT Ephemeral;
};

// Prepares a session's salt from Fresh; FALSE (and Prepared not ready) when the key's point
// gives none.
BOOLEAN TpmPrepareSalt(const TPM_SALT_KEY &Key, const UINT8 *Fresh, TPM_SALT_PREPARED *Prepared);

// Starts a session with Prepared (wiped, ready or not, once used).
TPM_RC TpmStartPreparedSession(const TPM_TRANSPORT &Transport, const TPM_SALT_KEY &Key,
                               UINT8 SessionType, TPM_SALT_PREPARED *Prepared,
                               TPM_SESSION *Session);

// The session's HMAC of a command or response, keyed by its session key and AuthValue (without
// its trailing zeros). ParameterHash is cpHash or rpHash; a command's HMAC takes the caller's
// nonce first, a response's the TPM's.
void TpmSessionHmac(const TPM_SESSION &Session, const UINT8 *AuthValue, UINTN AuthLength,
                    const UINT8 *ParameterHash, BOOLEAN Response, UINT8 Attributes, UINT8 *Mac);

// cpHash: SHA-256 of the command code, the Names of its handles and its parameters (as sent,
// encrypted).
void TpmCommandHash(UINT32 CommandCode, const UINT8 *Names, UINTN NamesLength,
                    const UINT8 *Parameters, UINTN ParametersLength, UINT8 *Hash);
// rpHash: SHA-256 of the response code (zero), the command code and the response parameters
// (as received, encrypted).
void TpmResponseHash(UINT32 CommandCode, const UINT8 *Parameters, UINTN ParametersLength,
                     UINT8 *Hash);

// Who authorizes an NV command: the index itself (its Name, its authValue) or a hierarchy
// (TPM_RH_PLATFORM during DXE, TPM_RH_OWNER), whose Name is its handle.
struct TPM_AUTHORIZATION {
  UINT32 Handle;
  UINT8 Name[TPM_NAME_SIZE];
  UINT32 NameLength;
  const UINT8 *AuthValue;
  UINTN AuthLength;
};

TPM_AUTHORIZATION TpmAuthorizeByIndex(UINT32 Index, const UINT8 *Name, const UINT8 *AuthValue,
                                      UINTN AuthLength);
TPM_AUTHORIZATION TpmAuthorizeByHierarchy(UINT32 Hierarchy, const UINT8 *AuthValue,
                                          UINTN AuthLength);

// NV_Read, NV_Write and NV_ChangeAuth through a salted Session. The read's data comes back
// encrypted, the write's data and the new authValue go encrypted. A success counts only when
// the response HMAC checks out (else TPM_RC_NO_RESPONSE: the response did not come from a TPM
// that knows the authValue and the salt). The session ends with a successful command; after a
// failure the caller flushes it.
TPM_RC TpmNvReadEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session,
                          const TPM_AUTHORIZATION &By, UINT32 Index, const UINT8 *IndexName,
                          UINT16 Size, UINT8 *Data);
TPM_RC TpmNvWriteEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session,
                           const TPM_AUTHORIZATION &By, UINT32 Index, const UINT8 *IndexName,
                           const UINT8 *Data, UINT16 Size);
// In a policy session that ran TPM2_PolicyCommandCode(NV_ChangeAuth) and TPM2_PolicyAuthValue.
// The command is keyed by the old authValue, its response by the new one.
TPM_RC TpmNvChangeAuthEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                                const UINT8 *Name, const UINT8 *OldAuth, UINTN OldLength,
                                const UINT8 *NewAuth, UINTN NewLength);

// The TPM 2.0 commands the login sends, marshalled by hand in the TPM's big-endian wire form,
// and the HMAC of an unbound, unsalted authorization session that keeps an index's
// authValue off the bus. Nothing here knows the firmware: a TPM_TRANSPORT carries the bytes,
// the firmware's TCG2 protocol in the images (tcg2_transport.h), a socket in the host tests.
#pragma once

#include "platform/efi_base.h"

typedef UINT32 TPM_RC;

#define TPM_RC_SUCCESS 0x000U
#define TPM_RC_INITIALIZE 0x100U
#define TPM_RC_FAILURE 0x101U
#define TPM_RC_NV_UNINITIALIZED 0x14AU
#define TPM_RC_NV_DEFINED 0x14CU
#define TPM_RC_LOCKOUT 0x921U
#define TPM_RC_RETRY 0x922U
#define TPM_RC_YIELDED 0x908U
#define TPM_RC_TESTING 0x90AU
// An authorization that failed on a DA-protected entity, counted by the TPM; and its form for
// entities without DA protection, which the TPM does not count.
#define TPM_RC_AUTH_FAIL 0x08EU
#define TPM_RC_BAD_AUTH 0x0A2U
// A handle that names nothing (here: no such index), as the TPM reports it for handle 1.
#define TPM_RC_HANDLE 0x08BU
// The login's own code for "no response at all": the transport failed, or the response was
// not a TPM response. No TPM returns it (format-zero codes stop at 0x7FF).
#define TPM_RC_NO_RESPONSE 0xFFFFFFFFU

// The error code of a response with its handle, session or parameter number removed: the
// codes above compare against this. Format-one codes (bit 7) carry the number in bits 8-11.
inline TPM_RC TpmBaseCode(TPM_RC Code) {
  return (Code & 0x080U) != 0 ? (Code & 0x0BFU) : Code;
}

#define TPM_CC_NV_UNDEFINE_SPACE 0x122U
#define TPM_CC_CLEAR 0x126U
#define TPM_CC_CLEAR_CONTROL 0x127U
#define TPM_CC_NV_DEFINE_SPACE 0x12AU
#define TPM_CC_NV_WRITE 0x137U
#define TPM_CC_NV_WRITE_LOCK 0x138U
#define TPM_CC_NV_CHANGE_AUTH 0x13BU
#define TPM_CC_SHUTDOWN 0x145U
#define TPM_CC_NV_READ 0x14EU
#define TPM_CC_FLUSH_CONTEXT 0x165U
#define TPM_CC_NV_READ_PUBLIC 0x169U
#define TPM_CC_POLICY_AUTH_VALUE 0x16BU
#define TPM_CC_POLICY_COMMAND_CODE 0x16CU
#define TPM_CC_START_AUTH_SESSION 0x176U
#define TPM_CC_GET_CAPABILITY 0x17AU
#define TPM_CC_GET_RANDOM 0x17BU

#define TPM_RH_OWNER 0x40000001U
#define TPM_RH_NULL 0x40000007U
#define TPM_RS_PW 0x40000009U
#define TPM_RH_PLATFORM 0x4000000CU

#define TPMA_NV_PPWRITE 0x00000001U
#define TPMA_NV_AUTHWRITE 0x00000004U
#define TPMA_NV_WRITEDEFINE 0x00002000U
#define TPMA_NV_WRITELOCKED 0x00000800U
#define TPMA_NV_PPREAD 0x00010000U
#define TPMA_NV_AUTHREAD 0x00040000U
#define TPMA_NV_NO_DA 0x02000000U
#define TPMA_NV_WRITTEN 0x20000000U
#define TPMA_NV_PLATFORMCREATE 0x40000000U

#define TPM_SE_HMAC 0x00U
#define TPM_SE_POLICY 0x01U

#define TPM_SHA256_SIZE 32
#define TPM_NAME_SIZE 34  // nameAlg and a SHA-256 digest
// Command and response buffers: the largest of the login's commands is NV_DefineSpace with a
// policy, well under 200 bytes; every TPM takes at least 1024.
#define TPM_BUFFER_SIZE 512

// Sends Command and receives at most ResponseCapacity bytes of the response; FALSE when no
// response came at all. A response whose code is not zero is still a response.
struct TPM_TRANSPORT {
  BOOLEAN(*Exchange)
  (void *Context, const UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
   UINT32 ResponseCapacity, UINT32 *ResponseSize);
  void *Context;
};

// The public area of an NV index, as NV_ReadPublic reports it and NV_DefineSpace takes it.
struct TPM_NV_PUBLIC {
  UINT32 Index;
  UINT16 NameAlg;
  UINT32 Attributes;
  UINT16 PolicySize;
  UINT8 Policy[TPM_SHA256_SIZE];
  UINT16 DataSize;
};

// An authorization session started by the login: its handle and both nonces, the TPM's one
// renewed by every response.
struct TPM_SESSION {
  UINT32 Handle;
  UINT8 NonceCaller[TPM_SHA256_SIZE];
  UINT8 NonceTpm[TPM_SHA256_SIZE];
};

// --- what the host tests check against known values ---------------------------------------
// HMAC-SHA256 (RFC 2104) over the concatenation of up to three parts (null ones skipped).
void HmacSha256(const UINT8 *Key, UINTN KeyLength, const UINT8 *Part1, UINTN Length1,
                const UINT8 *Part2, UINTN Length2, const UINT8 *Part3, UINTN Length3, UINT8 *Mac);

// The Name of an NV index: nameAlg, then SHA-256 of its marshalled public area (34 bytes).
void TpmNvName(const TPM_NV_PUBLIC &Public, UINT8 *Name);

// The policy digest of the sessions that may change an index's authValue: TPM2_PolicyCommandCode
// (NV_ChangeAuth), then TPM2_PolicyAuthValue, so that only who knows the present authValue
// sets a new one.
void TpmChangeAuthPolicy(UINT8 *Digest);

// The HMAC of a command or response in Session, keyed by AuthValue (the session is unbound
// and unsalted: its session key is empty). ParameterHash is cpHash or rpHash; a command's
// HMAC takes the caller's nonce first, a response's the TPM's.
void TpmSessionHmac(const TPM_SESSION &Session, const UINT8 *AuthValue, UINTN AuthLength,
                    const UINT8 *ParameterHash, BOOLEAN Response, UINT8 Attributes, UINT8 *Mac);

// cpHash: SHA-256 of the command code, the Names of its handles and its parameters.
void TpmCommandHash(UINT32 CommandCode, const UINT8 *Names, UINTN NamesLength,
                    const UINT8 *Parameters, UINTN ParametersLength, UINT8 *Hash);
// rpHash: SHA-256 of the response code (zero), the command code and the response parameters.
void TpmResponseHash(UINT32 CommandCode, const UINT8 *Parameters, UINTN ParametersLength,
                     UINT8 *Hash);

// --- commands -----------------------------------------------------------------------------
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
// an empty one is ever sent this way (the check whether an index is keyed yet, and indices
// whose contents are no secret). Data (may be null) receives Size bytes.
TPM_RC TpmNvReadWithPassword(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size,
                             const UINT8 *Password, UINT16 PasswordLength, UINT8 *Data = nullptr);
// Writes and write-locks an index whose authValue is empty.
TPM_RC TpmNvWriteWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 Index, const UINT8 *Data,
                                   UINT16 Size);
TPM_RC TpmNvWriteLockWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 Index);
// The same three under the platform hierarchy's empty authorization (authHandle
// TPM_RH_PLATFORM): indices that only the platform reads and writes, while the firmware still
// holds it (DXE).
TPM_RC TpmNvReadAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size, UINT8 *Data);
TPM_RC TpmNvWriteAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index, const UINT8 *Data,
                            UINT16 Size);
TPM_RC TpmNvWriteLockAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index);
// TPM2_ClearControl(TPM_RH_PLATFORM, NO), then TPM2_Clear(TPM_RH_PLATFORM), under the
// platform's empty authorization: the owner's objects, the dictionary-attack counter and
// parameters and the lockout authorization go back to their defaults; the platform's indices
// stay.
TPM_RC TpmClearAsPlatform(const TPM_TRANSPORT &Transport);
TPM_RC TpmStartSession(const TPM_TRANSPORT &Transport, UINT8 SessionType, const UINT8 *NonceCaller,
                       TPM_SESSION *Session);
TPM_RC TpmFlushContext(const TPM_TRANSPORT &Transport, UINT32 Handle);
TPM_RC TpmPolicyCommandCode(const TPM_TRANSPORT &Transport, UINT32 Session, UINT32 CommandCode);
TPM_RC TpmPolicyAuthValue(const TPM_TRANSPORT &Transport, UINT32 Session);

// NV_Read, NV_Write and NV_ChangeAuth through Session, keyed by AuthValue: the command HMAC is
// computed, and a success counts only when the response HMAC checks out (else
// TPM_RC_NO_RESPONSE: the response did not come from a TPM that knows the authValue). The
// session ends with a successful command; after a failure the caller flushes it.
TPM_RC TpmNvReadInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                          const UINT8 *Name, const UINT8 *AuthValue, UINTN AuthLength, UINT16 Size,
                          UINT8 *Data);
TPM_RC TpmNvWriteInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                           const UINT8 *Name, const UINT8 *AuthValue, UINTN AuthLength,
                           const UINT8 *Data, UINT16 Size);
// The response of NV_ChangeAuth is keyed by the new authValue.
TPM_RC TpmNvChangeAuthInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                                const UINT8 *Name, const UINT8 *OldAuth, UINTN OldLength,
                                const UINT8 *NewAuth, UINTN NewLength);

// The TPM 2.0 types, codes and constants the client uses, and the transport it sends over.
// Nothing here knows the firmware: a TPM_TRANSPORT carries the bytes, the firmware's TCG2
// protocol in the images (tcg2_transport.h), a socket in the host tests.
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
// The client's own code for "no response at all": the transport failed, the response was not
// a TPM response, its HMAC did not check out, or the salt key is not the pinned one. No TPM
// returns it (format-zero codes stop at 0x7FF).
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
#define TPM_CC_CREATE_PRIMARY 0x131U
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
#define TPM_RH_ENDORSEMENT 0x4000000BU
#define TPM_RH_PLATFORM 0x4000000CU

#define TPM_ALG_SHA256 0x000BU
#define TPM_ALG_AES 0x0006U
#define TPM_ALG_XOR 0x000AU
#define TPM_ALG_NULL 0x0010U
#define TPM_ALG_ECC 0x0023U
#define TPM_ALG_CFB 0x0043U
#define TPM_ECC_NIST_P256 0x0003U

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

// A session's attributes: the first command parameter arrives encrypted (decrypt), the first
// response parameter leaves encrypted (encrypt).
#define TPMA_SESSION_CONTINUE 0x01U
#define TPMA_SESSION_DECRYPT 0x20U
#define TPMA_SESSION_ENCRYPT 0x40U

#define TPM_SHA256_SIZE 32
#define TPM_NAME_SIZE 34  // nameAlg and a SHA-256 digest
// Command and response buffers: the largest is CreatePrimary's response (the salt key's public
// area, its creation data and ticket), about 300 bytes; every TPM takes at least 1024. The
// commands stay within 256 bytes, the most U-Boot's TCG2 protocol sends.
#define TPM_BUFFER_SIZE 1024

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

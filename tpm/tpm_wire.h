// The TPM's wire form: big-endian integers and TPM2B's (a 16-bit size, then the bytes), into
// and out of buffers that cannot be overrun, and the exchange of one command for its response
// (again while the TPM asks for it again).
#pragma once

#include "tpm/tpm_types.h"

#define TPM_ST_NO_SESSIONS 0x8001U
#define TPM_ST_SESSIONS 0x8002U
#define TPM_HEADER_SIZE 10U

// A write past the end marks the bytes spoilt instead, and a spoilt command is never sent.
struct WIRE_OUT {
  UINT8 *Data;
  UINT32 Capacity;
  UINT32 Length;
  BOOLEAN Spoilt;
};

void PutBytes(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length);
void Put8(WIRE_OUT *Out, UINT8 Value);
void Put16(WIRE_OUT *Out, UINT16 Value);
void Put32(WIRE_OUT *Out, UINT32 Value);
void PutSized(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length);
void Patch16(WIRE_OUT *Out, UINT32 At, UINT16 Value);
void Patch32(WIRE_OUT *Out, UINT32 At, UINT32 Value);

// A read past the end marks the bytes broken and yields zeros (or null).
struct WIRE_IN {
  const UINT8 *Data;
  UINT32 Length;
  UINT32 Offset;
  BOOLEAN Broken;
};

const UINT8 *TakeBytes(WIRE_IN *In, UINTN Length);
UINT8 Take8(WIRE_IN *In);
UINT16 Take16(WIRE_IN *In);
UINT32 Take32(WIRE_IN *In);
// A TPM2B of at most Capacity bytes into Bytes (may be null); its length, or 0 and broken
// when longer.
UINT16 TakeSized(WIRE_IN *In, UINT8 *Bytes, UINTN Capacity);

struct TPM_COMMAND {
  UINT8 Bytes[TPM_BUFFER_SIZE];
  WIRE_OUT Out;
};

struct TPM_RESPONSE {
  UINT8 Bytes[TPM_BUFFER_SIZE];
  UINT32 Length;
};

// The header, its size patched in by TpmExecute.
void BeginCommand(TPM_COMMAND *Command, UINT16 Tag, UINT32 CommandCode);

// The authorization area of one session; Hmac is the password for a password session.
void PutAuthorization(TPM_COMMAND *Command, UINT32 SessionHandle, const UINT8 *Nonce,
                      UINTN NonceLength, UINT8 Attributes, const UINT8 *Hmac, UINTN HmacLength);

// Sends the command, again while the TPM answers RETRY, YIELDED or TESTING (a few times);
// the response code.
TPM_RC TpmExecute(const TPM_TRANSPORT &Transport, TPM_COMMAND *Command, TPM_RESPONSE *Response);

// The response's parameters: after its Handles handles and, with sessions, the parameter
// size; ParametersLength receives their length.
WIRE_IN ResponseParameters(const TPM_RESPONSE &Response, UINT32 Handles, UINT32 *ParametersLength);

// The first handle of a response (StartAuthSession's session, CreatePrimary's object).
UINT32 ResponseHandle(const TPM_RESPONSE &Response);

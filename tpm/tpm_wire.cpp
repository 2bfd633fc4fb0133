#include "tpm/tpm_wire.h"

#include "platform/memory.h"

namespace {

// A TPM asks again at most a few times in a row; one that never stops asking has failed.
constexpr UINT32 RETRY_LIMIT = 8;

}  // namespace

void PutBytes(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length) {
  if (Length > Out->Capacity - Out->Length) {
    Out->Spoilt = TRUE;
    return;
  }
  if (Length > 0) {
    CopyMem(Out->Data + Out->Length, Bytes, Length);
  }
  Out->Length += static_cast<UINT32>(Length);
}

void Put8(WIRE_OUT *Out, UINT8 Value) {
  PutBytes(Out, &Value, 1);
}

void Put16(WIRE_OUT *Out, UINT16 Value) {
  const UINT8 Bytes[] = {static_cast<UINT8>(Value >> 8), static_cast<UINT8>(Value)};
  PutBytes(Out, Bytes, sizeof Bytes);
}

void Put32(WIRE_OUT *Out, UINT32 Value) {
  const UINT8 Bytes[] = {static_cast<UINT8>(Value >> 24), static_cast<UINT8>(Value >> 16),
                         static_cast<UINT8>(Value >> 8), static_cast<UINT8>(Value)};
  PutBytes(Out, Bytes, sizeof Bytes);
}

void PutSized(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length) {
  if (Length > 0xFFFF) {
    Out->Spoilt = TRUE;
    return;
  }
  Put16(Out, static_cast<UINT16>(Length));
  PutBytes(Out, Bytes, Length);
}

void Patch16(WIRE_OUT *Out, UINT32 At, UINT16 Value) {
  if (Out->Spoilt || At + 2 > Out->Length) {
    return;
  }
  Out->Data[At] = static_cast<UINT8>(Value >> 8);
  Out->Data[At + 1] = static_cast<UINT8>(Value);
}

void Patch32(WIRE_OUT *Out, UINT32 At, UINT32 Value) {
  if (Out->Spoilt || At + 4 > Out->Length) {
    return;
  }
  Out->Data[At] = static_cast<UINT8>(Value >> 24);
  Out->Data[At + 1] = static_cast<UINT8>(Value >> 16);
  Out->Data[At + 2] = static_cast<UINT8>(Value >> 8);
  Out->Data[At + 3] = static_cast<UINT8>(Value);
}

const UINT8 *TakeBytes(WIRE_IN *In, UINTN Length) {
  if (Length > In->Length - In->Offset) {
    In->Broken = TRUE;
    In->Offset = In->Length;
    return nullptr;
  }
  const UINT8 *Bytes = In->Data + In->Offset;
  In->Offset += static_cast<UINT32>(Length);
  return Bytes;
}

UINT8 Take8(WIRE_IN *In) {
  const UINT8 *Bytes = TakeBytes(In, 1);
  return Bytes == nullptr ? 0 : Bytes[0];
}

UINT16 Take16(WIRE_IN *In) {
  const UINT8 *Bytes = TakeBytes(In, 2);
  return Bytes == nullptr ? 0 : static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}

UINT32 Take32(WIRE_IN *In) {
  const UINT8 *Bytes = TakeBytes(In, 4);
  return Bytes == nullptr
             ? 0
             : (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
                   (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}

UINT16 TakeSized(WIRE_IN *In, UINT8 *Bytes, UINTN Capacity) {
  const UINT16 Length = Take16(In);
  if (Length > Capacity) {
    In->Broken = TRUE;
    return 0;
  }
  const UINT8 *Source = TakeBytes(In, Length);
  if (Source == nullptr) {
    return 0;
  }
  if (Bytes != nullptr && Length > 0) {
    CopyMem(Bytes, Source, Length);
  }
  return Length;
}

void BeginCommand(TPM_COMMAND *Command, UINT16 Tag, UINT32 CommandCode) {
  Command->Out = {Command->Bytes, sizeof Command->Bytes, 0, FALSE};
  Put16(&Command->Out, Tag);
  Put32(&Command->Out, 0);  // the size, once known
  Put32(&Command->Out, CommandCode);
}

void PutAuthorization(TPM_COMMAND *Command, UINT32 SessionHandle, const UINT8 *Nonce,
                      UINTN NonceLength, UINT8 Attributes, const UINT8 *Hmac, UINTN HmacLength) {
  const UINT32 SizeAt = Command->Out.Length;
  Put32(&Command->Out, 0);
  Put32(&Command->Out, SessionHandle);
  PutSized(&Command->Out, Nonce, NonceLength);
  Put8(&Command->Out, Attributes);
  PutSized(&Command->Out, Hmac, HmacLength);
  Patch32(&Command->Out, SizeAt, Command->Out.Length - SizeAt - 4);
}

TPM_RC TpmExecute(const TPM_TRANSPORT &Transport, TPM_COMMAND *Command, TPM_RESPONSE *Response) {
  Response->Length = 0;
  if (Command->Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  Patch32(&Command->Out, 2, Command->Out.Length);
  for (UINT32 Attempt = 0; Attempt < RETRY_LIMIT; Attempt++) {
    UINT32 Received = 0;
    if (!Transport.Exchange(Transport.Context, Command->Bytes, Command->Out.Length, Response->Bytes,
                            sizeof Response->Bytes, &Received) ||
        Received < TPM_HEADER_SIZE || Received > sizeof Response->Bytes) {
      return TPM_RC_NO_RESPONSE;
    }
    WIRE_IN In = {Response->Bytes, Received, 0, FALSE};
    const UINT16 Tag = Take16(&In);
    const UINT32 Size = Take32(&In);
    const TPM_RC Code = Take32(&In);
    if ((Tag != TPM_ST_NO_SESSIONS && Tag != TPM_ST_SESSIONS) || Size < TPM_HEADER_SIZE ||
        Size > Received) {
      return TPM_RC_NO_RESPONSE;
    }
    Response->Length = Size;
    if (Code != TPM_RC_RETRY && Code != TPM_RC_YIELDED && Code != TPM_RC_TESTING) {
      return Code;
    }
  }
  return TPM_RC_NO_RESPONSE;
}

WIRE_IN ResponseParameters(const TPM_RESPONSE &Response, UINT32 Handles, UINT32 *ParametersLength) {
  WIRE_IN In = {Response.Bytes, Response.Length, TPM_HEADER_SIZE, FALSE};
  const BOOLEAN Sessions = Response.Bytes[0] == 0x80 && Response.Bytes[1] == 0x02;
  (void)TakeBytes(&In, 4 * Handles);
  UINT32 Length = Response.Length - In.Offset;
  if (Sessions) {
    Length = Take32(&In);
    if (Length > Response.Length - In.Offset) {
      In.Broken = TRUE;
      Length = 0;
    }
  }
  *ParametersLength = Length;
  return In;
}

UINT32 ResponseHandle(const TPM_RESPONSE &Response) {
  WIRE_IN In = {Response.Bytes, Response.Length, TPM_HEADER_SIZE, FALSE};
  return Take32(&In);
}

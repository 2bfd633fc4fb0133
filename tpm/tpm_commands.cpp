#include "tpm/tpm_commands.h"

#include "platform/memory.h"
#include "services/sha256.h"
#include "tpm/tpm_wire.h"

namespace {

constexpr UINT16 TPM_SU_CLEAR = 0x0000;

// A successful response whose parameters are Size bytes of data (a TPM2B): the bytes into
// Data; a response that holds fewer is no answer.
TPM_RC TakeSizedParameter(const TPM_RESPONSE &Response, TPM_RC Code, UINT8 *Data, UINT16 Size) {
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &ParametersLength);
  return TakeSized(&In, Data, Size) != Size || In.Broken ? TPM_RC_NO_RESPONSE : TPM_RC_SUCCESS;
}

// A command whose response parameters are not wanted.
TPM_RC Simple(const TPM_TRANSPORT &Transport, TPM_COMMAND *Command) {
  TPM_RESPONSE Response;
  return TpmExecute(Transport, Command, &Response);
}

void PutNvPublic(WIRE_OUT *Out, const TPM_NV_PUBLIC &Public) {
  Put32(Out, Public.Index);
  Put16(Out, Public.NameAlg);
  Put32(Out, Public.Attributes);
  PutSized(Out, Public.Policy, Public.PolicySize);
  Put16(Out, Public.DataSize);
}

void PutEmptyPassword(TPM_COMMAND *Command) {
  PutAuthorization(Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
}

}  // namespace

void TpmNvName(const TPM_NV_PUBLIC &Public, UINT8 *Name) {
  UINT8 Bytes[64];
  WIRE_OUT Out = {Bytes, sizeof Bytes, 0, FALSE};
  PutNvPublic(&Out, Public);
  Name[0] = static_cast<UINT8>(TPM_ALG_SHA256 >> 8);
  Name[1] = static_cast<UINT8>(TPM_ALG_SHA256);
  Sha256(Bytes, Out.Length, Name + 2);
}

void TpmChangeAuthPolicy(UINT8 *Digest) {
  UINT8 Bytes[TPM_SHA256_SIZE + 8];
  ZeroMem(Bytes, TPM_SHA256_SIZE);
  WIRE_OUT Out = {Bytes + TPM_SHA256_SIZE, 8, 0, FALSE};
  Put32(&Out, TPM_CC_POLICY_COMMAND_CODE);
  Put32(&Out, TPM_CC_NV_CHANGE_AUTH);
  Sha256(Bytes, sizeof Bytes, Digest);
  CopyMem(Bytes, Digest, TPM_SHA256_SIZE);
  Out = {Bytes + TPM_SHA256_SIZE, 4, 0, FALSE};
  Put32(&Out, TPM_CC_POLICY_AUTH_VALUE);
  Sha256(Bytes, TPM_SHA256_SIZE + 4, Digest);
}

TPM_RC TpmShutdownClear(const TPM_TRANSPORT &Transport) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_SHUTDOWN);
  Put16(&Command.Out, TPM_SU_CLEAR);
  return Simple(Transport, &Command);
}

TPM_RC TpmGetRandom(const TPM_TRANSPORT &Transport, UINT8 *Bytes, UINT16 Length) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_GET_RANDOM);
  Put16(&Command.Out, Length);
  TPM_RESPONSE Response;
  TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  Code = TakeSizedParameter(Response, Code, Bytes, Length);
  WipeSecret(&Response, sizeof Response);
  return Code;
}

TPM_RC TpmNvReadPublic(const TPM_TRANSPORT &Transport, UINT32 Index, TPM_NV_PUBLIC *Public,
                       UINT8 *Name) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_NV_READ_PUBLIC);
  Put32(&Command.Out, Index);
  TPM_RESPONSE Response;
  const TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &ParametersLength);
  (void)Take16(&In);  // the public area's size
  Public->Index = Take32(&In);
  Public->NameAlg = Take16(&In);
  Public->Attributes = Take32(&In);
  Public->PolicySize = TakeSized(&In, Public->Policy, sizeof Public->Policy);
  Public->DataSize = Take16(&In);
  const UINT16 NameLength = TakeSized(&In, Name, TPM_NAME_SIZE);
  if (In.Broken || Public->Index != Index || Public->NameAlg != TPM_ALG_SHA256 ||
      NameLength != TPM_NAME_SIZE) {
    return TPM_RC_NO_RESPONSE;
  }
  return TPM_RC_SUCCESS;
}

TPM_RC TpmNvDefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy,
                        const TPM_NV_PUBLIC &Public) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_DEFINE_SPACE);
  Put32(&Command.Out, Hierarchy);
  PutEmptyPassword(&Command);
  PutSized(&Command.Out, nullptr, 0);  // the index's authValue: empty until it is keyed
  const UINT32 SizeAt = Command.Out.Length;
  Put16(&Command.Out, 0);
  PutNvPublic(&Command.Out, Public);
  Patch16(&Command.Out, SizeAt, static_cast<UINT16>(Command.Out.Length - SizeAt - 2));
  return Simple(Transport, &Command);
}

TPM_RC TpmNvUndefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy, UINT32 Index) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_UNDEFINE_SPACE);
  Put32(&Command.Out, Hierarchy);
  Put32(&Command.Out, Index);
  PutEmptyPassword(&Command);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvReadWithPassword(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size,
                             const UINT8 *Password, UINT16 PasswordLength, UINT8 *Data) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_READ);
  Put32(&Command.Out, Index);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, Password, PasswordLength);
  Put16(&Command.Out, Size);
  Put16(&Command.Out, 0);
  TPM_RESPONSE Response;
  TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  WipeSecret(&Command, sizeof Command);
  if (Data != nullptr) {
    Code = TakeSizedParameter(Response, Code, Data, Size);
  }
  WipeSecret(&Response, sizeof Response);
  return Code;
}

TPM_RC TpmNvWriteWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 AuthHandle, UINT32 Index,
                                   const UINT8 *Data, UINT16 Size) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE);
  Put32(&Command.Out, AuthHandle);
  Put32(&Command.Out, Index);
  PutEmptyPassword(&Command);
  PutSized(&Command.Out, Data, Size);
  Put16(&Command.Out, 0);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvWriteLockWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 AuthHandle,
                                       UINT32 Index) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE_LOCK);
  Put32(&Command.Out, AuthHandle);
  Put32(&Command.Out, Index);
  PutEmptyPassword(&Command);
  return Simple(Transport, &Command);
}

TPM_RC TpmClearAsPlatform(const TPM_TRANSPORT &Transport) {
  // Whoever holds the lockout authorization may have disabled the clear.
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_CLEAR_CONTROL);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  PutEmptyPassword(&Command);
  Put8(&Command.Out, 0);  // disable: NO
  const TPM_RC Code = Simple(Transport, &Command);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_CLEAR);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  PutEmptyPassword(&Command);
  return Simple(Transport, &Command);
}

TPM_RC TpmFlushContext(const TPM_TRANSPORT &Transport, UINT32 Handle) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_FLUSH_CONTEXT);
  Put32(&Command.Out, Handle);
  return Simple(Transport, &Command);
}

TPM_RC TpmPolicyCommandCode(const TPM_TRANSPORT &Transport, UINT32 Session, UINT32 CommandCode) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_POLICY_COMMAND_CODE);
  Put32(&Command.Out, Session);
  Put32(&Command.Out, CommandCode);
  return Simple(Transport, &Command);
}

TPM_RC TpmPolicyAuthValue(const TPM_TRANSPORT &Transport, UINT32 Session) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_POLICY_AUTH_VALUE);
  Put32(&Command.Out, Session);
  return Simple(Transport, &Command);
}

TPM_RC TpmStartAuthSession(const TPM_TRANSPORT &Transport, UINT32 TpmKey,
                           const UINT8 *EncryptedSalt, UINT16 SaltLength, UINT8 SessionType,
                           BOOLEAN Xor, const UINT8 *NonceCaller, UINT32 *Handle, UINT8 *NonceTpm) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_START_AUTH_SESSION);
  Put32(&Command.Out, TpmKey);
  Put32(&Command.Out, TPM_RH_NULL);  // bound to nothing
  PutSized(&Command.Out, NonceCaller, TPM_SHA256_SIZE);
  PutSized(&Command.Out, EncryptedSalt, SaltLength);
  Put8(&Command.Out, SessionType);
  if (Xor) {
    Put16(&Command.Out, TPM_ALG_XOR);
    Put16(&Command.Out, TPM_ALG_SHA256);  // XOR's "key bits" are its hash; it has no mode
  } else {
    Put16(&Command.Out, TPM_ALG_NULL);
  }
  Put16(&Command.Out, TPM_ALG_SHA256);
  TPM_RESPONSE Response;
  TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  *Handle = ResponseHandle(Response);
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 1, &ParametersLength);
  const UINT16 NonceLength = TakeSized(&In, NonceTpm, TPM_SHA256_SIZE);
  if (In.Broken || NonceLength != TPM_SHA256_SIZE) {
    (void)TpmFlushContext(Transport, *Handle);
    Code = TPM_RC_NO_RESPONSE;
  }
  return Code;
}

TPM_RC TpmCreatePrimary(const TPM_TRANSPORT &Transport, UINT32 Hierarchy, const UINT8 *Template,
                        UINT16 TemplateLength, UINT32 *Handle, UINT8 *Public, UINT16 Capacity,
                        UINT16 *PublicLength) {
  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_CREATE_PRIMARY);
  Put32(&Command.Out, Hierarchy);
  PutEmptyPassword(&Command);
  Put16(&Command.Out, 4);  // the sensitive area: an empty userAuth and no data
  Put16(&Command.Out, 0);
  Put16(&Command.Out, 0);
  PutSized(&Command.Out, Template, TemplateLength);
  Put16(&Command.Out, 0);  // no outside information
  Put32(&Command.Out, 0);  // no PCRs in the creation data
  TPM_RESPONSE Response;
  TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  *Handle = ResponseHandle(Response);
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 1, &ParametersLength);
  *PublicLength = TakeSized(&In, Public, Capacity);
  if (In.Broken || *PublicLength == 0) {
    (void)TpmFlushContext(Transport, *Handle);
    Code = TPM_RC_NO_RESPONSE;
  }
  return Code;
}

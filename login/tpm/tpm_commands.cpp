#include "login/tpm/tpm_commands.h"

#include "platform/memory.h"
#include "services/sha256.h"

namespace {

constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
// The tag of a command that carries an authorization area. A successful answer to it has the same
// tag, which tells ResponseParameters to expect a parameter size.
constexpr UINT16 TPM_ST_SESSIONS = 0x8002;
constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
constexpr UINT16 TPM_ALG_NULL = 0x0010;
constexpr UINT16 TPM_SU_CLEAR = 0x0000;
// Tag (2 bytes), total size (4) and command or response code (4), the same layout in both
// directions.
constexpr UINT32 HEADER_SIZE = 10;
// A TPM asks again at most a few times in a row; one that never stops asking has failed.
constexpr UINT32 RETRY_LIMIT = 8;

// Bytes in the TPM's big-endian order, into a buffer that cannot be overrun: a write past
// the end marks the command spoilt instead, and a spoilt command is never sent.
struct WIRE_OUT {
  UINT8 *Data;
  UINT32 Capacity;
  UINT32 Length;
  BOOLEAN Spoilt;
};

void PutBytes(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length) {
  // Length never passes Capacity, so this subtraction cannot wrap, while adding the two lengths
  // could. With Capacity 8 and Length 6, a four-byte write is refused whole and nothing of it is
  // stored. A shorter write may still succeed later, so Spoilt, not Length, tells whether the
  // command is complete.
  if (Length > Out->Capacity - Out->Length) {
    Out->Spoilt = TRUE;
    return;
  }
  CopyMem(Out->Data + Out->Length, Bytes, Length);
  Out->Length += static_cast<UINT32>(Length);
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

void Put8(WIRE_OUT *Out, UINT8 Value) {
  PutBytes(Out, &Value, 1);
}

// A TPM2B: the size, then the bytes.
void PutSized(WIRE_OUT *Out, const UINT8 *Bytes, UINTN Length) {
  // A null pointer with length 0 writes just two zero bytes, which is how empty nonces, passwords
  // and salts are sent.
  Put16(Out, static_cast<UINT16>(Length));
  PutBytes(Out, Bytes, Length);
}

// Overwrites four bytes written earlier and leaves Length alone. Size fields stand in front of
// what they measure, so they are written as zero and filled in here once the end is known.
void Patch32(WIRE_OUT *Out, UINT32 At, UINT32 Value) {
  if (Out->Spoilt || At + 4 > Out->Length) {
    return;
  }
  Out->Data[At] = static_cast<UINT8>(Value >> 24);
  Out->Data[At + 1] = static_cast<UINT8>(Value >> 16);
  Out->Data[At + 2] = static_cast<UINT8>(Value >> 8);
  Out->Data[At + 3] = static_cast<UINT8>(Value);
}

// Reading a response: a read past its end marks it broken and yields zeros.
struct WIRE_IN {
  const UINT8 *Data;
  UINT32 Length;
  UINT32 Offset;
  BOOLEAN Broken;
};

// The pointer returned leads into the response buffer itself, so it is good only until that buffer
// is wiped or goes out of scope.
const UINT8 *TakeBytes(WIRE_IN *In, UINTN Length) {
  if (Length > In->Length - In->Offset) {
    In->Broken = TRUE;
    // Moving to the end makes each later read of one byte or more fail as well. Callers can
    // therefore read all the fields in a row and test Broken once.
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

// A TPM2B of at most Capacity bytes into Bytes; its length, or 0 and broken when longer.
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
  // With Bytes null the field is still checked and stepped over, but not kept.
  if (Bytes != nullptr) {
    CopyMem(Bytes, Source, Length);
  }
  return Length;
}

struct COMMAND {
  UINT8 Bytes[TPM_BUFFER_SIZE];
  // Points into Bytes of this same object. A copied COMMAND would go on writing into the original,
  // so pass it by pointer.
  WIRE_OUT Out;
  UINT32 AuthSizeAt;
};

void BeginCommand(COMMAND *Command, UINT16 Tag, UINT32 CommandCode) {
  Command->Out = {Command->Bytes, sizeof Command->Bytes, 0, FALSE};
  Put16(&Command->Out, Tag);
  Put32(&Command->Out, 0);  // the size, once known
  Put32(&Command->Out, CommandCode);
  Command->AuthSizeAt = 0;
}

// The authorization area of one session; Hmac is the password for a password session.
void PutAuthorization(COMMAND *Command, UINT32 SessionHandle, const UINT8 *Nonce, UINTN NonceLength,
                      UINT8 Attributes, const UINT8 *Hmac, UINTN HmacLength) {
  // The area starts with its own size, which does not count those four bytes. An empty password
  // session holds handle 4, nonce size 2, attributes 1 and password size 2. After two handles the
  // area starts at 18 and ends at 31, so the size is 31 - 18 - 4 = 9.
  Command->AuthSizeAt = Command->Out.Length;
  Put32(&Command->Out, 0);
  Put32(&Command->Out, SessionHandle);
  PutSized(&Command->Out, Nonce, NonceLength);
  Put8(&Command->Out, Attributes);
  PutSized(&Command->Out, Hmac, HmacLength);
  Patch32(&Command->Out, Command->AuthSizeAt, Command->Out.Length - Command->AuthSizeAt - 4);
}

struct RESPONSE {
  UINT8 Bytes[TPM_BUFFER_SIZE];
  // The size the response's header gives, which may be smaller than what the transport delivered.
  // Execute leaves it unset when no valid header arrived, so the code must be looked at before the
  // contents.
  UINT32 Length;
};

// Sends the command, again while the TPM asks for it again; the response code.
TPM_RC Execute(const TPM_TRANSPORT &Transport, COMMAND *Command, RESPONSE *Response) {
  // A command that did not fit is reported like a TPM that did not answer, so callers need one
  // failure path for both.
  if (Command->Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  // The size field follows the two-byte tag, and it counts the whole command with its header.
  Patch32(&Command->Out, 2, Command->Out.Length);
  for (UINT32 Attempt = 0; Attempt < RETRY_LIMIT; Attempt++) {
    UINT32 Received = 0;
    // Each attempt sends the same bytes with no pause in between, and the answer overwrites the
    // one before. After eight requests to try again, the result is TPM_RC_NO_RESPONSE.
    if (!Transport.Exchange(Transport.Context, Command->Bytes, Command->Out.Length, Response->Bytes,
                            sizeof Response->Bytes, &Received) ||
        Received < HEADER_SIZE || Received > sizeof Response->Bytes) {
      return TPM_RC_NO_RESPONSE;
    }
    WIRE_IN In = {Response->Bytes, Received, 0, FALSE};
    const UINT16 Tag = Take16(&In);
    const UINT32 Size = Take32(&In);
    const TPM_RC Code = Take32(&In);
    if ((Tag != TPM_ST_NO_SESSIONS && Tag != TPM_ST_SESSIONS) || Size < HEADER_SIZE ||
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

// The response's parameters (after the handles and, with sessions, the parameter size).
WIRE_IN ResponseParameters(const RESPONSE &Response, UINT32 Handles, UINT32 *ParametersLength) {
  WIRE_IN In = {Response.Bytes, Response.Length, HEADER_SIZE, FALSE};
  // The two bytes of TPM_ST_SESSIONS.
  const BOOLEAN Sessions = Response.Bytes[0] == 0x80 && Response.Bytes[1] == 0x02;
  (void)TakeBytes(&In, 4 * Handles);
  // Without sessions the parameters run to the end. A started session's answer with a 32-byte
  // nonce is 48 bytes long: header 10, one handle 4, leaving 34 for the nonce and its size.
  UINT32 Length = Response.Length - In.Offset;
  if (Sessions) {
    // With sessions the TPM gives the parameter size, as the session's nonce, attributes and HMAC
    // follow the parameters. A size beyond what is left breaks the reader and becomes 0.
    Length = Take32(&In);
    if (Length > Response.Length - In.Offset) {
      In.Broken = TRUE;
      Length = 0;
    }
  }
  *ParametersLength = Length;
  return In;
}

// A command with no sessions and no response parameters wanted.
// A successful response whose parameters are Size bytes of data (a TPM2B): the bytes into
// Data; a response that holds fewer is no answer.
TPM_RC TakeSizedParameter(const RESPONSE &Response, TPM_RC Code, UINT8 *Data, UINT16 Size) {
  // An error code passes straight through, so callers can hand over what Execute returned without
  // testing it, and a response that may be unset is not read.
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &ParametersLength);
  // TakeSized runs before Broken is read. The second test matters when Size is 0, because a broken
  // read also returns 0. A shorter answer fails, but its bytes have already been copied into Data.
  return TakeSized(&In, Data, Size) != Size || In.Broken ? TPM_RC_NO_RESPONSE : TPM_RC_SUCCESS;
}

// For commands where the code is all the caller needs; whatever the response holds is dropped.
// Commands with a password session use it too.
TPM_RC Simple(const TPM_TRANSPORT &Transport, COMMAND *Command) {
  RESPONSE Response;
  return Execute(Transport, Command, &Response);
}

// Serves both TpmNvDefineSpace and TpmNvName, so the Name is hashed over the same byte layout that
// defines the index. With a 32-byte policy it writes 4 + 2 + 4 + 2 + 32 + 2 = 46 bytes.
void PutNvPublic(WIRE_OUT *Out, const TPM_NV_PUBLIC &Public) {
  Put32(Out, Public.Index);
  Put16(Out, Public.NameAlg);
  Put32(Out, Public.Attributes);
  PutSized(Out, Public.Policy, Public.PolicySize);
  Put16(Out, Public.DataSize);
}

// One command in an HMAC or policy session keyed by AuthValue, with its two handles' Name
// (NV_Read, NV_Write: the index twice) or one (NV_ChangeAuth). ResponseKey keys the response
// HMAC. The response parameters land in Parameters (at most Capacity bytes).
struct SESSION_COMMAND {
  UINT32 CommandCode;
  UINT32 Index;
  // At most 2, the room RunInSession has for Names. It sets both how many handles are sent and how
  // many Names are hashed, which must agree or the TPM refuses the HMAC.
  UINT32 HandleCount;
  const UINT8 *Name;
  const UINT8 *AuthValue;
  UINTN AuthLength;
  // Equal to AuthValue except when the command changes that value: the TPM keys its answer with
  // the new one.
  const UINT8 *ResponseKey;
  UINTN ResponseKeyLength;
  const UINT8 *Parameters;
  UINTN ParametersLength;
};

// Hashes the command, sends it with its HMAC, then accepts the answer only if the TPM's HMAC
// matches. Out and OutLength are written on success alone. No path here flushes the session, so
// after a failure its handle is still the caller's concern.
TPM_RC RunInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session,
                    const SESSION_COMMAND &Call, UINT8 *Out, UINTN OutCapacity, UINTN *OutLength) {
  UINT8 Names[2 * TPM_NAME_SIZE];
  for (UINT32 Handle = 0; Handle < Call.HandleCount; Handle++) {
    // The index authorizes access to itself, so both handles are the same index and have the same
    // Name.
    CopyMem(Names + Handle * TPM_NAME_SIZE, Call.Name, TPM_NAME_SIZE);
  }
  UINT8 Hash[TPM_SHA256_SIZE];
  TpmCommandHash(Call.CommandCode, Names, Call.HandleCount * TPM_NAME_SIZE, Call.Parameters,
                 Call.ParametersLength, Hash);
  constexpr UINT8 ATTRIBUTES = 0;  // continueSession clear: the session ends with the command
  UINT8 Mac[TPM_SHA256_SIZE];
  // Computed before the command is built, because the HMAC stands in the authorization area, ahead
  // of the parameters it covers.
  TpmSessionHmac(*Session, Call.AuthValue, Call.AuthLength, Hash, FALSE, ATTRIBUTES, Mac);

  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, Call.CommandCode);
  for (UINT32 Handle = 0; Handle < Call.HandleCount; Handle++) {
    Put32(&Command.Out, Call.Index);
  }
  PutAuthorization(&Command, Session->Handle, Session->NonceCaller, TPM_SHA256_SIZE, ATTRIBUTES,
                   Mac, sizeof Mac);
  PutBytes(&Command.Out, Call.Parameters, Call.ParametersLength);
  WipeSecret(Mac, sizeof Mac);
  RESPONSE Response;
  TPM_RC Code = Execute(Transport, &Command, &Response);
  // The command may carry a new authorization value in clear, so it is wiped before the result is
  // looked at.
  WipeSecret(&Command, sizeof Command);
  if (Code != TPM_RC_SUCCESS) {
    WipeSecret(&Response, sizeof Response);
    return Code;
  }
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &ParametersLength);
  // Not null when the length is 0, as in the answer to NV_Write; null means the parameters ran
  // past the end.
  const UINT8 *Parameters = TakeBytes(&In, ParametersLength);
  UINT8 NonceTpm[TPM_SHA256_SIZE];
  const UINT16 NonceLength = TakeSized(&In, NonceTpm, sizeof NonceTpm);
  const UINT8 Attributes = Take8(&In);
  UINT8 ResponseMac[TPM_SHA256_SIZE];
  const UINT16 MacLength = TakeSized(&In, ResponseMac, sizeof ResponseMac);
  // Failure is the default from here on; the code turns to success after the last check has
  // passed.
  Code = TPM_RC_NO_RESPONSE;
  if (!In.Broken && Parameters != nullptr && NonceLength == TPM_SHA256_SIZE &&
      MacLength == TPM_SHA256_SIZE) {
    // The TPM picks a new nonce for each answer and its HMAC covers that one, so it must be in the
    // session before TpmSessionHmac runs.
    CopyMem(Session->NonceTpm, NonceTpm, sizeof NonceTpm);
    TpmResponseHash(Call.CommandCode, Parameters, ParametersLength, Hash);
    // The attributes go in as received, since the TPM computed its HMAC over the byte it sent.
    TpmSessionHmac(*Session, Call.ResponseKey, Call.ResponseKeyLength, Hash, TRUE, Attributes, Mac);
    // All the bytes are compared without an early exit, so the time taken does not show where the
    // first difference lies.
    UINT8 Difference = 0;
    for (UINTN Byte = 0; Byte < sizeof Mac; Byte++) {
      Difference |= static_cast<UINT8>(Mac[Byte] ^ ResponseMac[Byte]);
    }
    // Writes and authorization changes pass a capacity of 0, so an answer to them that carries
    // parameters is refused even with a matching HMAC.
    if (Difference == 0 && ParametersLength <= OutCapacity) {
      if (Out != nullptr) {
        CopyMem(Out, Parameters, ParametersLength);
      }
      *OutLength = ParametersLength;
      Code = TPM_RC_SUCCESS;
    }
  }
  WipeSecret(Mac, sizeof Mac);
  WipeSecret(&Response, sizeof Response);
  return Code;
}

}  // namespace

// HMAC-SHA256 over up to three parts, hashed one after the other as a single message with no
// separators. A null part is left out whatever its length.
void HmacSha256(const UINT8 *Key, UINTN KeyLength, const UINT8 *Part1, UINTN Length1,
                const UINT8 *Part2, UINTN Length2, const UINT8 *Part3, UINTN Length3, UINT8 *Mac) {
  UINT8 Pad[SHA256_BLOCK_SIZE];
  ZeroMem(Pad, sizeof Pad);
  if (KeyLength > SHA256_BLOCK_SIZE) {
    // A key longer than one block is replaced by its digest; the rest of the block stays zero, as
    // it does for a short key.
    Sha256(Key, KeyLength, Pad);
  } else if (KeyLength > 0) {
    CopyMem(Pad, Key, KeyLength);
  }
  for (UINT8 &Byte : Pad) {
    Byte ^= 0x36;
  }
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, Pad, sizeof Pad);
  const UINT8 *Parts[] = {Part1, Part2, Part3};
  const UINTN Lengths[] = {Length1, Length2, Length3};
  for (UINTN Part = 0; Part < 3; Part++) {
    if (Parts[Part] != nullptr) {
      Sha256Update(&Context, Parts[Part], Lengths[Part]);
    }
  }
  UINT8 Inner[SHA256_DIGEST_SIZE];
  Sha256Final(&Context, Inner);
  for (UINT8 &Byte : Pad) {
    // Turns the inner pad into the outer one in place, without a second copy of the key. A zero
    // key byte is 0x36 after the first loop, and 0x36 ^ 0x36 ^ 0x5C = 0x5C now.
    Byte ^= 0x36 ^ 0x5C;
  }
  Sha256Init(&Context);
  Sha256Update(&Context, Pad, sizeof Pad);
  Sha256Update(&Context, Inner, sizeof Inner);
  Sha256Final(&Context, Mac);
  WipeSecret(Pad, sizeof Pad);
  WipeSecret(Inner, sizeof Inner);
}

// Writes 34 bytes: the hash algorithm's identifier, then the digest of the public area. The
// attributes are part of what is hashed, so the Name changes when the TPM marks the index as
// written, and one computed earlier no longer fits.
void TpmNvName(const TPM_NV_PUBLIC &Public, UINT8 *Name) {
  UINT8 Bytes[64];
  WIRE_OUT Out = {Bytes, sizeof Bytes, 0, FALSE};
  PutNvPublic(&Out, Public);
  Name[0] = static_cast<UINT8>(TPM_ALG_SHA256 >> 8);
  Name[1] = static_cast<UINT8>(TPM_ALG_SHA256);
  Sha256(Bytes, Out.Length, Name + 2);
}

// Computes in software the digest a policy session reaches after TpmPolicyCommandCode for
// NV_ChangeAuth and then TpmPolicyAuthValue. The order counts: the same two steps swapped give
// another digest.
void TpmChangeAuthPolicy(UINT8 *Digest) {
  UINT8 Bytes[TPM_SHA256_SIZE + 8];
  // A policy digest starts as all zeros, and each step hashes the old digest followed by that
  // step's data.
  ZeroMem(Bytes, TPM_SHA256_SIZE);
  WIRE_OUT Out = {Bytes + TPM_SHA256_SIZE, 8, 0, FALSE};
  Put32(&Out, TPM_CC_POLICY_COMMAND_CODE);
  Put32(&Out, TPM_CC_NV_CHANGE_AUTH);
  Sha256(Bytes, sizeof Bytes, Digest);
  CopyMem(Bytes, Digest, TPM_SHA256_SIZE);
  // The second step adds a command code alone, so just 4 of the 8 bytes behind the digest are
  // hashed.
  Out = {Bytes + TPM_SHA256_SIZE, 4, 0, FALSE};
  Put32(&Out, TPM_CC_POLICY_AUTH_VALUE);
  Sha256(Bytes, TPM_SHA256_SIZE + 4, Digest);
}

void TpmSessionHmac(const TPM_SESSION &Session, const UINT8 *AuthValue, UINTN AuthLength,
                    const UINT8 *ParameterHash, BOOLEAN Response, UINT8 Attributes, UINT8 *Mac) {
  UINT8 Nonces[2 * TPM_SHA256_SIZE + 1];
  // The newer nonce comes first: the caller's in a command, the TPM's in a response. Swapping them
  // makes each HMAC fail.
  CopyMem(Nonces, Response ? Session.NonceTpm : Session.NonceCaller, TPM_SHA256_SIZE);
  CopyMem(Nonces + TPM_SHA256_SIZE, Response ? Session.NonceCaller : Session.NonceTpm,
          TPM_SHA256_SIZE);
  Nonces[2 * TPM_SHA256_SIZE] = Attributes;
  // The session is neither salted nor bound, so it has no key of its own and the authorization
  // value is the whole HMAC key. The message is 32 bytes of hash, 64 of nonces and 1 of
  // attributes.
  HmacSha256(AuthValue, AuthLength, ParameterHash, TPM_SHA256_SIZE, Nonces, sizeof Nonces, nullptr,
             0, Mac);
}

void TpmCommandHash(UINT32 CommandCode, const UINT8 *Names, UINTN NamesLength,
                    const UINT8 *Parameters, UINTN ParametersLength, UINT8 *Hash) {
  const UINT8 Code[] = {static_cast<UINT8>(CommandCode >> 24),
                        static_cast<UINT8>(CommandCode >> 16), static_cast<UINT8>(CommandCode >> 8),
                        static_cast<UINT8>(CommandCode)};
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, Code, sizeof Code);
  Sha256Update(&Context, Names, NamesLength);
  Sha256Update(&Context, Parameters, ParametersLength);
  Sha256Final(&Context, Hash);
}

void TpmResponseHash(UINT32 CommandCode, const UINT8 *Parameters, UINTN ParametersLength,
                     UINT8 *Hash) {
  // The four zero bytes are the response code for success. The hash therefore fits successful
  // answers alone, and RunInSession has returned before this point on any other code.
  const UINT8 Codes[] = {0,
                         0,
                         0,
                         0,
                         static_cast<UINT8>(CommandCode >> 24),
                         static_cast<UINT8>(CommandCode >> 16),
                         static_cast<UINT8>(CommandCode >> 8),
                         static_cast<UINT8>(CommandCode)};
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, Codes, sizeof Codes);
  Sha256Update(&Context, Parameters, ParametersLength);
  Sha256Final(&Context, Hash);
}

TPM_RC TpmShutdownClear(const TPM_TRANSPORT &Transport) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_SHUTDOWN);
  Put16(&Command.Out, TPM_SU_CLEAR);
  return Simple(Transport, &Command);
}

// A TPM may return fewer random bytes than asked, up to the size of its largest digest. That
// counts as no answer here, so a longer request has to be split by the caller.
TPM_RC TpmGetRandom(const TPM_TRANSPORT &Transport, UINT8 *Bytes, UINT16 Length) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_GET_RANDOM);
  Put16(&Command.Out, Length);
  RESPONSE Response;
  TPM_RC Code = Execute(Transport, &Command, &Response);
  Code = TakeSizedParameter(Response, Code, Bytes, Length);
  WipeSecret(&Response, sizeof Response);
  return Code;
}

// Public and Name are filled while the answer is still being checked, so their contents mean
// nothing unless the result is TPM_RC_SUCCESS.
TPM_RC TpmNvReadPublic(const TPM_TRANSPORT &Transport, UINT32 Index, TPM_NV_PUBLIC *Public,
                       UINT8 *Name) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_NV_READ_PUBLIC);
  Put32(&Command.Out, Index);
  RESPONSE Response;
  const TPM_RC Code = Execute(Transport, &Command, &Response);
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
  // One test of Broken covers all the reads above, including a policy too long for its buffer. An
  // index whose Name uses another hash is refused, as the Name would not be the 34 bytes used
  // elsewhere here.
  if (In.Broken || Public->Index != Index || Public->NameAlg != TPM_ALG_SHA256 ||
      NameLength != TPM_NAME_SIZE) {
    return TPM_RC_NO_RESPONSE;
  }
  return TPM_RC_SUCCESS;
}

TPM_RC TpmNvDefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy,
                        const TPM_NV_PUBLIC &Public) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_DEFINE_SPACE);
  Put32(&Command.Out, Hierarchy);
  // An empty password, so the command works while the hierarchy's own authorization value is
  // empty.
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  PutSized(&Command.Out, nullptr, 0);  // the index's authValue: empty until it is keyed
  // The public area's size is two bytes wide, so Patch32 cannot fill it in. It excludes itself: 46
  // bytes of public area are stored as 0x00 0x2E.
  const UINT32 SizeAt = Command.Out.Length;
  Put16(&Command.Out, 0);
  PutNvPublic(&Command.Out, Public);
  const UINT32 PublicSize = Command.Out.Length - SizeAt - 2;
  if (!Command.Out.Spoilt) {
    Command.Bytes[SizeAt] = static_cast<UINT8>(PublicSize >> 8);
    Command.Bytes[SizeAt + 1] = static_cast<UINT8>(PublicSize);
  }
  return Simple(Transport, &Command);
}

TPM_RC TpmNvUndefineSpace(const TPM_TRANSPORT &Transport, UINT32 Hierarchy, UINT32 Index) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_UNDEFINE_SPACE);
  Put32(&Command.Out, Hierarchy);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  return Simple(Transport, &Command);
}

// Sends the password in clear, unlike TpmNvReadInSession, which sends an HMAC keyed by it.
TPM_RC TpmNvReadWithPassword(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size,
                             const UINT8 *Password, UINT16 PasswordLength, UINT8 *Data) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_READ);
  // The first handle gives the authorization, the second names what is read; here the index does
  // both.
  Put32(&Command.Out, Index);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, Password, PasswordLength);
  Put16(&Command.Out, Size);
  Put16(&Command.Out, 0);
  RESPONSE Response;
  TPM_RC Code = Execute(Transport, &Command, &Response);
  WipeSecret(&Command, sizeof Command);
  // With Data null the TPM's code is the whole result, which is enough to learn whether it accepts
  // the password.
  if (Data != nullptr) {
    Code = TakeSizedParameter(Response, Code, Data, Size);
  }
  WipeSecret(&Response, sizeof Response);
  return Code;
}

// Works while the index still has the empty authorization value TpmNvDefineSpace gave it; after
// TpmNvChangeAuthInSession has set another, use TpmNvWriteInSession.
TPM_RC TpmNvWriteWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 Index, const UINT8 *Data,
                                   UINT16 Size) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE);
  Put32(&Command.Out, Index);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  PutSized(&Command.Out, Data, Size);
  Put16(&Command.Out, 0);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvWriteLockWithEmptyPassword(const TPM_TRANSPORT &Transport, UINT32 Index) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE_LOCK);
  Put32(&Command.Out, Index);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvReadAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index, UINT16 Size, UINT8 *Data) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_READ);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  Put16(&Command.Out, Size);
  Put16(&Command.Out, 0);
  RESPONSE Response;
  TPM_RC Code = Execute(Transport, &Command, &Response);
  Code = TakeSizedParameter(Response, Code, Data, Size);
  WipeSecret(&Response, sizeof Response);
  return Code;
}

TPM_RC TpmNvWriteAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index, const UINT8 *Data,
                            UINT16 Size) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  PutSized(&Command.Out, Data, Size);
  Put16(&Command.Out, 0);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvWriteLockAsPlatform(const TPM_TRANSPORT &Transport, UINT32 Index) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_NV_WRITE_LOCK);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  Put32(&Command.Out, Index);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  return Simple(Transport, &Command);
}

TPM_RC TpmClearAsPlatform(const TPM_TRANSPORT &Transport) {
  // Whoever holds the lockout authorization may have disabled the clear.
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_CLEAR_CONTROL);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  Put8(&Command.Out, 0);  // disable: NO
  const TPM_RC Code = Simple(Transport, &Command);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_CLEAR);
  Put32(&Command.Out, TPM_RH_PLATFORM);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  return Simple(Transport, &Command);
}

// NonceCaller must hold 32 bytes; it is copied into Session, where the next command's HMAC takes
// it from.
TPM_RC TpmStartSession(const TPM_TRANSPORT &Transport, UINT8 SessionType, const UINT8 *NonceCaller,
                       TPM_SESSION *Session) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_START_AUTH_SESSION);
  Put32(&Command.Out, TPM_RH_NULL);  // no salt key
  Put32(&Command.Out, TPM_RH_NULL);  // bound to nothing
  PutSized(&Command.Out, NonceCaller, TPM_SHA256_SIZE);
  // The encrypted salt, empty because no salt key was named.
  PutSized(&Command.Out, nullptr, 0);
  Put8(&Command.Out, SessionType);
  Put16(&Command.Out, TPM_ALG_NULL);  // no parameter encryption
  Put16(&Command.Out, TPM_ALG_SHA256);
  RESPONSE Response;
  TPM_RC Code = Execute(Transport, &Command, &Response);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  UINT32 ParametersLength = 0;
  // ResponseParameters steps over handles without returning them, so the handle is read first with
  // a separate reader. If the answer is too short for it, the second reader breaks in the same
  // place.
  WIRE_IN In = {Response.Bytes, Response.Length, HEADER_SIZE, FALSE};
  Session->Handle = Take32(&In);
  In = ResponseParameters(Response, 1, &ParametersLength);
  const UINT16 NonceLength = TakeSized(&In, Session->NonceTpm, sizeof Session->NonceTpm);
  CopyMem(Session->NonceCaller, NonceCaller, TPM_SHA256_SIZE);
  // The TPM has already opened the session and has few places for them, so one that cannot be used
  // is flushed at once.
  if (In.Broken || NonceLength != TPM_SHA256_SIZE) {
    (void)TpmFlushContext(Transport, Session->Handle);
    Code = TPM_RC_NO_RESPONSE;
  }
  return Code;
}

TPM_RC TpmFlushContext(const TPM_TRANSPORT &Transport, UINT32 Handle) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_FLUSH_CONTEXT);
  Put32(&Command.Out, Handle);
  return Simple(Transport, &Command);
}

// Ties the policy session to one command and extends its digest. It must come before
// TpmPolicyAuthValue to reach the digest of TpmChangeAuthPolicy.
TPM_RC TpmPolicyCommandCode(const TPM_TRANSPORT &Transport, UINT32 Session, UINT32 CommandCode) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_POLICY_COMMAND_CODE);
  Put32(&Command.Out, Session);
  Put32(&Command.Out, CommandCode);
  return Simple(Transport, &Command);
}

// Extends the policy digest and makes the TPM demand an HMAC keyed by the object's authorization
// value in the command that uses the session.
TPM_RC TpmPolicyAuthValue(const TPM_TRANSPORT &Transport, UINT32 Session) {
  COMMAND Command;
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_POLICY_AUTH_VALUE);
  Put32(&Command.Out, Session);
  return Simple(Transport, &Command);
}

TPM_RC TpmNvReadInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                          const UINT8 *Name, const UINT8 *AuthValue, UINTN AuthLength, UINT16 Size,
                          UINT8 *Data) {
  // The size, then offset 0: reading 64 bytes gives 00 40 00 00.
  const UINT8 Parameters[] = {static_cast<UINT8>(Size >> 8), static_cast<UINT8>(Size), 0, 0};
  const SESSION_COMMAND Call = {
      TPM_CC_NV_READ, Index,     2,          Name,       AuthValue,
      AuthLength,     AuthValue, AuthLength, Parameters, sizeof Parameters};
  UINT8 Out[TPM_BUFFER_SIZE];
  UINTN OutLength = 0;
  TPM_RC Code = RunInSession(Transport, Session, Call, Out, sizeof Out, &OutLength);
  if (Code == TPM_RC_SUCCESS) {
    WIRE_IN In = {Out, static_cast<UINT32>(OutLength), 0, FALSE};
    // RunInSession has checked who sent these bytes but not their form, so the inner size is
    // compared with the one asked for.
    if (TakeSized(&In, Data, Size) != Size || In.Broken) {
      Code = TPM_RC_NO_RESPONSE;
    }
  }
  WipeSecret(Out, sizeof Out);
  return Code;
}

TPM_RC TpmNvWriteInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                           const UINT8 *Name, const UINT8 *AuthValue, UINTN AuthLength,
                           const UINT8 *Data, UINT16 Size) {
  // Half a command buffer leaves the other half for the header, handles and authorization area.
  // Data that does not fit fails before anything is sent.
  UINT8 Parameters[TPM_BUFFER_SIZE / 2];
  WIRE_OUT Out = {Parameters, sizeof Parameters, 0, FALSE};
  PutSized(&Out, Data, Size);
  Put16(&Out, 0);  // offset
  if (Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  const SESSION_COMMAND Call = {TPM_CC_NV_WRITE, Index,     2,          Name,       AuthValue,
                                AuthLength,      AuthValue, AuthLength, Parameters, Out.Length};
  UINTN OutLength = 0;
  return RunInSession(Transport, Session, Call, nullptr, 0, &OutLength);
}

// Session must be a policy session that has run TpmPolicyCommandCode and TpmPolicyAuthValue, since
// a TPM allows this command by policy alone. NewAuth may be at most 32 bytes.
TPM_RC TpmNvChangeAuthInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                                const UINT8 *Name, const UINT8 *OldAuth, UINTN OldLength,
                                const UINT8 *NewAuth, UINTN NewLength) {
  UINT8 Parameters[2 + TPM_SHA256_SIZE];
  WIRE_OUT Out = {Parameters, sizeof Parameters, 0, FALSE};
  PutSized(&Out, NewAuth, NewLength);
  if (Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  // One handle, not two. The old value keys the command and the new one the answer, so a matching
  // answer also shows that the TPM took the new value.
  const SESSION_COMMAND Call = {TPM_CC_NV_CHANGE_AUTH,
                                Index,
                                1,
                                Name,
                                OldAuth,
                                OldLength,
                                NewAuth,
                                NewLength,
                                Parameters,
                                Out.Length};
  UINTN OutLength = 0;
  const TPM_RC Code = RunInSession(Transport, Session, Call, nullptr, 0, &OutLength);
  WipeSecret(Parameters, sizeof Parameters);
  return Code;
}

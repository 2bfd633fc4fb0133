#include "tpm/tpm_session.h"

#include "platform/memory.h"
#include "services/sha256.h"
#include "tpm/tpm_commands.h"
#include "tpm/tpm_crypto.h"
#include "tpm/tpm_wire.h"

namespace {

// The salt key's public area: ECC, SHA-256, restricted | decrypt | fixedTPM | fixedParent |
// sensitiveDataOrigin | userWithAuth | noDA, no policy, AES-128-CFB for its children, no
// scheme, NIST P-256, no KDF, and an empty unique field (the TPM puts the public point there).
// Fixed, so that the TPM derives the same key from the same seed at every boot.
constexpr UINT8 SALT_KEY_TEMPLATE[] = {
    0x00, 0x23,                          // TPM_ALG_ECC
    0x00, 0x0B,                          // nameAlg SHA-256
    0x00, 0x03, 0x04, 0x72,              // the attributes above
    0x00, 0x00,                          // authPolicy
    0x00, 0x06, 0x00, 0x80, 0x00, 0x43,  // AES, 128 bits, CFB
    0x00, 0x10,                          // scheme NULL
    0x00, 0x03,                          // NIST P-256
    0x00, 0x10,                          // KDF NULL
    0x00, 0x00, 0x00, 0x00,              // unique: x and y, empty
};
constexpr UINTN UNIQUE_AT = sizeof SALT_KEY_TEMPLATE - 4;
// The public area the TPM returns: the template with both coordinates, each a TPM2B.
constexpr UINTN SALT_KEY_PUBLIC_SIZE = UNIQUE_AT + 2 * static_cast<UINTN>(2 + TPM_P256_SIZE);

// The label of a session's salt, KDFe's input with its terminating zero.
constexpr char SALT_LABEL[] = "SECRET";

// SessionKey || AuthValue without its trailing zeros: the key of the session's HMACs and
// parameter masks. FALSE for an authValue longer than a digest, which no index of SHA-256 has.
BOOLEAN SessionValue(const TPM_SESSION &Session, const UINT8 *AuthValue, UINTN AuthLength,
                     UINT8 *Value, UINTN *KeyLength) {
  const UINTN Length = TpmTrimmedAuthLength(AuthValue, AuthLength);
  if (Length > TPM_SHA256_SIZE) {
    return FALSE;
  }
  CopyMem(Value, Session.SessionKey, TPM_SHA256_SIZE);
  if (Length > 0) {
    CopyMem(Value + TPM_SHA256_SIZE, AuthValue, Length);
  }
  *KeyLength = TPM_SHA256_SIZE + Length;
  return TRUE;
}

// One command through a salted session. Parameters are the command's, in the clear; with
// TPMA_SESSION_DECRYPT the content of the first (a TPM2B) is encrypted here, in place, before
// cpHash is taken. AuthValue keys the command and the parameter masks, ResponseKey the
// response's HMAC. With TPMA_SESSION_ENCRYPT the first response parameter's content is
// decrypted once the HMAC has checked out. The response parameters land in Out.
struct SESSION_CALL {
  UINT32 CommandCode;
  UINT32 Handles[2];
  UINT32 HandleCount;
  const UINT8 *Names;
  UINTN NamesLength;
  const UINT8 *AuthValue;
  UINTN AuthLength;
  const UINT8 *ResponseKey;
  UINTN ResponseKeyLength;
  UINT8 *Parameters;
  UINTN ParametersLength;
  UINT8 Attributes;
};

TPM_RC RunInSession(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, const SESSION_CALL &Call,
                    UINT8 *Out, UINTN OutCapacity, UINTN *OutLength) {
  UINT8 Value[2 * TPM_SHA256_SIZE];
  UINTN KeyLength = 0;
  if (!SessionValue(*Session, Call.AuthValue, Call.AuthLength, &Value[0], &KeyLength)) {
    return TPM_RC_NO_RESPONSE;
  }
  if ((Call.Attributes & TPMA_SESSION_DECRYPT) != 0) {
    WIRE_IN First = {Call.Parameters, static_cast<UINT32>(Call.ParametersLength), 0, FALSE};
    const UINT16 Size = Take16(&First);
    if (First.Broken || Size > Call.ParametersLength - 2) {
      WipeSecret(Value, sizeof Value);
      return TPM_RC_NO_RESPONSE;
    }
    TpmXorParameter(Value, KeyLength, Session->NonceCaller, Session->NonceTpm, Call.Parameters + 2,
                    Size);
  }
  UINT8 Hash[TPM_SHA256_SIZE];
  TpmCommandHash(Call.CommandCode, Call.Names, Call.NamesLength, Call.Parameters,
                 Call.ParametersLength, Hash);
  // continueSession clear: the session ends with the command.
  UINT8 Mac[TPM_SHA256_SIZE];
  TpmSessionHmac(*Session, Call.AuthValue, Call.AuthLength, Hash, FALSE, Call.Attributes, Mac);

  TPM_COMMAND Command;
  BeginCommand(&Command, TPM_ST_SESSIONS, Call.CommandCode);
  for (UINT32 Handle = 0; Handle < Call.HandleCount; Handle++) {
    Put32(&Command.Out, Call.Handles[Handle]);
  }
  PutAuthorization(&Command, Session->Handle, Session->NonceCaller, TPM_SHA256_SIZE,
                   Call.Attributes, Mac, sizeof Mac);
  PutBytes(&Command.Out, Call.Parameters, Call.ParametersLength);
  WipeSecret(Mac, sizeof Mac);
  TPM_RESPONSE Response;
  TPM_RC Code = TpmExecute(Transport, &Command, &Response);
  WipeSecret(&Command, sizeof Command);
  if (Code != TPM_RC_SUCCESS) {
    WipeSecret(Value, sizeof Value);
    WipeSecret(&Response, sizeof Response);
    return Code;
  }
  UINT32 ParametersLength = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &ParametersLength);
  const UINT8 *Parameters = TakeBytes(&In, ParametersLength);
  UINT8 NonceTpm[TPM_SHA256_SIZE];
  const UINT16 NonceLength = TakeSized(&In, NonceTpm, sizeof NonceTpm);
  const UINT8 Attributes = Take8(&In);
  UINT8 ResponseMac[TPM_SHA256_SIZE];
  const UINT16 MacLength = TakeSized(&In, ResponseMac, sizeof ResponseMac);
  Code = TPM_RC_NO_RESPONSE;
  if (!In.Broken && Parameters != nullptr && NonceLength == TPM_SHA256_SIZE &&
      MacLength == TPM_SHA256_SIZE && ParametersLength <= OutCapacity) {
    CopyMem(Session->NonceTpm, NonceTpm, sizeof NonceTpm);
    TpmResponseHash(Call.CommandCode, Parameters, ParametersLength, Hash);
    TpmSessionHmac(*Session, Call.ResponseKey, Call.ResponseKeyLength, Hash, TRUE, Attributes, Mac);
    if (SameBytes(Mac, ResponseMac, sizeof Mac)) {
      if (Out != nullptr && ParametersLength > 0) {
        CopyMem(Out, Parameters, ParametersLength);
      }
      *OutLength = ParametersLength;
      Code = TPM_RC_SUCCESS;
      if ((Call.Attributes & TPMA_SESSION_ENCRYPT) != 0) {
        WIRE_IN First = {Out, ParametersLength, 0, FALSE};
        const UINT16 Size = Out == nullptr ? 0 : Take16(&First);
        if (Out == nullptr || First.Broken || Size > ParametersLength - 2) {
          Code = TPM_RC_NO_RESPONSE;
        } else {
          TpmXorParameter(Value, KeyLength, Session->NonceTpm, Session->NonceCaller, Out + 2, Size);
        }
      }
    }
  }
  WipeSecret(Value, sizeof Value);
  WipeSecret(Mac, sizeof Mac);
  WipeSecret(&Response, sizeof Response);
  return Code;
}

// Names of the two handles of NV_Read and NV_Write: the authorizing entity's, the index's.
UINTN NvNames(const TPM_AUTHORIZATION &By, const UINT8 *IndexName, UINT8 *Names) {
  CopyMem(Names, By.Name, By.NameLength);
  CopyMem(Names + By.NameLength, IndexName, TPM_NAME_SIZE);
  return By.NameLength + TPM_NAME_SIZE;
}

}  // namespace

TPM_RC TpmCreateSaltKey(const TPM_TRANSPORT &Transport, const UINT8 *Pinned, TPM_SALT_KEY *Key) {
  UINT8 Public[SALT_KEY_PUBLIC_SIZE + 64];
  UINT16 Length = 0;
  UINT32 Handle = 0;
  const TPM_RC Code =
      TpmCreatePrimary(Transport, TPM_RH_ENDORSEMENT, SALT_KEY_TEMPLATE, sizeof SALT_KEY_TEMPLATE,
                       &Handle, Public, sizeof Public, &Length);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  // What came back must be the template with a point of the curve in its unique field; the
  // Name is ours, from those bytes, whatever Name the TPM reported.
  WIRE_IN In = {Public, Length, static_cast<UINT32>(UNIQUE_AT), FALSE};
  const UINT16 XLength = TakeSized(&In, Key->Public.X, TPM_P256_SIZE);
  const UINT16 YLength = TakeSized(&In, Key->Public.Y, TPM_P256_SIZE);
  BOOLEAN Usable = Length == SALT_KEY_PUBLIC_SIZE && !In.Broken && XLength == TPM_P256_SIZE &&
                   YLength == TPM_P256_SIZE && SameBytes(Public, SALT_KEY_TEMPLATE, UNIQUE_AT) &&
                   TpmP256OnCurve(Key->Public);
  Key->Name[0] = static_cast<UINT8>(TPM_ALG_SHA256 >> 8);
  Key->Name[1] = static_cast<UINT8>(TPM_ALG_SHA256);
  Sha256(Public, Length, Key->Name + 2);
  if (Usable && Pinned != nullptr && !SameBytes(Pinned, Key->Name, TPM_NAME_SIZE)) {
    Usable = FALSE;
  }
  if (!Usable) {
    (void)TpmFlushContext(Transport, Handle);
    return TPM_RC_NO_RESPONSE;
  }
  Key->Handle = Handle;
  return TPM_RC_SUCCESS;
}

BOOLEAN TpmPrepareSalt(const TPM_SALT_KEY &Key, const UINT8 *Fresh, TPM_SALT_PREPARED *Prepared) {
  // Two values of the one fresh input, each its own: the caller's nonce and the ephemeral
  // private key.
  ZeroMem(Prepared, sizeof *Prepared);
  UINT8 Bytes[TPM_SHA256_SIZE];
  UINT8 Scalar[TPM_P256_SIZE];
  UINT8 Shared[TPM_P256_SIZE];
  HmacSha256(Fresh, TPM_SHA256_SIZE, reinterpret_cast<const UINT8 *>("nonce"), 5, nullptr, 0,
             nullptr, 0, Prepared->NonceCaller);
  HmacSha256(Fresh, TPM_SHA256_SIZE, reinterpret_cast<const UINT8 *>("ecdh"), 4, nullptr, 0,
             nullptr, 0, Bytes);
  if (TpmP256ScalarFrom(Bytes, Scalar) &&
      TpmP256Ecdh(Scalar, Key.Public, &Prepared->Ephemeral, Shared)) {
    // salt = KDFe(Z, "SECRET", the ephemeral point's x, the salt key's x); the encrypted salt
    // is the ephemeral point.
    TpmKdfe(Shared, sizeof Shared, SALT_LABEL, Prepared->Ephemeral.X, TPM_P256_SIZE, Key.Public.X,
            TPM_P256_SIZE, 8 * TPM_SHA256_SIZE, Prepared->Salt);
    Prepared->KeyHandle = Key.Handle;
    Prepared->Ready = TRUE;
  }
  WipeSecret(Bytes, sizeof Bytes);
  WipeSecret(Scalar, sizeof Scalar);
  WipeSecret(Shared, sizeof Shared);
  return Prepared->Ready;
}

TPM_RC TpmStartPreparedSession(const TPM_TRANSPORT &Transport, const TPM_SALT_KEY &Key,
                               UINT8 SessionType, TPM_SALT_PREPARED *Prepared,
                               TPM_SESSION *Session) {
  TPM_RC Code = TPM_RC_NO_RESPONSE;
  if (Prepared->Ready && Prepared->KeyHandle == Key.Handle) {
    UINT8 EncryptedSalt[2 * (2 + TPM_P256_SIZE)];
    WIRE_OUT Out = {EncryptedSalt, sizeof EncryptedSalt, 0, FALSE};
    PutSized(&Out, Prepared->Ephemeral.X, TPM_P256_SIZE);
    PutSized(&Out, Prepared->Ephemeral.Y, TPM_P256_SIZE);
    CopyMem(Session->NonceCaller, Prepared->NonceCaller, TPM_SHA256_SIZE);
    Code =
        TpmStartAuthSession(Transport, Key.Handle, EncryptedSalt, sizeof EncryptedSalt, SessionType,
                            TRUE, Session->NonceCaller, &Session->Handle, Session->NonceTpm);
    if (Code == TPM_RC_SUCCESS) {
      TpmKdfa(Prepared->Salt, sizeof Prepared->Salt, "ATH", Session->NonceTpm, TPM_SHA256_SIZE,
              Session->NonceCaller, TPM_SHA256_SIZE, 8 * TPM_SHA256_SIZE, Session->SessionKey);
    }
  }
  WipeSecret(Prepared, sizeof *Prepared);
  return Code;
}

TPM_RC TpmStartSaltedSession(const TPM_TRANSPORT &Transport, const TPM_SALT_KEY &Key,
                             UINT8 SessionType, const UINT8 *Fresh, TPM_SESSION *Session) {
  TPM_SALT_PREPARED Prepared;
  (void)TpmPrepareSalt(Key, Fresh, &Prepared);
  return TpmStartPreparedSession(Transport, Key, SessionType, &Prepared, Session);
}

void TpmSessionHmac(const TPM_SESSION &Session, const UINT8 *AuthValue, UINTN AuthLength,
                    const UINT8 *ParameterHash, BOOLEAN Response, UINT8 Attributes, UINT8 *Mac) {
  UINT8 Nonces[2 * TPM_SHA256_SIZE + 1];
  CopyMem(Nonces, Response ? Session.NonceTpm : Session.NonceCaller, TPM_SHA256_SIZE);
  CopyMem(Nonces + TPM_SHA256_SIZE, Response ? Session.NonceCaller : Session.NonceTpm,
          TPM_SHA256_SIZE);
  Nonces[sizeof Nonces - 1] = Attributes;
  UINT8 Value[2 * TPM_SHA256_SIZE];
  UINTN KeyLength = 0;
  if (!SessionValue(Session, AuthValue, AuthLength, Value, &KeyLength)) {
    ZeroMem(Mac, TPM_SHA256_SIZE);  // matches no TPM's
    return;
  }
  HmacSha256(Value, KeyLength, ParameterHash, TPM_SHA256_SIZE, Nonces, sizeof Nonces, nullptr, 0,
             Mac);
  WipeSecret(Value, sizeof Value);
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

TPM_AUTHORIZATION TpmAuthorizeByIndex(UINT32 Index, const UINT8 *Name, const UINT8 *AuthValue,
                                      UINTN AuthLength) {
  TPM_AUTHORIZATION By = {};
  By.Handle = Index;
  CopyMem(By.Name, Name, TPM_NAME_SIZE);
  By.NameLength = TPM_NAME_SIZE;
  By.AuthValue = AuthValue;
  By.AuthLength = AuthLength;
  return By;
}

TPM_AUTHORIZATION TpmAuthorizeByHierarchy(UINT32 Hierarchy, const UINT8 *AuthValue,
                                          UINTN AuthLength) {
  TPM_AUTHORIZATION By = {};
  By.Handle = Hierarchy;
  WIRE_OUT Out = {By.Name, sizeof By.Name, 0, FALSE};
  Put32(&Out, Hierarchy);  // a permanent handle's Name is the handle
  By.NameLength = Out.Length;
  By.AuthValue = AuthValue;
  By.AuthLength = AuthLength;
  return By;
}

TPM_RC TpmNvReadEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session,
                          const TPM_AUTHORIZATION &By, UINT32 Index, const UINT8 *IndexName,
                          UINT16 Size, UINT8 *Data) {
  UINT8 Parameters[] = {static_cast<UINT8>(Size >> 8), static_cast<UINT8>(Size), 0, 0};
  UINT8 Names[2 * TPM_NAME_SIZE];
  const UINTN NamesLength = NvNames(By, IndexName, Names);
  const SESSION_CALL Call = {TPM_CC_NV_READ, {By.Handle, Index}, 2,
                             Names,          NamesLength,        By.AuthValue,
                             By.AuthLength,  By.AuthValue,       By.AuthLength,
                             Parameters,     sizeof Parameters,  TPMA_SESSION_ENCRYPT};
  UINT8 Out[TPM_BUFFER_SIZE];
  UINTN OutLength = 0;
  TPM_RC Code = RunInSession(Transport, Session, Call, Out, sizeof Out, &OutLength);
  if (Code == TPM_RC_SUCCESS) {
    WIRE_IN In = {Out, static_cast<UINT32>(OutLength), 0, FALSE};
    if (TakeSized(&In, Data, Size) != Size || In.Broken) {
      Code = TPM_RC_NO_RESPONSE;
    }
  }
  WipeSecret(Out, sizeof Out);
  return Code;
}

TPM_RC TpmNvWriteEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session,
                           const TPM_AUTHORIZATION &By, UINT32 Index, const UINT8 *IndexName,
                           const UINT8 *Data, UINT16 Size) {
  UINT8 Parameters[TPM_BUFFER_SIZE / 2];
  WIRE_OUT Out = {Parameters, sizeof Parameters, 0, FALSE};
  PutSized(&Out, Data, Size);
  Put16(&Out, 0);  // offset
  if (Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  UINT8 Names[2 * TPM_NAME_SIZE];
  const UINTN NamesLength = NvNames(By, IndexName, Names);
  const SESSION_CALL Call = {TPM_CC_NV_WRITE, {By.Handle, Index}, 2,
                             Names,           NamesLength,        By.AuthValue,
                             By.AuthLength,   By.AuthValue,       By.AuthLength,
                             Parameters,      Out.Length,         TPMA_SESSION_DECRYPT};
  UINTN OutLength = 0;
  const TPM_RC Code = RunInSession(Transport, Session, Call, nullptr, 0, &OutLength);
  WipeSecret(Parameters, sizeof Parameters);
  return Code;
}

TPM_RC TpmNvChangeAuthEncrypted(const TPM_TRANSPORT &Transport, TPM_SESSION *Session, UINT32 Index,
                                const UINT8 *Name, const UINT8 *OldAuth, UINTN OldLength,
                                const UINT8 *NewAuth, UINTN NewLength) {
  UINT8 Parameters[2 + TPM_SHA256_SIZE];
  WIRE_OUT Out = {Parameters, sizeof Parameters, 0, FALSE};
  PutSized(&Out, NewAuth, NewLength);
  if (Out.Spoilt) {
    return TPM_RC_NO_RESPONSE;
  }
  // The policy session keys newAuth's mask as an HMAC session would: with the index's present
  // authValue after the session key, which TPM2_PolicyAuthValue asks for (checked against
  // swtpm by a change from one password to another).
  const SESSION_CALL Call = {TPM_CC_NV_CHANGE_AUTH,
                             {Index, 0},
                             1,
                             Name,
                             TPM_NAME_SIZE,
                             OldAuth,
                             OldLength,
                             NewAuth,
                             NewLength,
                             Parameters,
                             Out.Length,
                             TPMA_SESSION_DECRYPT};
  UINTN OutLength = 0;
  const TPM_RC Code = RunInSession(Transport, Session, Call, nullptr, 0, &OutLength);
  WipeSecret(Parameters, sizeof Parameters);
  return Code;
}

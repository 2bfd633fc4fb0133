#include "login/tpm/tpm_verifier.h"

#include "platform/memory.h"

namespace {

// What earlier versions wrote into every index once it was keyed.
constexpr UINT8 FIXED_BINDING[TPM_VERIFIER_DATA_SIZE] = {'P', 'W', 'L', 'O', 'C', 'K', 0, 1};

// PolicySize stays 0 from the zeroed struct, so this index has no policy; TpmReadSettings relies
// on that when it checks an index it finds.
TPM_NV_PUBLIC SettingsPublic(UINT32 Index, UINT32 Attributes) {
  TPM_NV_PUBLIC Public = {};
  Public.Index = Index;
  Public.NameAlg = TPM_ALG_SHA256;
  Public.Attributes = Attributes;
  Public.DataSize = TPM_SETTINGS_SIZE;
  return Public;
}

// The attributes of an index as defined, without the states the TPM adds.
UINT32 DefinedAttributes(const TPM_NV_PUBLIC &Public) {
  return Public.Attributes & ~(TPMA_NV_WRITTEN | TPMA_NV_WRITELOCKED);
}

BOOLEAN IsSettingsCopy(const TPM_NV_PUBLIC &Public, UINT32 Attributes) {
  return DefinedAttributes(Public) == Attributes && Public.DataSize == TPM_SETTINGS_SIZE &&
                 Public.PolicySize == 0
             ? TRUE
             : FALSE;
}

// A platform copy of the old attributes goes, and one only the platform reads comes in its
// place, with the same contents. A cut in between loses the copy, which the next DXE writes
// again from the store's settings.
TPM_RC RedefineOldPlatformSettings(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                                   TPM_SALT_KEY_SOURCE SaltKey) {
  TPM_NV_PUBLIC Found;
  UINT8 Name[TPM_NAME_SIZE];
  TPM_RC Code = TpmNvReadPublic(Transport, TPM_SETTINGS_PLATFORM_INDEX, &Found, Name);
  if (Code != TPM_RC_SUCCESS ||
      !IsSettingsCopy(Found, TPM_SETTINGS_OLD_ATTRIBUTES | TPMA_NV_PLATFORMCREATE)) {
    return Code;
  }
  UINT8 Settings[TPM_SETTINGS_SIZE];
  const BOOLEAN Written = (Found.Attributes & TPMA_NV_WRITTEN) != 0 ? TRUE : FALSE;
  if (Written) {
    Code = TpmNvReadWithPassword(Transport, TPM_SETTINGS_PLATFORM_INDEX, TPM_SETTINGS_SIZE, nullptr,
                                 0, Settings);
    if (Code != TPM_RC_SUCCESS) {
      return Code;
    }
  }
  Code = TpmNvUndefineSpace(Transport, TPM_RH_PLATFORM, TPM_SETTINGS_PLATFORM_INDEX);
  if (Code == TPM_RC_SUCCESS) {
    Code = TpmNvDefineSpace(Transport, TPM_RH_PLATFORM,
                            SettingsPublic(TPM_SETTINGS_PLATFORM_INDEX, TPM_SETTINGS_ATTRIBUTES));
  }
  if (Code == TPM_RC_SUCCESS && Written) {
    Code = TpmKeepSettings(Transport, Nonce, SaltKey, Settings);
  }
  return Code;
}

// Serves both as the template for defining the index and as the pattern IsOurs compares with, so a
// change here makes indices already defined count as foreign.
TPM_NV_PUBLIC VerifierPublic(UINT32 Index, UINT32 Attributes) {
  TPM_NV_PUBLIC Public = {};
  Public.Index = Index;
  Public.NameAlg = TPM_ALG_SHA256;
  Public.Attributes = Attributes;
  Public.PolicySize = TPM_SHA256_SIZE;
  TpmChangeAuthPolicy(Public.Policy);
  Public.DataSize = TPM_VERIFIER_DATA_SIZE;
  return Public;
}

BOOLEAN IsOurs(const TPM_NV_PUBLIC &Found, UINT32 Attributes) {
  const TPM_NV_PUBLIC Wanted = VerifierPublic(Found.Index, Attributes);
  if ((Found.Attributes & ~TPMA_NV_WRITTEN) != Attributes || Found.DataSize != Wanted.DataSize ||
      Found.PolicySize != Wanted.PolicySize) {
    return FALSE;
  }
  return SameBytes(Found.Policy, Wanted.Policy, TPM_SHA256_SIZE);
}

// The Name is a hash over the public area, attributes included, and goes into the session HMACs.
// It must be read again whenever the attributes change, or later commands are refused.
TPM_RC Refresh(TPM_VERIFIER *Verifier) {
  return TpmNvReadPublic(Verifier->Transport, Verifier->Index, &Verifier->Public, Verifier->Name);
}

// Every session is salted by the pinned key: without it no session starts, and the command
// fails closed. Prepared (may be null) is the salt made ahead.
TPM_RC StartSessionFrom(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                        TPM_SALT_KEY_SOURCE SaltKey, TPM_SALT_PREPARED *Prepared, UINT8 Type,
                        TPM_SESSION *Session) {
  const TPM_SALT_KEY *Key = SaltKey(Transport);
  if (Key == nullptr) {
    return TPM_RC_NO_RESPONSE;
  }
  if (Prepared != nullptr && Prepared->Ready) {
    if (Prepared->KeyHandle == Key->Handle) {
      return TpmStartPreparedSession(Transport, *Key, Type, Prepared, Session);
    }
    WipeSecret(Prepared, sizeof *Prepared);  // made for a key since flushed
  }
  UINT8 Fresh[TPM_SHA256_SIZE];
  Nonce(Transport, Fresh);
  const TPM_RC Code = TpmStartSaltedSession(Transport, *Key, Type, Fresh, Session);
  WipeSecret(Fresh, sizeof Fresh);
  return Code;
}

TPM_RC StartSession(const TPM_VERIFIER &Verifier, UINT8 Type, TPM_SESSION *Session) {
  return StartSessionFrom(Verifier.Transport, Verifier.Nonce, Verifier.SaltKey, Verifier.Prepared,
                          Type, Session);
}

// A session that ended in a failure stays loaded in the TPM.
void EndFailedSession(const TPM_VERIFIER &Verifier, const TPM_SESSION &Session) {
  (void)TpmFlushContext(Verifier.Transport, Session.Handle);
}

void Done(const TPM_VERIFIER &Verifier, const char *Step) {
  if (Verifier.Progress != nullptr) {
    Verifier.Progress(Step);
  }
}

TPM_RC WriteVerifierData(TPM_VERIFIER *Verifier, const UINT8 *Auth, UINTN Length) {
  TPM_SESSION Session;
  TPM_RC Code = StartSession(*Verifier, TPM_SE_HMAC, &Session);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  Code = TpmNvWriteEncrypted(Verifier->Transport, &Session,
                             TpmAuthorizeByIndex(Verifier->Index, Verifier->Name, Auth, Length),
                             Verifier->Index, Verifier->Name, Verifier->Binding,
                             TPM_VERIFIER_DATA_SIZE);
  if (Code != TPM_RC_SUCCESS) {
    EndFailedSession(*Verifier, Session);
    return Code;
  }
  Done(*Verifier, "tpm-written");
  return Refresh(Verifier);
}

}  // namespace

TPM_RC TpmDefinePlatformVerifier(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                                 TPM_SALT_KEY_SOURCE SaltKey) {
  const TPM_NV_PUBLIC Wanted[] = {
      VerifierPublic(TPM_VERIFIER_PLATFORM_INDEX, TPM_VERIFIER_ATTRIBUTES | TPMA_NV_PLATFORMCREATE),
      SettingsPublic(TPM_SETTINGS_PLATFORM_INDEX, TPM_SETTINGS_ATTRIBUTES)};
  TPM_RC Result = RedefineOldPlatformSettings(Transport, Nonce, SaltKey);
  Result = TpmBaseCode(Result) == TPM_RC_HANDLE ? TPM_RC_SUCCESS : Result;
  for (const TPM_NV_PUBLIC &Public : Wanted) {
    TPM_NV_PUBLIC Found;
    UINT8 Name[TPM_NAME_SIZE];
    TPM_RC Code = TpmNvReadPublic(Transport, Public.Index, &Found, Name);
    if (TpmBaseCode(Code) == TPM_RC_HANDLE) {
      Code = TpmNvDefineSpace(Transport, TPM_RH_PLATFORM, Public);
    }
    if (Code != TPM_RC_SUCCESS && Code != TPM_RC_NV_DEFINED && Result == TPM_RC_SUCCESS) {
      Result = Code;
    }
  }
  return Result;
}

TPM_VERIFIER_STATE TpmOpenVerifier(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                                   TPM_SALT_KEY_SOURCE SaltKey, TPM_VERIFIER *Verifier) {
  Verifier->Transport = Transport;
  Verifier->Nonce = Nonce;
  Verifier->SaltKey = SaltKey;
  Verifier->Progress = nullptr;
  Verifier->Prepared = nullptr;
  // The caller sets a fresh binding before keying; until then the verifier holds a defined one.
  ZeroMem(Verifier->Binding, sizeof Verifier->Binding);
  Verifier->Index = TPM_VERIFIER_PLATFORM_INDEX;
  UINT32 Attributes = TPM_VERIFIER_ATTRIBUTES | TPMA_NV_PLATFORMCREATE;
  TPM_RC Code = Refresh(Verifier);
  if (TpmBaseCode(Code) == TPM_RC_HANDLE) {
    Verifier->Index = TPM_VERIFIER_OWNER_INDEX;
    Attributes = TPM_VERIFIER_ATTRIBUTES;
    Code = Refresh(Verifier);
    if (TpmBaseCode(Code) == TPM_RC_HANDLE) {
      Code = TpmNvDefineSpace(Transport, TPM_RH_OWNER,
                              VerifierPublic(TPM_VERIFIER_OWNER_INDEX, Attributes));
      if (Code == TPM_RC_SUCCESS) {
        Code = Refresh(Verifier);
      }
    }
  }
  if (Code != TPM_RC_SUCCESS || !IsOurs(Verifier->Public, Attributes)) {
    return TpmVerifierFailed;
  }
  if ((Verifier->Public.Attributes & TPMA_NV_WRITTEN) != 0) {
    return TpmVerifierKeyed;
  }
  // Only an index whose authValue is still empty lets the empty one read it, and then says it
  // was never written; a keyed one refuses it, and counts that one failure.
  Code = TpmNvReadWithPassword(Transport, Verifier->Index, TPM_VERIFIER_DATA_SIZE, nullptr, 0);
  if (Code == TPM_RC_NV_UNINITIALIZED) {
    return TpmVerifierUnkeyed;
  }
  const TPM_RC Base = TpmBaseCode(Code);
  return Base == TPM_RC_AUTH_FAIL || Base == TPM_RC_LOCKOUT ? TpmVerifierKeyed : TpmVerifierFailed;
}

void TpmPrepareSession(const TPM_VERIFIER &Verifier) {
  if (Verifier.Prepared == nullptr || Verifier.Prepared->Ready) {
    return;
  }
  const TPM_SALT_KEY *Key = Verifier.SaltKey(Verifier.Transport);
  if (Key == nullptr) {
    return;
  }
  UINT8 Fresh[TPM_SHA256_SIZE];
  Verifier.Nonce(Verifier.Transport, Fresh);
  (void)TpmPrepareSalt(*Key, Fresh, Verifier.Prepared);
  WipeSecret(Fresh, sizeof Fresh);
}

TPM_TRY_RESULT TpmTryVerifier(TPM_VERIFIER *Verifier, const UINT8 *Digest, UINTN Length,
                              TPM_RC *Code) {
  TPM_SESSION Session;
  *Code = StartSession(*Verifier, TPM_SE_HMAC, &Session);
  if (*Code != TPM_RC_SUCCESS) {
    return TpmBaseCode(*Code) == TPM_RC_LOCKOUT ? TpmTryLockedOut : TpmTryFailed;
  }
  UINT8 Data[TPM_VERIFIER_DATA_SIZE];
  *Code = TpmNvReadEncrypted(Verifier->Transport, &Session,
                             TpmAuthorizeByIndex(Verifier->Index, Verifier->Name, Digest, Length),
                             Verifier->Index, Verifier->Name, TPM_VERIFIER_DATA_SIZE, Data);
  if (*Code == TPM_RC_SUCCESS) {
    CopyMem(Verifier->Binding, Data, sizeof Data);
    return TpmTryGranted;
  }
  EndFailedSession(*Verifier, Session);
  const TPM_RC Base = TpmBaseCode(*Code);
  if (*Code == TPM_RC_NV_UNINITIALIZED) {
    // The right authValue on an index keyed but never written: that answer carries no HMAC,
    // so the grant stands only once the write, whose answer does, has gone through.
    *Code = WriteVerifierData(Verifier, Digest, Length);
    return *Code == TPM_RC_SUCCESS ? TpmTryGranted : TpmTryFailed;
  }
  return Base == TPM_RC_AUTH_FAIL ? TpmTryDenied
         : Base == TPM_RC_LOCKOUT ? TpmTryLockedOut
                                  : TpmTryFailed;
}

TPM_RC TpmKeyVerifier(TPM_VERIFIER *Verifier, const UINT8 *Old, UINTN OldLength, const UINT8 *New,
                      UINTN NewLength) {
  TPM_SESSION Session;
  TPM_RC Code = StartSession(*Verifier, TPM_SE_POLICY, &Session);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  Code = TpmPolicyCommandCode(Verifier->Transport, Session.Handle, TPM_CC_NV_CHANGE_AUTH);
  if (Code == TPM_RC_SUCCESS) {
    Code = TpmPolicyAuthValue(Verifier->Transport, Session.Handle);
  }
  if (Code == TPM_RC_SUCCESS) {
    Code = TpmNvChangeAuthEncrypted(Verifier->Transport, &Session, Verifier->Index, Verifier->Name,
                                    Old, Old == nullptr ? 0 : OldLength, New, NewLength);
  }
  if (Code != TPM_RC_SUCCESS) {
    EndFailedSession(*Verifier, Session);
    return Code;
  }
  Done(*Verifier, "tpm-keyed");
  if ((Verifier->Public.Attributes & TPMA_NV_WRITTEN) != 0) {
    return TPM_RC_SUCCESS;
  }
  return WriteVerifierData(Verifier, New, NewLength);
}

TPM_RC TpmBindVerifier(TPM_VERIFIER *Verifier, const UINT8 *Auth, UINTN Length,
                       const UINT8 *Binding) {
  UINT8 Kept[TPM_VERIFIER_DATA_SIZE];
  CopyMem(Kept, Verifier->Binding, sizeof Kept);
  CopyMem(Verifier->Binding, Binding, sizeof Kept);
  const TPM_RC Code = WriteVerifierData(Verifier, Auth, Length);
  if (Code != TPM_RC_SUCCESS) {
    CopyMem(Verifier->Binding, Kept, sizeof Kept);
  }
  return Code;
}

BOOLEAN TpmBindingIsFixed(const UINT8 *Binding) {
  return SameBytes(Binding, FIXED_BINDING, sizeof FIXED_BINDING);
}

TPM_BINDING_VERDICT TpmJudgeBinding(const UINT8 *Kept, const UINT8 *Read) {
  if (Kept == nullptr) {
    return TpmBindingAdopted;
  }
  return SameBytes(Kept, Read, TPM_VERIFIER_DATA_SIZE) ? TpmBindingMatches : TpmBindingForeign;
}

TPM_RC TpmReadSettings(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                       TPM_SALT_KEY_SOURCE SaltKey, UINT8 *Settings) {
  TPM_NV_PUBLIC Public;
  UINT8 Name[TPM_NAME_SIZE];
  TPM_RC Code = TpmNvReadPublic(Transport, TPM_SETTINGS_PLATFORM_INDEX, &Public, Name);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  if (!IsSettingsCopy(Public, TPM_SETTINGS_ATTRIBUTES)) {
    return TPM_RC_NO_RESPONSE;  // not the lock's
  }
  if ((Public.Attributes & TPMA_NV_WRITTEN) == 0) {
    return TPM_RC_NV_UNINITIALIZED;
  }
  TPM_SESSION Session;
  Code = StartSessionFrom(Transport, Nonce, SaltKey, nullptr, TPM_SE_HMAC, &Session);
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  Code =
      TpmNvReadEncrypted(Transport, &Session, TpmAuthorizeByHierarchy(TPM_RH_PLATFORM, nullptr, 0),
                         TPM_SETTINGS_PLATFORM_INDEX, Name, TPM_SETTINGS_SIZE, Settings);
  if (Code != TPM_RC_SUCCESS) {
    (void)TpmFlushContext(Transport, Session.Handle);
  }
  return Code;
}

TPM_RC TpmKeepSettings(const TPM_TRANSPORT &Transport, TPM_NONCE_SOURCE Nonce,
                       TPM_SALT_KEY_SOURCE SaltKey, const UINT8 *Settings) {
  UINT8 Kept[TPM_SETTINGS_SIZE];
  TPM_RC Code = TpmReadSettings(Transport, Nonce, SaltKey, Kept);
  if (Code != TPM_RC_NV_UNINITIALIZED) {
    return Code;
  }
  TPM_NV_PUBLIC Public;
  UINT8 Name[TPM_NAME_SIZE];
  Code = TpmNvReadPublic(Transport, TPM_SETTINGS_PLATFORM_INDEX, &Public, Name);
  TPM_SESSION Session;
  if (Code == TPM_RC_SUCCESS) {
    Code = StartSessionFrom(Transport, Nonce, SaltKey, nullptr, TPM_SE_HMAC, &Session);
  }
  if (Code != TPM_RC_SUCCESS) {
    return Code;
  }
  Code =
      TpmNvWriteEncrypted(Transport, &Session, TpmAuthorizeByHierarchy(TPM_RH_PLATFORM, nullptr, 0),
                          TPM_SETTINGS_PLATFORM_INDEX, Name, Settings, TPM_SETTINGS_SIZE);
  if (Code != TPM_RC_SUCCESS) {
    (void)TpmFlushContext(Transport, Session.Handle);
    return Code;
  }
  // The lock carries nothing secret: the platform's password session serves.
  return TpmNvWriteLockWithEmptyPassword(Transport, TPM_RH_PLATFORM, TPM_SETTINGS_PLATFORM_INDEX);
}

TPM_RC TpmDropOwnerSettings(const TPM_TRANSPORT &Transport) {
  TPM_NV_PUBLIC Public;
  UINT8 Name[TPM_NAME_SIZE];
  const TPM_RC Code = TpmNvReadPublic(Transport, TPM_SETTINGS_OWNER_INDEX, &Public, Name);
  if (TpmBaseCode(Code) == TPM_RC_HANDLE) {
    return TPM_RC_SUCCESS;
  }
  if (Code != TPM_RC_SUCCESS || !IsSettingsCopy(Public, TPM_SETTINGS_OLD_ATTRIBUTES)) {
    return Code == TPM_RC_SUCCESS ? TPM_RC_NO_RESPONSE : Code;  // someone else's: left alone
  }
  return TpmNvUndefineSpace(Transport, TPM_RH_OWNER, TPM_SETTINGS_OWNER_INDEX);
}

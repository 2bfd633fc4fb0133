#include "tpm/tpm_crypto.h"

#include "platform/memory.h"
#include "services/sha256.h"

namespace {

// The longest label the client uses ("ATH", "XOR") with its zero, and room to spare.
constexpr UINTN LABEL_CAPACITY = 16;
constexpr UINTN NONCE_CAPACITY = 64;

}  // namespace

void HmacSha256(const UINT8 *Key, UINTN KeyLength, const UINT8 *Part1, UINTN Length1,
                const UINT8 *Part2, UINTN Length2, const UINT8 *Part3, UINTN Length3, UINT8 *Mac) {
  UINT8 Pad[SHA256_BLOCK_SIZE];
  ZeroMem(Pad, sizeof Pad);
  if (KeyLength > SHA256_BLOCK_SIZE) {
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
    Byte ^= 0x36 ^ 0x5C;
  }
  Sha256Init(&Context);
  Sha256Update(&Context, Pad, sizeof Pad);
  Sha256Update(&Context, Inner, sizeof Inner);
  Sha256Final(&Context, Mac);
  WipeSecret(Pad, sizeof Pad);
  WipeSecret(Inner, sizeof Inner);
  WipeSecret(&Context, sizeof Context);
}

namespace {

// KDFa's output, copied into Out or (Xor) XORed into it block by block, so that no buffer of a
// parameter's size is needed for its mask.
void Kdfa(const UINT8 *Key, UINTN KeyLength, const char *Label, const UINT8 *ContextU,
          UINTN ULength, const UINT8 *ContextV, UINTN VLength, UINT32 Bits, UINT8 *Out,
          BOOLEAN Xor) {
  // counter || label || 0 || contextU || contextV || bits, the counter patched per block.
  UINT8 Input[4 + LABEL_CAPACITY + 2 * NONCE_CAPACITY + 4];
  UINTN Length = 4;
  for (UINTN Byte = 0; Label[Byte] != '\0' && Byte < LABEL_CAPACITY - 1; Byte++) {
    Input[Length++] = static_cast<UINT8>(Label[Byte]);
  }
  Input[Length++] = 0;
  const UINT8 *Contexts[] = {ContextU, ContextV};
  const UINTN ContextLengths[] = {ULength, VLength};
  for (UINTN Part = 0; Part < 2; Part++) {
    const UINTN PartLength =
        ContextLengths[Part] < NONCE_CAPACITY ? ContextLengths[Part] : NONCE_CAPACITY;
    if (Contexts[Part] != nullptr && PartLength > 0) {
      CopyMem(Input + Length, Contexts[Part], PartLength);
      Length += PartLength;
    }
  }
  Input[Length++] = static_cast<UINT8>(Bits >> 24);
  Input[Length++] = static_cast<UINT8>(Bits >> 16);
  Input[Length++] = static_cast<UINT8>(Bits >> 8);
  Input[Length++] = static_cast<UINT8>(Bits);
  const UINTN Wanted = Bits / 8;
  UINT8 Block[SHA256_DIGEST_SIZE];
  UINTN Done = 0;
  for (UINT32 Counter = 1; Done < Wanted; Counter++) {
    Input[0] = static_cast<UINT8>(Counter >> 24);
    Input[1] = static_cast<UINT8>(Counter >> 16);
    Input[2] = static_cast<UINT8>(Counter >> 8);
    Input[3] = static_cast<UINT8>(Counter);
    HmacSha256(Key, KeyLength, Input, Length, nullptr, 0, nullptr, 0, Block);
    for (UINTN Byte = 0; Byte < sizeof Block && Done < Wanted; Byte++, Done++) {
      Out[Done] = Xor ? static_cast<UINT8>(Out[Done] ^ Block[Byte]) : Block[Byte];
    }
  }
  WipeSecret(Block, sizeof Block);
}

}  // namespace

void TpmKdfa(const UINT8 *Key, UINTN KeyLength, const char *Label, const UINT8 *ContextU,
             UINTN ULength, const UINT8 *ContextV, UINTN VLength, UINT32 Bits, UINT8 *Out) {
  Kdfa(Key, KeyLength, Label, ContextU, ULength, ContextV, VLength, Bits, Out, FALSE);
}

void TpmXorParameter(const UINT8 *Key, UINTN KeyLength, const UINT8 *NonceNewer,
                     const UINT8 *NonceOlder, UINT8 *Data, UINTN Length) {
  Kdfa(Key, KeyLength, "XOR", NonceNewer, SHA256_DIGEST_SIZE, NonceOlder, SHA256_DIGEST_SIZE,
       static_cast<UINT32>(Length * 8), Data, TRUE);
}

void TpmKdfe(const UINT8 *Z, UINTN ZLength, const char *Label, const UINT8 *PartyU, UINTN ULength,
             const UINT8 *PartyV, UINTN VLength, UINT32 Bits, UINT8 *Out) {
  const UINT8 COUNTER[] = {0, 0, 0, 1};
  const UINT8 ZERO = 0;
  UINTN LabelLength = 0;
  while (Label[LabelLength] != '\0') {
    LabelLength++;
  }
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, COUNTER, sizeof COUNTER);
  Sha256Update(&Context, Z, ZLength);
  Sha256Update(&Context, reinterpret_cast<const UINT8 *>(Label), LabelLength);
  Sha256Update(&Context, &ZERO, 1);
  Sha256Update(&Context, PartyU, ULength);
  Sha256Update(&Context, PartyV, VLength);
  UINT8 Block[SHA256_DIGEST_SIZE];
  Sha256Final(&Context, Block);
  const UINTN Wanted = Bits / 8 < sizeof Block ? Bits / 8 : sizeof Block;
  CopyMem(Out, Block, Wanted);
  WipeSecret(Block, sizeof Block);
  WipeSecret(&Context, sizeof Context);
}

UINTN TpmTrimmedAuthLength(const UINT8 *AuthValue, UINTN Length) {
  if (AuthValue == nullptr) {
    return 0;
  }
  while (Length > 0 && AuthValue[Length - 1] == 0) {
    Length--;
  }
  return Length;
}

#include "services/pbkdf2.h"

#include "platform/memory.h"
#include "services/sha256.h"

namespace {

// HMAC keyed once: the hash states after the inner and the outer padded key block. Every
// later message then costs only its own blocks, which is what makes the iterations cheap
// enough to be many.
struct HMAC_SHA256_KEY {
  SHA256_CONTEXT Inner;
  SHA256_CONTEXT Outer;
};

void HmacSha256SetKey(HMAC_SHA256_KEY *Hmac, const UINT8 *Key, UINTN KeyLength) {
  UINT8 Block[SHA256_BLOCK_SIZE];
  ZeroMem(Block, sizeof Block);
  // A key longer than a block is replaced by its hash.
  if (KeyLength > SHA256_BLOCK_SIZE) {
    Sha256(Key, KeyLength, Block);
  } else {
    CopyMem(Block, Key, KeyLength);
  }
  UINT8 Padded[SHA256_BLOCK_SIZE];
  for (UINTN Index = 0; Index < SHA256_BLOCK_SIZE; Index++) {
    Padded[Index] = static_cast<UINT8>(Block[Index] ^ 0x36);
  }
  Sha256Init(&Hmac->Inner);
  Sha256Update(&Hmac->Inner, Padded, sizeof Padded);
  for (UINTN Index = 0; Index < SHA256_BLOCK_SIZE; Index++) {
    Padded[Index] = static_cast<UINT8>(Block[Index] ^ 0x5C);
  }
  Sha256Init(&Hmac->Outer);
  Sha256Update(&Hmac->Outer, Padded, sizeof Padded);
  WipeSecret(Block, sizeof Block);
  WipeSecret(Padded, sizeof Padded);
}

// Finishes an HMAC whose message went into Inner (a copy of the keyed inner state).
void HmacSha256Finish(const HMAC_SHA256_KEY *Hmac, SHA256_CONTEXT *Inner, UINT8 *Mac) {
  UINT8 InnerHash[SHA256_DIGEST_SIZE];
  Sha256Final(Inner, InnerHash);
  SHA256_CONTEXT Outer;
  CopyMem(&Outer, &Hmac->Outer, sizeof Outer);
  Sha256Update(&Outer, InnerHash, sizeof InnerHash);
  Sha256Final(&Outer, Mac);
  WipeSecret(InnerHash, sizeof InnerHash);
}

}  // namespace

void Pbkdf2HmacSha256(const UINT8 *Password, UINTN PasswordLength, const UINT8 *Salt,
                      UINTN SaltLength, UINT32 Iterations, UINT8 *Output, UINTN OutputLength) {
  if (Iterations == 0) {
    Iterations = 1;
  }
  HMAC_SHA256_KEY Hmac;
  HmacSha256SetKey(&Hmac, Password, PasswordLength);

  SHA256_CONTEXT Inner;
  UINT8 Chain[SHA256_DIGEST_SIZE];  // U_j of the block being derived
  UINT8 Block[SHA256_DIGEST_SIZE];  // T_i, the exclusive-or of every U_j
  for (UINT32 BlockIndex = 1; OutputLength > 0; BlockIndex++) {
    // U_1 = PRF(Password, Salt || INT(BlockIndex)), the index as four big-endian bytes.
    const UINT8 Index[4] = {static_cast<UINT8>(BlockIndex >> 24),
                            static_cast<UINT8>(BlockIndex >> 16),
                            static_cast<UINT8>(BlockIndex >> 8), static_cast<UINT8>(BlockIndex)};
    CopyMem(&Inner, &Hmac.Inner, sizeof Inner);
    Sha256Update(&Inner, Salt, SaltLength);
    Sha256Update(&Inner, Index, sizeof Index);
    HmacSha256Finish(&Hmac, &Inner, Chain);
    CopyMem(Block, Chain, sizeof Block);
    // U_j = PRF(Password, U_{j-1}).
    for (UINT32 Round = 1; Round < Iterations; Round++) {
      CopyMem(&Inner, &Hmac.Inner, sizeof Inner);
      Sha256Update(&Inner, Chain, sizeof Chain);
      HmacSha256Finish(&Hmac, &Inner, Chain);
      for (UINTN Byte = 0; Byte < sizeof Block; Byte++) {
        Block[Byte] = static_cast<UINT8>(Block[Byte] ^ Chain[Byte]);
      }
    }
    const UINTN Take = OutputLength < sizeof Block ? OutputLength : sizeof Block;
    CopyMem(Output, Block, Take);
    Output += Take;
    OutputLength -= Take;
  }
  WipeSecret(&Hmac, sizeof Hmac);
  WipeSecret(&Inner, sizeof Inner);
  WipeSecret(Chain, sizeof Chain);
  WipeSecret(Block, sizeof Block);
}

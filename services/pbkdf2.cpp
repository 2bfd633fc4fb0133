#include "services/pbkdf2.h"

#include "platform/memory.h"
#include "services/sha256.h"

namespace {

#define SHA256_STATE_WORDS 8

// HMAC keyed once: the hash states after the inner and the outer padded key block. Every
// message then costs only its own blocks.
struct HMAC_SHA256_KEY {
  UINT32 Inner[SHA256_STATE_WORDS];
  UINT32 Outer[SHA256_STATE_WORDS];
};

// A message of one digest's length after a keyed block: the digest, then SHA-256 padding for
// 64 + 32 bytes. Every U_j after the first and every outer hash is such a block, so the inner
// loop fills in 32 bytes and compresses, with no buffering and no padding work.
struct DIGEST_BLOCK {
  UINT8 Bytes[SHA256_BLOCK_SIZE];
};

void PrepareDigestBlock(DIGEST_BLOCK *Block) {
  ZeroMem(Block->Bytes, sizeof Block->Bytes);
  Block->Bytes[SHA256_DIGEST_SIZE] = 0x80;
  constexpr UINT32 BITS = (SHA256_BLOCK_SIZE + SHA256_DIGEST_SIZE) * 8;
  Block->Bytes[SHA256_BLOCK_SIZE - 2] = static_cast<UINT8>(BITS >> 8);
  Block->Bytes[SHA256_BLOCK_SIZE - 1] = static_cast<UINT8>(BITS);
}

void StoreBigEndian(const UINT32 *State, UINT8 *Bytes) {
  for (UINTN Index = 0; Index < SHA256_STATE_WORDS; Index++) {
    Bytes[4 * Index] = static_cast<UINT8>(State[Index] >> 24);
    Bytes[4 * Index + 1] = static_cast<UINT8>(State[Index] >> 16);
    Bytes[4 * Index + 2] = static_cast<UINT8>(State[Index] >> 8);
    Bytes[4 * Index + 3] = static_cast<UINT8>(State[Index]);
  }
}

void CopyState(UINT32 *To, const UINT32 *From) {
  for (UINTN Index = 0; Index < SHA256_STATE_WORDS; Index++) {
    To[Index] = From[Index];
  }
}

void HmacSha256SetKey(HMAC_SHA256_KEY *Hmac, const UINT8 *Key, UINTN KeyLength) {
  UINT8 Block[SHA256_BLOCK_SIZE];
  ZeroMem(Block, sizeof Block);
  // A key longer than a block is replaced by its hash.
  if (KeyLength > SHA256_BLOCK_SIZE) {
    Sha256(Key, KeyLength, Block);
  } else {
    CopyMem(Block, Key, KeyLength);
  }
  SHA256_CONTEXT Context;
  UINT8 Padded[SHA256_BLOCK_SIZE];
  for (UINTN Index = 0; Index < SHA256_BLOCK_SIZE; Index++) {
    Padded[Index] = static_cast<UINT8>(Block[Index] ^ 0x36);
  }
  Sha256Init(&Context);
  Sha256Compress(Context.State, Padded);
  CopyState(Hmac->Inner, Context.State);
  for (UINTN Index = 0; Index < SHA256_BLOCK_SIZE; Index++) {
    Padded[Index] = static_cast<UINT8>(Block[Index] ^ 0x5C);
  }
  Sha256Init(&Context);
  Sha256Compress(Context.State, Padded);
  CopyState(Hmac->Outer, Context.State);
  WipeSecret(Block, sizeof Block);
  WipeSecret(Padded, sizeof Padded);
  WipeSecret(&Context, sizeof Context);
}

// Outer half of an HMAC: the inner hash waits in Outer's first 32 bytes; the MAC goes to
// Mac (32 bytes).
void HmacSha256Outer(const HMAC_SHA256_KEY *Hmac, const DIGEST_BLOCK *Outer, UINT32 *State,
                     UINT8 *Mac) {
  CopyState(State, Hmac->Outer);
  Sha256Compress(State, Outer->Bytes);
  StoreBigEndian(State, Mac);
}

// The hash keeps its working variables (the keyed states among them) in frames of its own,
// below the caller's, where no wipe of a named buffer reaches: on the way out this stretch
// of stack is zeroed, deeper than those frames go.
__attribute__((noinline)) void WipeStackBelow() {
  UINT8 Stretch[2048];
  WipeSecret(Stretch, sizeof Stretch);
}

}  // namespace

void Pbkdf2HmacSha256(const UINT8 *Password, UINTN PasswordLength, const UINT8 *Salt,
                      UINTN SaltLength, UINT32 Iterations, UINT8 *Output, UINTN OutputLength) {
  if (Iterations == 0) {
    Iterations = 1;
  }
  HMAC_SHA256_KEY Hmac;
  HmacSha256SetKey(&Hmac, Password, PasswordLength);

  SHA256_CONTEXT Context;
  UINT32 State[SHA256_STATE_WORDS];
  DIGEST_BLOCK Chain;               // U_j in its first 32 bytes, padded as the next inner message
  DIGEST_BLOCK Outer;               // an inner hash, padded as the outer message
  UINT8 Block[SHA256_DIGEST_SIZE];  // T_i, the exclusive-or of every U_j
  PrepareDigestBlock(&Chain);
  PrepareDigestBlock(&Outer);
  for (UINT32 BlockIndex = 1; OutputLength > 0; BlockIndex++) {
    // U_1 = PRF(Password, Salt || INT(BlockIndex)), the index as four big-endian bytes; the
    // salt may be of any length, so this inner hash goes through the buffered interface.
    const UINT8 Index[4] = {static_cast<UINT8>(BlockIndex >> 24),
                            static_cast<UINT8>(BlockIndex >> 16),
                            static_cast<UINT8>(BlockIndex >> 8), static_cast<UINT8>(BlockIndex)};
    Sha256Init(&Context);
    CopyState(Context.State, Hmac.Inner);
    Context.TotalLength = SHA256_BLOCK_SIZE;
    Sha256Update(&Context, Salt, SaltLength);
    Sha256Update(&Context, Index, sizeof Index);
    Sha256Final(&Context, Outer.Bytes);
    HmacSha256Outer(&Hmac, &Outer, State, Chain.Bytes);
    CopyMem(Block, Chain.Bytes, sizeof Block);
    // U_j = PRF(Password, U_{j-1}): two compressions, U_j left in Chain for the next round.
    for (UINT32 Round = 1; Round < Iterations; Round++) {
      CopyState(State, Hmac.Inner);
      Sha256Compress(State, Chain.Bytes);
      StoreBigEndian(State, Outer.Bytes);
      HmacSha256Outer(&Hmac, &Outer, State, Chain.Bytes);
      for (UINTN Byte = 0; Byte < sizeof Block; Byte++) {
        Block[Byte] = static_cast<UINT8>(Block[Byte] ^ Chain.Bytes[Byte]);
      }
    }
    const UINTN Take = OutputLength < sizeof Block ? OutputLength : sizeof Block;
    CopyMem(Output, Block, Take);
    Output += Take;
    OutputLength -= Take;
  }
  WipeSecret(&Hmac, sizeof Hmac);
  WipeSecret(&Context, sizeof Context);
  WipeSecret(State, sizeof State);
  WipeSecret(&Chain, sizeof Chain);
  WipeSecret(&Outer, sizeof Outer);
  WipeSecret(Block, sizeof Block);
  WipeStackBelow();
  Sha256WipeRegisters();
}

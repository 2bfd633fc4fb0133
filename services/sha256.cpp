#include "services/sha256.h"

#include "platform/memory.h"

namespace {

constexpr UINT32 RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr UINT32 InitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline UINT32 RotateRight(UINT32 Value, unsigned Count) {
  return (Value >> Count) | (Value << (32 - Count));
}

void Compress(UINT32 *State, const UINT8 *Block) {
  UINT32 Schedule[64];
  for (UINTN Index = 0; Index < 16; Index++) {
    // Message words are big-endian.
    Schedule[Index] = static_cast<UINT32>(Block[4 * Index]) << 24 |
                      static_cast<UINT32>(Block[4 * Index + 1]) << 16 |
                      static_cast<UINT32>(Block[4 * Index + 2]) << 8 |
                      static_cast<UINT32>(Block[4 * Index + 3]);
  }
  for (UINTN Index = 16; Index < 64; Index++) {
    const UINT32 W15 = Schedule[Index - 15];
    const UINT32 W2 = Schedule[Index - 2];
    const UINT32 Sigma0 = RotateRight(W15, 7) ^ RotateRight(W15, 18) ^ (W15 >> 3);
    const UINT32 Sigma1 = RotateRight(W2, 17) ^ RotateRight(W2, 19) ^ (W2 >> 10);
    Schedule[Index] = Schedule[Index - 16] + Sigma0 + Schedule[Index - 7] + Sigma1;
  }

  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  UINT32 E = State[4], F = State[5], G = State[6], H = State[7];
  for (UINTN Index = 0; Index < 64; Index++) {
    const UINT32 Sum1 = RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25);
    const UINT32 Choose = (E & F) ^ (~E & G);
    const UINT32 T1 = H + Sum1 + Choose + RoundConstants[Index] + Schedule[Index];
    const UINT32 Sum0 = RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22);
    const UINT32 Majority = (A & B) ^ (A & C) ^ (B & C);
    const UINT32 T2 = Sum0 + Majority;
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
  // The schedule is derived from the message, which may be a password.
  WipeSecret(Schedule, sizeof Schedule);
}

}  // namespace

void Sha256Init(SHA256_CONTEXT *Context) {
  CopyMem(Context->State, InitialState, sizeof InitialState);
  Context->TotalLength = 0;
  ZeroMem(Context->Block, sizeof Context->Block);
  Context->BlockLength = 0;
}

void Sha256Update(SHA256_CONTEXT *Context, const UINT8 *Data, UINTN Length) {
  Context->TotalLength += Length;
  while (Length > 0) {
    UINTN Take = SHA256_BLOCK_SIZE - Context->BlockLength;
    if (Take > Length) {
      Take = Length;
    }
    CopyMem(Context->Block + Context->BlockLength, Data, Take);
    Context->BlockLength += Take;
    Data += Take;
    Length -= Take;
    if (Context->BlockLength == SHA256_BLOCK_SIZE) {
      Compress(Context->State, Context->Block);
      Context->BlockLength = 0;
    }
  }
}

void Sha256Final(SHA256_CONTEXT *Context, UINT8 *Digest) {
  const UINT64 BitLength = Context->TotalLength * 8;
  // Padding: one 1 bit, zeros up to 56 bytes into a block, then the length in bits,
  // big-endian. A block with no room for the length is followed by one more.
  Context->Block[Context->BlockLength++] = 0x80;
  if (Context->BlockLength > SHA256_BLOCK_SIZE - 8) {
    ZeroMem(Context->Block + Context->BlockLength, SHA256_BLOCK_SIZE - Context->BlockLength);
    Compress(Context->State, Context->Block);
    Context->BlockLength = 0;
  }
  ZeroMem(Context->Block + Context->BlockLength,
          SHA256_BLOCK_SIZE - 8 - Context->BlockLength);
  for (UINTN Index = 0; Index < 8; Index++) {
    Context->Block[SHA256_BLOCK_SIZE - 1 - Index] = static_cast<UINT8>(BitLength >> (8 * Index));
  }
  Compress(Context->State, Context->Block);

  for (UINTN Index = 0; Index < 8; Index++) {
    const UINT32 Word = Context->State[Index];
    Digest[4 * Index] = static_cast<UINT8>(Word >> 24);
    Digest[4 * Index + 1] = static_cast<UINT8>(Word >> 16);
    Digest[4 * Index + 2] = static_cast<UINT8>(Word >> 8);
    Digest[4 * Index + 3] = static_cast<UINT8>(Word);
  }
  WipeSecret(Context, sizeof *Context);
}

void Sha256Compress(UINT32 *State, const UINT8 *Block) { Compress(State, Block); }

void Sha256(const UINT8 *Data, UINTN Length, UINT8 *Digest) {
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, Data, Length);
  Sha256Final(&Context, Digest);
}

#include "services/sha256.h"

#include "platform/memory.h"
#include "services/cpu_sha256.h"

const UINT32 SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

constexpr UINT32 InitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline UINT32 RotateRight(UINT32 Value, unsigned Count) {
  return (Value >> Count) | (Value << (32 - Count));
}

inline UINT32 LoadBigEndian(const UINT8 *Bytes) {
  UINT32 Word;
  __builtin_memcpy(&Word, Bytes, sizeof Word);
  return __builtin_bswap32(Word);
}

// One round of the portable compression: D and H change, the caller moves the names.
__attribute__((always_inline)) inline void Round(UINT32 A, UINT32 B, UINT32 C, UINT32 &D, UINT32 E,
                                                 UINT32 F, UINT32 G, UINT32 &H,
                                                 UINT32 ConstantAndWord) {
  H += (RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25)) + (G ^ (E & (F ^ G))) +
       ConstantAndWord;
  D += H;
  H += (RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22)) + ((A & B) | (C & (A | B)));
}

// Schedule word Index (0 to 63) plus its round constant, computed as the round needs it.
// Only sixteen words are kept: word i replaces word i - 16 in the ring.
__attribute__((always_inline)) inline UINT32 NextWord(UINT32 *Ring, const UINT8 *Block,
                                                      UINTN Index) {
  UINT32 &Word = Ring[Index & 15];
  if (Index < 16) {
    Word = LoadBigEndian(Block + 4 * Index);
  } else {
    const UINT32 W15 = Ring[(Index - 15) & 15];
    const UINT32 W2 = Ring[(Index - 2) & 15];
    Word += (RotateRight(W15, 7) ^ RotateRight(W15, 18) ^ (W15 >> 3)) + Ring[(Index - 7) & 15] +
            (RotateRight(W2, 17) ^ RotateRight(W2, 19) ^ (W2 >> 10));
  }
  return Word + SHA256_ROUND_CONSTANTS[Index];
}

// The schedule ring is derived from the message, which may be a password: zeroed word by
// word, behind the same barrier as WipeSecret.
inline void WipeRing(UINT32 *Ring) {
  auto *Words = reinterpret_cast<volatile UINT64 *>(Ring);
  for (UINTN Index = 0; Index < 8; Index++) {
    Words[Index] = 0;
  }
  __asm__ __volatile__("" : : "r"(Ring) : "memory");
}

void CompressPortable(UINT32 *State, const UINT8 *Block) {
  alignas(8) UINT32 Ring[16];
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  UINT32 E = State[4], F = State[5], G = State[6], H = State[7];
  // Two rounds per pass, after which every name moves on by two. Unrolling all eight rounds
  // of a full turn, so that no name moves, gains nothing more and triples the code.
  for (UINTN Index = 0; Index < 64; Index += 2) {
    Round(A, B, C, D, E, F, G, H, NextWord(Ring, Block, Index));
    Round(H, A, B, C, D, E, F, G, NextWord(Ring, Block, Index + 1));
    const UINT32 NextA = G, NextB = H, NextC = A, NextD = B;
    const UINT32 NextE = C, NextF = D, NextG = E, NextH = F;
    A = NextA;
    B = NextB;
    C = NextC;
    D = NextD;
    E = NextE;
    F = NextF;
    G = NextG;
    H = NextH;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
  WipeRing(Ring);
}

SHA256_ENGINE Engine = Sha256EngineUnchosen;

void Compress(UINT32 *State, const UINT8 *Block) {
  if (Sha256ActiveEngine() == Sha256EngineShaExtensions) {
    CpuSha256Compress(State, Block);
  } else {
    CompressPortable(State, Block);
  }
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
  ZeroMem(Context->Block + Context->BlockLength, SHA256_BLOCK_SIZE - 8 - Context->BlockLength);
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

void Sha256Compress(UINT32 *State, const UINT8 *Block) {
  Compress(State, Block);
}

SHA256_ENGINE Sha256ActiveEngine() {
  if (Engine == Sha256EngineUnchosen) {
    Engine = CpuSha256Usable() ? Sha256EngineShaExtensions : Sha256EnginePortable;
  }
  return Engine;
}

BOOLEAN Sha256SelectEngine(SHA256_ENGINE Wanted) {
  if (Wanted == Sha256EngineShaExtensions && !CpuSha256Usable()) {
    return FALSE;
  }
  if (Wanted != Sha256EnginePortable && Wanted != Sha256EngineShaExtensions) {
    return FALSE;
  }
  Engine = Wanted;
  return TRUE;
}

void Sha256WipeRegisters() {
  if (Engine == Sha256EngineShaExtensions) {
    CpuSha256WipeRegisters();
  }
}

void Sha256(const UINT8 *Data, UINTN Length, UINT8 *Digest) {
  SHA256_CONTEXT Context;
  Sha256Init(&Context);
  Sha256Update(&Context, Data, Length);
  Sha256Final(&Context, Digest);
}

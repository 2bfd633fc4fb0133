// The SHA-256 compression on the Armv8 Cryptographic Extension's SHA-256 instructions
// (SHA256H, SHA256H2, SHA256SU0, SHA256SU1). The images are built with general registers only,
// so that no other code leaves secrets in vector registers; this file alone is compiled for the
// instructions (-march=armv8-a+sha2, which clang's <arm_neon.h> needs for the whole file), and
// its compression runs only after CpuSha256Usable has asked both the processor and the firmware.
#include "services/cpu_sha256.h"

#include <arm_neon.h>

#include "services/sha256.h"

namespace {

// ID_AA64ISAR0_EL1.SHA2, bits 15:12: 1 for SHA-256, 2 for SHA-256 and SHA-512.
constexpr unsigned ISAR0_SHA2_SHIFT = 12;
// CPACR_EL1.FPEN and, under a host kernel at EL2 (HCR_EL2.E2H set), CPTR_EL2.FPEN, bits 21:20:
// 0b11 lets FP/SIMD instructions run at EL1 and EL0 without a trap.
constexpr UINT64 FPEN_MASK = 3ULL << 20;
// CPTR_EL2.TFP (bit 10) without E2H: set, FP/SIMD instructions trap to EL2.
constexpr UINT64 CPTR_EL2_TFP = 1ULL << 10;
constexpr UINT64 HCR_EL2_E2H = 1ULL << 34;

BOOLEAN CpuHasSha256() {
  UINT64 Features = 0;
  __asm__ __volatile__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(Features));
  return ((Features >> ISAR0_SHA2_SHIFT) & 0xF) >= 1 ? TRUE : FALSE;
}

// Boot services run at EL1 or EL2, where the register that traps FP/SIMD can be read; the UEFI
// specification has firmware enable the unit, and this asks whether it did.
BOOLEAN FirmwareEnabledSimd() {
  UINT64 Level = 0;
  __asm__ __volatile__("mrs %0, CurrentEL" : "=r"(Level));
  Level = (Level >> 2) & 3;
  if (Level == 1) {
    UINT64 Cpacr = 0;
    __asm__ __volatile__("mrs %0, CPACR_EL1" : "=r"(Cpacr));
    return (Cpacr & FPEN_MASK) == FPEN_MASK ? TRUE : FALSE;
  }
  if (Level == 2) {
    UINT64 Hcr = 0, Cptr = 0;
    __asm__ __volatile__("mrs %0, HCR_EL2" : "=r"(Hcr));
    __asm__ __volatile__("mrs %0, CPTR_EL2" : "=r"(Cptr));
    if ((Hcr & HCR_EL2_E2H) != 0) {
      return (Cptr & FPEN_MASK) == FPEN_MASK ? TRUE : FALSE;
    }
    return (Cptr & CPTR_EL2_TFP) == 0 ? TRUE : FALSE;
  }
  return FALSE;
}

// Four rounds: SHA256H takes ABCD forward, SHA256H2 EFGH from the ABCD of before.
__attribute__((always_inline)) inline void FourRounds(uint32x4_t &Abcd, uint32x4_t &Efgh,
                                                      uint32x4_t Words, UINTN Index) {
  const uint32x4_t Sum = vaddq_u32(Words, vld1q_u32(SHA256_ROUND_CONSTANTS + Index));
  const uint32x4_t Before = Abcd;
  Abcd = vsha256hq_u32(Abcd, Efgh, Sum);
  Efgh = vsha256h2q_u32(Efgh, Before, Sum);
}

// W[i+16..i+19] from W[i..i+15], held as four groups of four.
__attribute__((always_inline)) inline uint32x4_t NextWords(uint32x4_t W0, uint32x4_t W4,
                                                           uint32x4_t W8, uint32x4_t W12) {
  return vsha256su1q_u32(vsha256su0q_u32(W0, W4), W8, W12);
}

// Four big-endian message words.
__attribute__((always_inline)) inline uint32x4_t LoadWords(const UINT8 *Bytes) {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(Bytes)));
}

}  // namespace

BOOLEAN CpuSha256Usable() {
  return CpuHasSha256() && FirmwareEnabledSimd() ? TRUE : FALSE;
}

// Everything the compression holds stays in vector registers, none of it in memory.
void CpuSha256Compress(UINT32 *State, const UINT8 *Block) {
  uint32x4_t Abcd = vld1q_u32(State);
  uint32x4_t Efgh = vld1q_u32(State + 4);
  const uint32x4_t StartAbcd = Abcd, StartEfgh = Efgh;

  uint32x4_t W0 = LoadWords(Block), W4 = LoadWords(Block + 16);
  uint32x4_t W8 = LoadWords(Block + 32), W12 = LoadWords(Block + 48);
  for (UINTN Index = 0; Index < 64; Index += 16) {
    FourRounds(Abcd, Efgh, W0, Index);
    FourRounds(Abcd, Efgh, W4, Index + 4);
    FourRounds(Abcd, Efgh, W8, Index + 8);
    FourRounds(Abcd, Efgh, W12, Index + 12);
    W0 = NextWords(W0, W4, W8, W12);
    W4 = NextWords(W4, W8, W12, W0);
    W8 = NextWords(W8, W12, W0, W4);
    W12 = NextWords(W12, W0, W4, W8);
  }
  vst1q_u32(State, vaddq_u32(Abcd, StartAbcd));
  vst1q_u32(State + 4, vaddq_u32(Efgh, StartEfgh));
}

// The firmware may save the vector registers anywhere later (an exception's handler, a call
// that saves the vector state). The AArch64 convention preserves the lower halves of v8 to v15
// alone; everything else may hold the compression's message words and states. All 32 are
// zeroed here, and the compiler, told that v8 to v15 change, restores their lower halves (the
// caller's d8 to d15) on the way out, which clears their upper halves too.
void CpuSha256WipeRegisters() {
  __asm__ __volatile__(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
      :
      :
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",
        "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26",
        "v27", "v28", "v29", "v30", "v31");
}

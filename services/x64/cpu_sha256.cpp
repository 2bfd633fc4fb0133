// The SHA extensions' compression. The images are built with general registers only, since
// firmware need not enable SSE (some leave CR4.OSFXSR clear, and every SSE instruction then
// raises #UD); the two functions here are compiled for the extensions by attribute, and run
// only after CpuSha256Usable has asked both the processor and the firmware.
#include "services/cpu_sha256.h"

#include "services/sha256.h"

// The Windows target's <immintrin.h> includes the headers only of the extensions the whole
// file is compiled for, which here is none: the ones used are named one by one, after it.
// clang-format off
#include <immintrin.h>
#include <emmintrin.h>
#include <tmmintrin.h>
#include <smmintrin.h>
#include <shaintrin.h>
// clang-format on

namespace {

constexpr UINT32 CPUID_SSSE3 = 1U << 9;    // CPUID.01H:ECX
constexpr UINT32 CPUID_SSE4_1 = 1U << 19;  // CPUID.01H:ECX
constexpr UINT32 CPUID_SHA = 1U << 29;     // CPUID.(EAX=07H,ECX=0):EBX
constexpr UINT64 CR0_EM = 1U << 2;         // x87 and SSE instructions raise #UD (emulation)
constexpr UINT64 CR0_TS = 1U << 3;         // the first one raises #NM (task switched)
constexpr UINT64 CR4_OSFXSR = 1U << 9;     // the firmware saves and restores the SSE state

UINT32 Cpuid(UINT32 Leaf, UINT32 *Ebx, UINT32 *Ecx) {
  UINT32 Eax = Leaf, Edx = 0;
  *Ecx = 0;
  __asm__ __volatile__("cpuid" : "+a"(Eax), "=b"(*Ebx), "+c"(*Ecx), "=d"(Edx));
  return Eax;
}

BOOLEAN CpuHasShaExtensions() {
  UINT32 Ebx = 0, Ecx = 0;
  if (Cpuid(0, &Ebx, &Ecx) < 7) {
    return FALSE;
  }
  // SSSE3 and SSE4.1 for the shuffles and the blend around the SHA instructions.
  Cpuid(1, &Ebx, &Ecx);
  if ((Ecx & CPUID_SSSE3) == 0 || (Ecx & CPUID_SSE4_1) == 0) {
    return FALSE;
  }
  Cpuid(7, &Ebx, &Ecx);
  return (Ebx & CPUID_SHA) != 0 ? TRUE : FALSE;
}

// Boot services run at ring 0, where the control registers can be read.
BOOLEAN FirmwareEnabledSse() {
  UINT64 Cr0 = 0, Cr4 = 0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Cr4));
  return (Cr4 & CR4_OSFXSR) != 0 && (Cr0 & (CR0_EM | CR0_TS)) == 0 ? TRUE : FALSE;
}

// Only what carries this attribute may use vector registers; the helpers are always inlined
// into CpuSha256Compress, so that the one function holds the whole instruction path.
#define SHA_EXTENSIONS __attribute__((target("sha,sse4.1"), always_inline)) inline

// Four rounds per pair of SHA256RNDS2; the instructions want the state as ABEF and CDGH.
SHA_EXTENSIONS void FourRounds(__m128i &Abef, __m128i &Cdgh, __m128i Words, UINTN Index) {
  __m128i Sum = _mm_add_epi32(
      Words, _mm_loadu_si128(reinterpret_cast<const __m128i *>(SHA256_ROUND_CONSTANTS + Index)));
  Cdgh = _mm_sha256rnds2_epu32(Cdgh, Abef, Sum);
  Sum = _mm_shuffle_epi32(Sum, 0x0E);
  Abef = _mm_sha256rnds2_epu32(Abef, Cdgh, Sum);
}

// W[i+16..i+19] from W[i..i+15], held as four groups of four.
SHA_EXTENSIONS __m128i NextWords(__m128i W0, __m128i W4, __m128i W8, __m128i W12) {
  return _mm_sha256msg2_epu32(
      _mm_add_epi32(_mm_sha256msg1_epu32(W0, W4), _mm_alignr_epi8(W12, W8, 4)), W12);
}

// Four big-endian message words.
SHA_EXTENSIONS __m128i LoadWords(const UINT8 *Bytes, __m128i ByteOrder) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Bytes)), ByteOrder);
}

}  // namespace

BOOLEAN CpuSha256Usable() {
  return CpuHasShaExtensions() && FirmwareEnabledSse() ? TRUE : FALSE;
}

// Everything the compression holds stays in vector registers, none of it in memory.
__attribute__((target("sha,sse4.1"))) void CpuSha256Compress(UINT32 *State, const UINT8 *Block) {
  const __m128i ByteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i Low = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(State)),
                                        0xB1);  // C D A B
  const __m128i High = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(State + 4)), 0x1B);  // E F G H
  __m128i Abef = _mm_alignr_epi8(Low, High, 8);
  __m128i Cdgh = _mm_blend_epi16(High, Low, 0xF0);
  const __m128i StartAbef = Abef, StartCdgh = Cdgh;

  __m128i W0 = LoadWords(Block, ByteOrder), W4 = LoadWords(Block + 16, ByteOrder);
  __m128i W8 = LoadWords(Block + 32, ByteOrder), W12 = LoadWords(Block + 48, ByteOrder);
  for (UINTN Index = 0; Index < 64; Index += 16) {
    FourRounds(Abef, Cdgh, W0, Index);
    FourRounds(Abef, Cdgh, W4, Index + 4);
    FourRounds(Abef, Cdgh, W8, Index + 8);
    FourRounds(Abef, Cdgh, W12, Index + 12);
    W0 = NextWords(W0, W4, W8, W12);
    W4 = NextWords(W4, W8, W12, W0);
    W8 = NextWords(W8, W12, W0, W4);
    W12 = NextWords(W12, W0, W4, W8);
  }
  Abef = _mm_add_epi32(Abef, StartAbef);
  Cdgh = _mm_add_epi32(Cdgh, StartCdgh);

  const __m128i Feba = _mm_shuffle_epi32(Abef, 0x1B);
  const __m128i Dchg = _mm_shuffle_epi32(Cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(State), _mm_blend_epi16(Feba, Dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(State + 4), _mm_alignr_epi8(Dchg, Feba, 8));
}

// The firmware may save the vector registers anywhere later (an interrupt's handler, a call
// that saves the vector state). Under the UEFI calling convention XMM6 to XMM15 are preserved
// across calls, so they hold the caller's values again by the time this runs; the host's
// convention, under which the tests run this code too, preserves none.
__attribute__((target("sse2"))) void CpuSha256WipeRegisters() {
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
#if !defined(_WIN32)
  __asm__ __volatile__(
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15"
      :
      :
      : "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// The AArch64 stubs of the simulated firmware. The UEFI convention is the host's own
// (AAPCS64), so the stubs need not translate: they clear what the callee could otherwise save
// of the caller's, and keep what a test wants to see the moment a call returns.
#include <asm/sigcontext.h>

#include <cstring>

#include "tests/sim/driver_stack.h"
#include "tests/sim/host_cpu.h"

namespace sim {

// The call stub (x0 = function, x1 = the seven arguments). It keeps the caller's callee-saved
// registers (x19 to x29, x30, d8 to d15) in its own frame, clears them, every other general
// register but x18 (the platform's, which UEFI code leaves alone) and every vector register
// whole, and calls the function with its arguments in x0 to x6. Nothing of the stack is the
// callee's: SimCallAreaTop is the stack pointer at the call.
extern "C" {
UINT64 SimCallEfi(const void *Function, const UINT64 *Arguments);
__attribute__((visibility("hidden"))) UINT8 *SimCallAreaTop = nullptr;
UINT64 SimCallEfiKeepingScratchVectors(const void *Function, const UINT64 *Arguments,
                                       UINT8 *Registers);
}

// clang-format off
asm(R"(
  .text
  .globl SimCallEfi
  .hidden SimCallEfi
  .type SimCallEfi, %function
SimCallEfi:
  stp x29, x30, [sp, #-160]!
  stp x19, x20, [sp, #16]
  stp x21, x22, [sp, #32]
  stp x23, x24, [sp, #48]
  stp x25, x26, [sp, #64]
  stp x27, x28, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x9, sp
  adrp x10, SimCallAreaTop
  str x9, [x10, :lo12:SimCallAreaTop]
  mov x16, x0
  mov x17, x1
  ldp x0, x1, [x17]
  ldp x2, x3, [x17, #16]
  ldp x4, x5, [x17, #32]
  ldr x6, [x17, #48]
  mov x7, xzr
  mov x8, xzr
  mov x9, xzr
  mov x10, xzr
  mov x11, xzr
  mov x12, xzr
  mov x13, xzr
  mov x14, xzr
  mov x15, xzr
  mov x17, xzr
  mov x19, xzr
  mov x20, xzr
  mov x21, xzr
  mov x22, xzr
  mov x23, xzr
  mov x24, xzr
  mov x25, xzr
  mov x26, xzr
  mov x27, xzr
  mov x28, xzr
  mov x29, xzr
  movi v0.16b, #0
  movi v1.16b, #0
  movi v2.16b, #0
  movi v3.16b, #0
  movi v4.16b, #0
  movi v5.16b, #0
  movi v6.16b, #0
  movi v7.16b, #0
  movi v8.16b, #0
  movi v9.16b, #0
  movi v10.16b, #0
  movi v11.16b, #0
  movi v12.16b, #0
  movi v13.16b, #0
  movi v14.16b, #0
  movi v15.16b, #0
  movi v16.16b, #0
  movi v17.16b, #0
  movi v18.16b, #0
  movi v19.16b, #0
  movi v20.16b, #0
  movi v21.16b, #0
  movi v22.16b, #0
  movi v23.16b, #0
  movi v24.16b, #0
  movi v25.16b, #0
  movi v26.16b, #0
  movi v27.16b, #0
  movi v28.16b, #0
  movi v29.16b, #0
  movi v30.16b, #0
  movi v31.16b, #0
  blr x16
  ldp d14, d15, [sp, #144]
  ldp d12, d13, [sp, #128]
  ldp d10, d11, [sp, #112]
  ldp d8, d9, [sp, #96]
  ldp x27, x28, [sp, #80]
  ldp x25, x26, [sp, #64]
  ldp x23, x24, [sp, #48]
  ldp x21, x22, [sp, #32]
  ldp x19, x20, [sp, #16]
  ldp x29, x30, [sp], #160
  ret
  .size SimCallEfi, .-SimCallEfi

  .globl SimCallEfiKeepingScratchVectors
  .hidden SimCallEfiKeepingScratchVectors
  .type SimCallEfiKeepingScratchVectors, %function
SimCallEfiKeepingScratchVectors:
  stp x29, x30, [sp, #-32]!
  str x19, [sp, #16]
  mov x29, sp
  mov x19, x2
  mov x16, x0
  mov x17, x1
  ldp x0, x1, [x17]
  ldp x2, x3, [x17, #16]
  mov x17, x19
  ld1 {v0.16b, v1.16b, v2.16b, v3.16b}, [x17], #64
  ld1 {v4.16b, v5.16b, v6.16b, v7.16b}, [x17], #64
  ld1 {v16.16b, v17.16b, v18.16b, v19.16b}, [x17], #64
  ld1 {v20.16b, v21.16b, v22.16b, v23.16b}, [x17], #64
  ld1 {v24.16b, v25.16b, v26.16b, v27.16b}, [x17], #64
  ld1 {v28.16b, v29.16b, v30.16b, v31.16b}, [x17], #64
  ld1 {v8.d}[1], [x17], #8
  ld1 {v9.d}[1], [x17], #8
  ld1 {v10.d}[1], [x17], #8
  ld1 {v11.d}[1], [x17], #8
  ld1 {v12.d}[1], [x17], #8
  ld1 {v13.d}[1], [x17], #8
  ld1 {v14.d}[1], [x17], #8
  ld1 {v15.d}[1], [x17], #8
  blr x16
  st1 {v0.16b, v1.16b, v2.16b, v3.16b}, [x19], #64
  st1 {v4.16b, v5.16b, v6.16b, v7.16b}, [x19], #64
  st1 {v16.16b, v17.16b, v18.16b, v19.16b}, [x19], #64
  st1 {v20.16b, v21.16b, v22.16b, v23.16b}, [x19], #64
  st1 {v24.16b, v25.16b, v26.16b, v27.16b}, [x19], #64
  st1 {v28.16b, v29.16b, v30.16b, v31.16b}, [x19], #64
  st1 {v8.d}[1], [x19], #8
  st1 {v9.d}[1], [x19], #8
  st1 {v10.d}[1], [x19], #8
  st1 {v11.d}[1], [x19], #8
  st1 {v12.d}[1], [x19], #8
  st1 {v13.d}[1], [x19], #8
  st1 {v14.d}[1], [x19], #8
  st1 {v15.d}[1], [x19], #8
  ldr x19, [sp, #16]
  ldp x29, x30, [sp], #32
  ret
  .size SimCallEfiKeepingScratchVectors, .-SimCallEfiKeepingScratchVectors

  .globl ClearScratchVectorRegisters
  .hidden ClearScratchVectorRegisters
  .type ClearScratchVectorRegisters, %function
ClearScratchVectorRegisters:
  movi v0.16b, #0
  movi v1.16b, #0
  movi v2.16b, #0
  movi v3.16b, #0
  movi v4.16b, #0
  movi v5.16b, #0
  movi v6.16b, #0
  movi v7.16b, #0
  mov v8.d[1], xzr
  mov v9.d[1], xzr
  mov v10.d[1], xzr
  mov v11.d[1], xzr
  mov v12.d[1], xzr
  mov v13.d[1], xzr
  mov v14.d[1], xzr
  mov v15.d[1], xzr
  movi v16.16b, #0
  movi v17.16b, #0
  movi v18.16b, #0
  movi v19.16b, #0
  movi v20.16b, #0
  movi v21.16b, #0
  movi v22.16b, #0
  movi v23.16b, #0
  movi v24.16b, #0
  movi v25.16b, #0
  movi v26.16b, #0
  movi v27.16b, #0
  movi v28.16b, #0
  movi v29.16b, #0
  movi v30.16b, #0
  movi v31.16b, #0
  ret
  .size ClearScratchVectorRegisters, .-ClearScratchVectorRegisters
)");
// clang-format on

UINT64 CallEfiWords(const void *Function, const UINT64 (&Arguments)[7]) {
  return SimCallEfi(Function, Arguments);
}

const UINT8 *LastCallAreaTop() {
  return SimCallAreaTop;
}

UINT16 HostImageMachine() {
  return 0xAA64;
}

size_t CallAreaSize() {
  return 0;
}

UINT64 CallEfiKeepingScratchVectors(const void *Function, const UINT64 (&Arguments)[4],
                                    UINT8 *Registers) {
  return SimCallEfiKeepingScratchVectors(Function, Arguments, Registers);
}

size_t ScratchVectorBytes() {
  return 24 * 16 + 8 * 8;
}

// glibc's getcontext keeps d8 to d15 in the FP/SIMD record at the start of __reserved, and
// setcontext restores them from there.
void ClearContextRegisters(ucontext_t *Context) {
  std::memset(Context->uc_mcontext.regs, 0, sizeof Context->uc_mcontext.regs);
  auto *Record = reinterpret_cast<fpsimd_context *>(Context->uc_mcontext.__reserved);
  if (Record->head.magic == FPSIMD_MAGIC) {
    std::memset(Record->vregs, 0, sizeof Record->vregs);
  }
}

}  // namespace sim

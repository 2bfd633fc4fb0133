// The x64 stubs of the simulated firmware: calls into image code by the UEFI convention
// (Microsoft's x64 one) from the host's (System V), and the registers a painted run starts
// with.
#include <cstring>

#include "tests/sim/driver_stack.h"
#include "tests/sim/host_cpu.h"

namespace sim {

// The call stub. Entered in the System V convention (rdi = function, rsi = the seven
// arguments), it keeps the caller's callee-saved registers in its own frame, clears them and
// every vector register, and calls the function in the UEFI one: four arguments in rcx, rdx,
// r8 and r9, the next three above the 32-byte home area, which starts zeroed. The callee owns
// the 56 bytes above its return address; SimCallAreaTop marks their end.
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
  .type SimCallEfi, @function
SimCallEfi:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $72, %rsp
  leaq 56(%rsp), %r11
  movq %r11, SimCallAreaTop(%rip)
  movq $0, 0(%rsp)
  movq $0, 8(%rsp)
  movq $0, 16(%rsp)
  movq $0, 24(%rsp)
  movq 32(%rsi), %r11
  movq %r11, 32(%rsp)
  movq 40(%rsi), %r11
  movq %r11, 40(%rsp)
  movq 48(%rsi), %r11
  movq %r11, 48(%rsp)
  movq $0, 56(%rsp)
  movq $0, 64(%rsp)
  movq %rdi, %rax
  movq 0(%rsi), %rcx
  movq 8(%rsi), %rdx
  movq 16(%rsi), %r8
  movq 24(%rsi), %r9
  xorl %ebx, %ebx
  xorl %ebp, %ebp
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %r10d, %r10d
  xorl %r11d, %r11d
  xorl %r12d, %r12d
  xorl %r13d, %r13d
  xorl %r14d, %r14d
  xorl %r15d, %r15d
  pxor %xmm0, %xmm0
  pxor %xmm1, %xmm1
  pxor %xmm2, %xmm2
  pxor %xmm3, %xmm3
  pxor %xmm4, %xmm4
  pxor %xmm5, %xmm5
  pxor %xmm6, %xmm6
  pxor %xmm7, %xmm7
  pxor %xmm8, %xmm8
  pxor %xmm9, %xmm9
  pxor %xmm10, %xmm10
  pxor %xmm11, %xmm11
  pxor %xmm12, %xmm12
  pxor %xmm13, %xmm13
  pxor %xmm14, %xmm14
  pxor %xmm15, %xmm15
  callq *%rax
  addq $72, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  retq
  .size SimCallEfi, .-SimCallEfi

  .globl SimCallEfiKeepingScratchVectors
  .hidden SimCallEfiKeepingScratchVectors
  .type SimCallEfiKeepingScratchVectors, @function
SimCallEfiKeepingScratchVectors:
  pushq %rbx
  movq %rdx, %rbx
  movq %rdi, %rax
  movq 0(%rsi), %rcx
  movq 8(%rsi), %rdx
  movq 16(%rsi), %r8
  movq 24(%rsi), %r9
  movups 0(%rbx), %xmm0
  movups 16(%rbx), %xmm1
  movups 32(%rbx), %xmm2
  movups 48(%rbx), %xmm3
  movups 64(%rbx), %xmm4
  movups 80(%rbx), %xmm5
  subq $32, %rsp
  callq *%rax
  addq $32, %rsp
  movups %xmm0, 0(%rbx)
  movups %xmm1, 16(%rbx)
  movups %xmm2, 32(%rbx)
  movups %xmm3, 48(%rbx)
  movups %xmm4, 64(%rbx)
  movups %xmm5, 80(%rbx)
  popq %rbx
  retq
  .size SimCallEfiKeepingScratchVectors, .-SimCallEfiKeepingScratchVectors

  .globl ClearScratchVectorRegisters
  .hidden ClearScratchVectorRegisters
  .type ClearScratchVectorRegisters, @function
ClearScratchVectorRegisters:
  xorps %xmm0, %xmm0
  xorps %xmm1, %xmm1
  xorps %xmm2, %xmm2
  xorps %xmm3, %xmm3
  xorps %xmm4, %xmm4
  xorps %xmm5, %xmm5
  xorps %xmm6, %xmm6
  xorps %xmm7, %xmm7
  xorps %xmm8, %xmm8
  xorps %xmm9, %xmm9
  xorps %xmm10, %xmm10
  xorps %xmm11, %xmm11
  xorps %xmm12, %xmm12
  xorps %xmm13, %xmm13
  xorps %xmm14, %xmm14
  xorps %xmm15, %xmm15
  retq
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
  return 0x8664;
}

size_t CallAreaSize() {
  return 56;
}

UINT64 CallEfiKeepingScratchVectors(const void *Function, const UINT64 (&Arguments)[4],
                                    UINT8 *Registers) {
  return SimCallEfiKeepingScratchVectors(Function, Arguments, Registers);
}

size_t ScratchVectorBytes() {
  return 6 * 16;
}

void ClearContextRegisters(ucontext_t *Context) {
  for (const int Register : {REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14, REG_R15, REG_RSI, REG_RDI,
                             REG_RDX, REG_RCX, REG_R8, REG_R9, REG_R10, REG_R11, REG_RAX}) {
    Context->uc_mcontext.gregs[Register] = 0;
  }
}

}  // namespace sim

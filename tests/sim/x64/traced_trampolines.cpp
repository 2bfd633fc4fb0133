// The traced firmware's trampolines on x64 (see tests/sim/traced_calls.h).
#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"
#include "tests/sim/traced_calls.h"

// The EFIAPI caller leaves its first four arguments in registers and the fifth on at 40
// bytes above the return address (after the 32-byte home area); four stack arguments are
// copied, more than any of these calls has. The frame on the service stack is 80 bytes: the
// home area, the four copies and the caller's stack pointer at its top.
// clang-format off
#define DEFINE_TRAMPOLINE(Name, Type)                   \
  ".globl TracedTrampoline" #Name "\n"                  \
  ".hidden TracedTrampoline" #Name "\n"                 \
  ".type TracedTrampoline" #Name ", @function\n"        \
  "TracedTrampoline" #Name ":\n"                        \
  "  movq TracedServiceStackTop(%rip), %r11\n"          \
  "  subq $80, %r11\n"                                  \
  "  movq %rsp, 72(%r11)\n"                             \
  "  movq 40(%rsp), %r10\n"                             \
  "  movq %r10, 32(%r11)\n"                             \
  "  movq 48(%rsp), %r10\n"                             \
  "  movq %r10, 40(%r11)\n"                             \
  "  movq 56(%rsp), %r10\n"                             \
  "  movq %r10, 48(%r11)\n"                             \
  "  movq 64(%rsp), %r10\n"                             \
  "  movq %r10, 56(%r11)\n"                             \
  "  movq %r11, %rsp\n"                                 \
  "  callq *TracedWork" #Name "(%rip)\n"                \
  "  movq 72(%rsp), %rsp\n"                             \
  "  retq\n"                                            \
  ".size TracedTrampoline" #Name ", .-TracedTrampoline" #Name "\n"
asm(".text\n" TRACED_CALLS(DEFINE_TRAMPOLINE));
// clang-format on
#undef DEFINE_TRAMPOLINE

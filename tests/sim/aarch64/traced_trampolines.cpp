// The traced firmware's trampolines on AArch64 (see tests/sim/traced_calls.h).
#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"
#include "tests/sim/traced_calls.h"

// The caller leaves up to eight arguments in x0 to x7 (none of these calls has more) and its
// return address in x30: nothing to copy. The 16-byte frame at the top of the service stack
// holds x30 and the caller's stack pointer, the latter in the top word. x16 and x17 are the
// convention's scratch registers between a call and its callee.
// clang-format off
#define DEFINE_TRAMPOLINE(Name, Type)                       \
  ".globl TracedTrampoline" #Name "\n"                      \
  ".hidden TracedTrampoline" #Name "\n"                     \
  ".type TracedTrampoline" #Name ", %function\n"            \
  "TracedTrampoline" #Name ":\n"                            \
  "  adrp x16, TracedServiceStackTop\n"                     \
  "  ldr x16, [x16, :lo12:TracedServiceStackTop]\n"         \
  "  mov x17, sp\n"                                         \
  "  stp x30, x17, [x16, #-16]\n"                           \
  "  sub sp, x16, #16\n"                                    \
  "  adrp x16, TracedWork" #Name "\n"                       \
  "  ldr x16, [x16, :lo12:TracedWork" #Name "]\n"           \
  "  blr x16\n"                                             \
  "  ldp x30, x17, [sp]\n"                                  \
  "  mov sp, x17\n"                                         \
  "  ret\n"                                                 \
  ".size TracedTrampoline" #Name ", .-TracedTrampoline" #Name "\n"
asm(".text\n" TRACED_CALLS(DEFINE_TRAMPOLINE));
// clang-format on
#undef DEFINE_TRAMPOLINE

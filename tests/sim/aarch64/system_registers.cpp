#include "tests/sim/aarch64/system_registers.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

namespace sim {
namespace {

SYSTEM_REGISTERS Current = SIMD_ENABLED_EL1;
struct sigaction Previous;
bool Installed = false;

// MRS Xt, <register>: 0xD5300000 | op0<1>:op1:CRn:CRm:op2 << 5 | Rt; the register part of the
// ones answered here.
constexpr uint32_t MRS_MASK = 0xFFFFFFE0;
constexpr uint32_t MRS_CURRENT_EL = 0xD5384240;  // op0 3, op1 0, CRn 4, CRm 2, op2 2
constexpr uint32_t MRS_CPACR_EL1 = 0xD5381040;   // 3, 0, 1, 0, 2
constexpr uint32_t MRS_HCR_EL2 = 0xD53C1100;     // 3, 4, 1, 1, 0
constexpr uint32_t MRS_CPTR_EL2 = 0xD53C1140;    // 3, 4, 1, 1, 2

void Answer(int Signal, siginfo_t *Info, void *Context) {
  auto *Machine = static_cast<ucontext_t *>(Context);
  uint32_t Instruction = 0;
  std::memcpy(&Instruction, reinterpret_cast<const void *>(Machine->uc_mcontext.pc),
              sizeof Instruction);
  const uint32_t Target = Instruction & 0x1F;
  bool Known = true;
  uint64_t Value = 0;
  switch (Instruction & MRS_MASK) {
    case MRS_CURRENT_EL:
      Value = Current.CurrentEl;
      break;
    case MRS_CPACR_EL1:
      Value = Current.Cpacr;
      break;
    case MRS_HCR_EL2:
      Value = Current.Hcr;
      break;
    case MRS_CPTR_EL2:
      Value = Current.Cptr;
      break;
    default:
      Known = false;
  }
  if (Known) {
    if (Target != 31) {  // XZR: the value goes nowhere
      Machine->uc_mcontext.regs[Target] = Value;
    }
    Machine->uc_mcontext.pc += 4;
    return;
  }
  // Not a read of ours: the fault goes where it would have gone without this handler.
  if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
    Previous.sa_sigaction(Signal, Info, Context);
    return;
  }
  if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN &&
      Previous.sa_handler != nullptr) {
    Previous.sa_handler(Signal);
    return;
  }
  signal(Signal, SIG_DFL);
  raise(Signal);
}

}  // namespace

void SetSystemRegisters(const SYSTEM_REGISTERS &Registers) {
  Current = Registers;
  if (Installed) {
    return;
  }
  struct sigaction Action {};
  Action.sa_sigaction = Answer;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGILL, &Action, &Previous);
  Installed = true;
}

}  // namespace sim

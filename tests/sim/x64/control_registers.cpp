#include "tests/sim/x64/control_registers.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

namespace sim {
namespace {

CONTROL_REGISTERS Current = SSE_ENABLED;
struct sigaction PreviousSegv, PreviousIll;
bool Installed = false;

// The register numbers of ModRM and REX, as the signal context orders them.
constexpr int GENERAL_REGISTERS[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                       REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                       REG_R12, REG_R13, REG_R14, REG_R15};

// A read of a control register, MOV r64, CRn: an optional REX prefix, 0F 20, ModRM with
// mod 11 (reg: the control register, rm: the destination). The kernel reports it as SIGSEGV
// (#GP at ring 3); valgrind, which does not know the instruction, as SIGILL.
void Answer(int Signal, siginfo_t *Info, void *Context) {
  auto *Machine = static_cast<ucontext_t *>(Context);
  greg_t *Registers = Machine->uc_mcontext.gregs;
  const auto *Code = reinterpret_cast<const unsigned char *>(Registers[REG_RIP]);
  unsigned Rex = 0, Length = 0;
  if ((Code[0] & 0xF0) == 0x40) {
    Rex = Code[0];
    Length = 1;
  }
  if (Code[Length] == 0x0F && Code[Length + 1] == 0x20 && (Code[Length + 2] & 0xC0) == 0xC0) {
    const unsigned ModRm = Code[Length + 2];
    const unsigned Control = ((ModRm >> 3) & 7) | ((Rex & 0x4) != 0 ? 8 : 0);
    const unsigned Target = (ModRm & 7) | ((Rex & 0x1) != 0 ? 8 : 0);
    uint64_t Value = 0;
    if (Control == 0) {
      Value = Current.Cr0;
    } else if (Control == 4) {
      Value = Current.Cr4;
    }
    Registers[GENERAL_REGISTERS[Target]] = static_cast<greg_t>(Value);
    Registers[REG_RIP] += Length + 3;
    return;
  }
  // Not a read of ours: the fault goes where it would have gone without this handler.
  const struct sigaction &Previous = Signal == SIGSEGV ? PreviousSegv : PreviousIll;
  if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
    Previous.sa_sigaction(Signal, Info, Context);
    return;
  }
  sigaction(Signal, &Previous, nullptr);  // returning re-runs the instruction under it
}

}  // namespace

void SetControlRegisters(const CONTROL_REGISTERS &Registers) {
  Current = Registers;
  if (Installed) {
    return;
  }
  struct sigaction Action;
  std::memset(&Action, 0, sizeof Action);
  Action.sa_sigaction = Answer;
  Action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, &PreviousSegv);
  sigaction(SIGILL, &Action, &PreviousIll);
  Installed = true;
}

}  // namespace sim

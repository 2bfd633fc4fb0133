// A stack of its own for the driver under test, painted with one byte value before each run,
// so that a test can look at what the driver left on it once a call has returned. Paired with
// TracedFirmware, whose calls run on a stack of their own, the painted stack holds what the
// driver itself wrote and nothing of the firmware's work.
//
// The driver is entered through CallEfi, which hands it cleared callee-saved registers: what
// its frames save for their caller is then zero or the driver's own values, never the
// caller's junk or addresses.
#pragma once

#include <stddef.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "platform/efi_base.h"

namespace sim {

class DriverStack {
 public:
  static constexpr UINT8 PAINT = 0xA5;

  explicit DriverStack(size_t Size = 32 * 1024, UINT8 Paint = PAINT);
  ~DriverStack();
  DriverStack(const DriverStack &) = delete;
  DriverStack &operator=(const DriverStack &) = delete;

  // Runs Body on the painted stack and returns once it has returned. Runs do not nest.
  template <typename Body>
  void Run(Body &&Call) {
    Enter(&Invoke<Body>, &Call);
  }

  // The whole stack, painted part included.
  std::pair<const UINT8 *, size_t> Memory() const;
  // The part of the stack that the runs since the last Repaint wrote, from the deepest byte
  // that lost the paint up to the top. Measured once after each run.
  std::pair<const UINT8 *, size_t> Used() const;
  // Paints the whole stack again, with Paint from now on, for the next run.
  void Repaint(UINT8 Paint);
  // Paints the used part again, for the next run.
  void Repaint();
  UINT8 Paint() const;

  // Inside a run: paints the dead part of the stack just below Below (at most Depth bytes),
  // so that what a later frame finds there uninitialised is the paint, not an older frame's
  // bytes. Outside a run, or for an address off the painted stack, does nothing.
  static void PaintBelow(const void *Below, size_t Depth);

  // The next run keeps a copy of the whole stack as it is at the first firmware call the
  // driver makes (TracedFirmware announces each call through AtFirmwareCall). ChangedSince
  // then tells, for each byte of Used(), whether it differs from that copy; without a
  // firmware call in the run the copy is the paint.
  void SnapshotAtFirstFirmwareCall();
  static void AtFirmwareCall();
  std::vector<bool> ChangedSinceSnapshot() const;

  struct Context;

 private:
  template <typename Body>
  static void Invoke(void *Call) {
    (*static_cast<std::remove_reference_t<Body> *>(Call))();
  }

  void Enter(void (*Function)(void *), void *Argument);
  static void Start();

  static Context *Running_;
  Context *Context_;
};

// Calls Function, an EFIAPI function of up to seven arguments, from a frame of its own on the
// current stack, with every callee-saved register (general and vector) and every other vector
// register cleared, and on x64 the callee's home area zeroed. Returns the function's result
// register. The processor's own stub does it (tests/sim/x64/, tests/sim/aarch64/).
UINT64 CallEfiWords(const void *Function, const UINT64 (&Arguments)[7]);

// The top of the area the last CallEfi call gave its callee: on x64 the return address, the
// home area and the stack arguments lie below it, the call's own frame above; on AArch64 the
// callee is given nothing on the stack (arguments and return address travel in registers).
const UINT8 *LastCallAreaTop();
// How far the stack pointer at the call instruction lies below LastCallAreaTop: 56 on x64, 0
// on AArch64.
size_t CallAreaSize();

// Calls Function, an EFIAPI function of up to four arguments, with the vector registers that
// the UEFI convention does not preserve loaded from Registers (ScratchVectorBytes() bytes), and
// copies them back into Registers the moment it returns, before any host code can change them:
// on x64 xmm0 to xmm5; on AArch64 v0 to v7 and v16 to v31 whole, then the upper halves of v8 to
// v15 (their lower halves, d8 to d15, hold the caller's values again by then, as xmm6 to xmm15
// do on x64).
UINT64 CallEfiKeepingScratchVectors(const void *Function, const UINT64 (&Arguments)[4],
                                    UINT8 *Registers);
size_t ScratchVectorBytes();

template <typename Value>
UINT64 EfiWord(Value Argument) {
  if constexpr (std::is_pointer_v<Value>) {
    return reinterpret_cast<UINT64>(Argument);
  } else if constexpr (std::is_null_pointer_v<Value>) {
    return 0;
  } else {
    return static_cast<UINT64>(Argument);
  }
}

// CallEfi(Record->ReadPassword, Record, 0, 0, 0, &Mode, Digest, 16), with the result in the
// function's own type.
template <typename Function, typename... Arguments>
auto CallEfi(Function Target, Arguments... Given) -> decltype(Target(Given...)) {
  static_assert(sizeof...(Arguments) <= 7, "up to seven arguments");
  const UINT64 Words[7] = {EfiWord(Given)...};
  const void *Code;
  static_assert(sizeof Code == sizeof Target, "a code pointer is one word");
  __builtin_memcpy(&Code, &Target, sizeof Code);
  const UINT64 Raw = CallEfiWords(Code, Words);
  using Result = decltype(Target(Given...));
  if constexpr (!std::is_void_v<Result>) {
    return static_cast<Result>(Raw);
  }
}

}  // namespace sim

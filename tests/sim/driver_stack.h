// A stack of its own for the driver under test, painted with one byte value before each run,
// so that a test can look at what the driver left on it once a call has returned. Paired with
// TracedFirmware, whose calls run on a stack of their own, the painted stack holds what the
// driver itself wrote and nothing of the firmware's work.
#pragma once

#include <stddef.h>

#include <type_traits>
#include <utility>

#include "platform/efi_base.h"

namespace sim {

class DriverStack {
 public:
  static constexpr UINT8 PAINT = 0xA5;

  explicit DriverStack(size_t Size = 32 * 1024);
  ~DriverStack();
  DriverStack(const DriverStack &) = delete;
  DriverStack &operator=(const DriverStack &) = delete;

  // Runs Body on the painted stack and returns once it has returned. Runs do not nest.
  template <typename Body>
  void Run(Body &&Call) {
    Enter(&Invoke<Body>, &Call);
  }

  // The part of the stack that the runs since the last Repaint wrote, from the deepest byte
  // that lost the paint up to the top. Measured once after each run.
  std::pair<const UINT8 *, size_t> Used() const;
  // Paints the used part again, for the next run.
  void Repaint();

  // Inside a run: paints the dead part of the stack just below Below (at most Depth bytes),
  // so that what a later frame finds there uninitialised is the paint, not an older frame's
  // bytes. Outside a run, or for an address off the painted stack, does nothing.
  static void PaintBelow(const void *Below, size_t Depth);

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

}  // namespace sim

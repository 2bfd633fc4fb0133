#include "test_mode/firmware_stopwatch.h"

#include "platform/image_tables.h"

namespace {

constexpr UINT64 MILLISECOND_100NS = 10000;

// One relative timer per step, all armed at the start: the firmware signals each when its
// time has come, even while something else keeps the processor (a Stall), so that the latest
// one signalled tells the time passed. A periodic timer would not do: a firmware that looks
// at its timers only when asked signals it once per look, however many periods went by.
struct STOPWATCH {
  EFI_EVENT Probes[STOPWATCH_STEPS];
  BOOLEAN Ready;
  BOOLEAN Running;
};

STOPWATCH Stopwatch;

BOOLEAN MakeProbes() {
  for (EFI_EVENT &Probe : Stopwatch.Probes) {
    if (EFI_ERROR(ImageTables.BootServices->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr,
                                                        &Probe))) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

void StartStopwatch() {
  Stopwatch.Running = FALSE;
  if (!TraceEnabled()) {
    return;
  }
  if (!Stopwatch.Ready) {
    Stopwatch.Ready = MakeProbes();
    if (!Stopwatch.Ready) {
      return;
    }
  }
  for (UINTN Step = 0; Step < STOPWATCH_STEPS; Step++) {
    // Arming a timer again cancels its earlier time and clears a signal not yet taken.
    (void)ImageTables.BootServices->SetTimer(Stopwatch.Probes[Step], TimerRelative,
                                             (Step + 1) * STOPWATCH_STEP_MS * MILLISECOND_100NS);
  }
  Stopwatch.Running = TRUE;
}

UINT32 StopwatchMilliseconds() {
  if (!Stopwatch.Running) {
    return 0;
  }
  // Every probe is looked at: a look takes the signal, and the next start re-arms them all.
  UINT32 Passed = 0;
  for (UINTN Step = 0; Step < STOPWATCH_STEPS; Step++) {
    if (ImageTables.BootServices->CheckEvent(Stopwatch.Probes[Step]) == EFI_SUCCESS) {
      Passed = static_cast<UINT32>((Step + 1) * STOPWATCH_STEP_MS);
    }
  }
  return Passed;
}

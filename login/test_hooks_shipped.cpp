// The test hooks as they ship: no trace, no stopping point, no stopwatch, a wait unit of one
// second, no digest on the screen. PowerOnPassword and PowerOnLockDxe link this file; only
// PowerOnPasswordTest links test_mode/ instead.
#include "login/provider_calls.h"
#include "login/test_hooks.h"

BOOLEAN TraceEnabled() {
  return FALSE;
}

void Trace(const TEXT_LINE & /*Line*/) {}

void TraceToChannel(const char * /*Text*/) {}

void PowerCutPoint(const char * /*Label*/) {}

void StartStopwatch() {}

UINT32 StopwatchMilliseconds() {
  return 0;
}

UINT64 WaitUnitMicroseconds() {
  return ONE_SECOND_MICROSECONDS;
}

void ShowDigestWhenAsked(const UINT8 * /*Digest*/, UINTN /*Size*/) {}

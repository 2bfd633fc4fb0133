// The places where the test image reaches into the login: the trace, the power-cut points,
// the stopwatch on the firmware's clock, the wait unit and the digest on the screen.
//
// The login calls them and knows nothing more of the test mode. What ships links
// test_hooks_shipped.cpp, where each does nothing (or gives the shipped constant);
// PowerOnPasswordTest links the real ones from test_mode/ instead, which its command file
// switches on.
#pragma once

#include "platform/efi_base.h"
#include "platform/text_line.h"

// TRUE once the command file asked for the trace: test mode. Never in what ships.
BOOLEAN TraceEnabled();
// The line on the debug channel and, when asked for, in the screen's message area.
void Trace(const TEXT_LINE &Line);
// The debug channel only, never the screen: what a test harness needs in order to check the
// provider's output (the whole digest area) and no person at the screen should see.
void TraceToChannel(const char *Text);
inline void TraceToChannel(const TEXT_LINE &Line) {
  TraceToChannel(Line.Chars());
}

// A counted stopping point after a step of the login's writes; Label names the step.
void PowerCutPoint(const char *Label);

// The firmware milliseconds since StartStopwatch, rounded down; 0 when not measured.
void StartStopwatch();
UINT32 StopwatchMilliseconds();

// The unit of the login's waits: one second, shorter only in test mode.
UINT64 WaitUnitMicroseconds();

// Shows the first bytes of a digest area read, when the command file asked for it.
void ShowDigestWhenAsked(const UINT8 *Digest, UINTN Size);

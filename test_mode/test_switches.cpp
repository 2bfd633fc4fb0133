#include "test_mode/test_switches.h"

#include "login/login_output.h"
#include "login/provider_calls.h"
#include "login/test_hooks.h"
#include "platform/debug_channel.h"
#include "platform/memory.h"

namespace {

struct TEST_SWITCHES {
  BOOLEAN Trace;
  BOOLEAN TraceOnScreen;
  BOOLEAN ShowDigest;
  UINT64 WaitUnitMicroseconds;
};

TEST_SWITCHES Switches = {FALSE, FALSE, FALSE, ONE_SECOND_MICROSECONDS};

}  // namespace

void EnableTrace(BOOLEAN OnScreen) {
  Switches.Trace = TRUE;
  Switches.TraceOnScreen = OnScreen;
}

void SetWaitUnit(UINT64 Microseconds) {
  Switches.WaitUnitMicroseconds = Microseconds;
}

void ShowEachDigest() {
  Switches.ShowDigest = TRUE;
}

BOOLEAN TraceEnabled() {
  return Switches.Trace;
}

void TraceToChannel(const char *Text) {
  if (Switches.Trace) {
    DebugChannelWrite(Text);
    DebugChannelWrite("\n");
  }
}

void Trace(const TEXT_LINE &Line) {
  TraceToChannel(Line.Chars());
  if (Switches.TraceOnScreen) {
    ShowMessage(Line.Chars());
  }
}

UINT64 WaitUnitMicroseconds() {
  return Switches.WaitUnitMicroseconds;
}

// A digest is a password verifier: on the screen only on the tester's request, and the line
// that carries it in hex is wiped after.
void ShowDigestWhenAsked(const UINT8 *Digest, UINTN Size) {
  if (!Switches.ShowDigest) {
    return;
  }
  TEXT_LINE Line;
  Say(Line.Text("digest ").Bytes(Digest, Size));
  WipeSecret(&Line, sizeof Line);
}

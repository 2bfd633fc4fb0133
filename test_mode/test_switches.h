// The switches the command file sets: the trace (on the debug channel, and on the screen when
// asked for), the login's wait unit and the digest on the screen. They back the login's test
// hooks (login/test_hooks.h) in the test image; what ships has none of them.
#pragma once

#include "platform/efi_base.h"

// From now on the trace goes to the debug channel and, with OnScreen, to the screen's message
// area too.
void EnableTrace(BOOLEAN OnScreen);

// The login's waits in units of Microseconds instead of a second.
void SetWaitUnit(UINT64 Microseconds);

// Each digest read is shown in the message area.
void ShowEachDigest();

// Power-cut points, for the tests that cut the power in the middle of the login's writes: the
// test image's PowerCutPoint (login/test_hooks.h).
//
// The "power-cut N" command makes the Nth point reached the place where the
// login stops: it reports the point on the debug channel and waits there for good, so that the
// test ends the machine with its store exactly as the login left it at that point. The points
// are counted, not timed: the same N always stops at the same step. Without the command (and
// outside test mode) a point does nothing; what ships has no points at all.
#pragma once

#include "platform/efi_base.h"

// Chooses the Nth point (1 is the first); 0 chooses none.
void ChoosePowerCut(UINT64 Point);

// Power-cut points, for the tests that cut the power in the middle of the login's writes.
//
// In test mode the "power-cut N" command makes the Nth point reached the place where the
// login stops: it reports the point on the debug channel and waits there for good, so that the
// test ends the machine with its store exactly as the login left it at that point. The points
// are counted, not timed: the same N always stops at the same step. Without the command (and
// always outside test mode) a point does nothing.
#pragma once

#include "platform/efi_base.h"

// Stops for good at the chosen point; Label names the step just finished.
void PowerCutPoint(const char *Label);

// Chooses the Nth point (1 is the first); 0 chooses none.
void ChoosePowerCut(UINT64 Point);

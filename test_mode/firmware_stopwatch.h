// A stopwatch on the firmware's own clock, for test mode (the test image's StartStopwatch and
// StopwatchMilliseconds, login/test_hooks.h): how much of the firmware's time
// passed between two points, as the firmware's timer events count it. A harness that judges
// a time-out or a wait by it judges what the provider and the login asked of the firmware,
// whatever the host's clock did meanwhile; U-Boot, for one, calibrates its clock at start and
// on a loaded host may come out running fast.
#pragma once

#include "login/test_hooks.h"
#include "platform/efi_base.h"

// The stopwatch's resolution and range: probes every STOPWATCH_STEP_MS up to
// STOPWATCH_STEPS of them.
#define STOPWATCH_STEP_MS 50
#define STOPWATCH_STEPS 128

// StartStopwatch starts it (again); it does nothing outside test mode, and where the firmware
// gives no timer events. StopwatchMilliseconds gives the firmware milliseconds since the
// start, rounded down to the step: a lower bound. At most STOPWATCH_STEP_MS * STOPWATCH_STEPS;
// 0 when the stopwatch is not running.

// The login's failed-attempt counter: how many wrong passwords were typed since the last
// right one. It lives in a non-volatile variable with boot-service access only, so that
// neither a reboot nor an operating system can reset or lower it, and it sets the wait
// before the next try.
#pragma once

#include "platform/efi_base.h"

#define THROTTLE_MAX_WAIT_UNITS 30U

// The wait before the next try, in units of one second: none before any failure, then
// doubling from one unit with each failure, never more than 30 units.
constexpr UINT32 ThrottleWaitUnits(UINT32 Failures) {
  if (Failures == 0) {
    return 0;
  }
  UINT32 Units = 1;
  for (UINT32 Failure = 1; Failure < Failures && Units < THROTTLE_MAX_WAIT_UNITS; Failure++) {
    Units *= 2;
  }
  return Units < THROTTLE_MAX_WAIT_UNITS ? Units : THROTTLE_MAX_WAIT_UNITS;
}

// The stored count: 0 when there is none; a counter that cannot be read sets the longest wait.
UINT32 ReadFailedAttempts();

// Stores Failures; any error means the count may not have been kept.
EFI_STATUS StoreFailedAttempts(UINT32 Failures);

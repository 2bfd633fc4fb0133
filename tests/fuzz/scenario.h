// One fuzz input, decoded: the firmware around the driver (services, layout store, faults,
// service behaviour, screen) and a run of provider operations, the ReadPassword calls with
// timed key scripts that always end. CheckScenario runs it on a build of the driver on the
// simulated firmware, on a painted stack of its own, and stops the process with a message at
// the first difference from the model or broken invariant.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "tests/model/provider_model.h"
#include "tests/sim/driver_under_test.h"

namespace fuzz {

enum class Operation : UINT8 { Begin, End, Initialize, Terminate, GetStatus, Reserved, Read };

// A key, at a time relative to the start of its step: typed-ahead keys lie before it.
struct TimedKey {
  int64_t Offset;
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct Step {
  Operation What = Operation::Begin;
  UINT64 Pause = 0;    // virtual time that passes before the step
  UINT32 Timeout = 0;  // Begin
  unsigned Slot = 5;   // Reserved: slot 5, 6 or 7
  UINT32 Mode = 3;     // Read
  bool DigestGiven = true;
  UINT32 DigestSize = 16;
  UINT64 Ignored = 0;          // the three ignored arguments of Read carry this
  std::vector<TimedKey> Keys;  // Read; the last one is always Enter
};

struct Scenario {
  model::Setup Firmware;
  // For a service whose lookup fails with EFI_NOT_FOUND: the service is not published at
  // all, rather than published with a failing lookup.
  std::array<bool, model::SERVICE_COUNT> Unpublished{};
  // Every firmware call paints the dead stack below the driver first, so that a driver local
  // read before it is written shows (TracedFirmware::PaintDeadStack).
  bool PaintDeadStack = false;
  std::vector<Step> Steps;
};

Scenario Decode(const uint8_t *Data, size_t Size);

// What the runs so far did, for the closing figures.
struct Totals {
  UINT64 Scenarios = 0;
  UINT64 Reads = 0;
  UINT64 Keys = 0;
  UINT64 FailedCalls = 0;   // calls made to fail (FailCall) that the driver hit
  UINT64 ErrorReports = 0;  // ignored results reported as errors (ReturnError)
  UINT64 Skipped = 0;       // steps not run because the simulated firmware would hang
  UINT64 DeepestStack = 0;  // bytes of the painted stack that one step used at most
};
Totals &RunTotals();

void CheckScenario(const Scenario &Run, sim::DriverUnderTest &Driver);

// Decodes and checks one input on the host build, and on the shipped image when Image.
void CheckInput(const uint8_t *Data, size_t Size, bool Image);

}  // namespace fuzz

#include "test_mode/power_cut.h"

#include "login/test_hooks.h"
#include "platform/image_tables.h"

namespace {

struct POWER_CUT_STATE {
  UINT64 Chosen;   // the point to stop at; 0: none
  UINT64 Reached;  // points passed so far
};

POWER_CUT_STATE PowerCut;

constexpr UINTN HALT_STALL_MICROSECONDS = 100000;

}  // namespace

void ChoosePowerCut(UINT64 Point) {
  PowerCut.Chosen = Point;
  PowerCut.Reached = 0;
}

// Stops for good at the chosen point; Label names the step just finished.
void PowerCutPoint(const char *Label) {
  if (PowerCut.Chosen == 0 || !TraceEnabled()) {
    return;
  }
  PowerCut.Reached++;
  TEXT_LINE Line;
  Line.Text("power-cut-point n=").Decimal(PowerCut.Reached).Text(" at=").Text(Label);
  if (PowerCut.Reached != PowerCut.Chosen) {
    TraceToChannel(Line);
    return;
  }
  TraceToChannel(Line.Text(" halted"));
  for (;;) {
    (void)ImageTables.BootServices->Stall(HALT_STALL_MICROSECONDS);
  }
}

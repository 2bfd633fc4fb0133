#include "provider/key_wait.h"

#include "provider/provider_state.h"

namespace {

// One tick is 333 ms in the timer's 100 ns units; the cursor blinks once per tick.
constexpr UINT64 TICK_100NS = 3330000;
constexpr UINT64 TICK_MS = 333;

}  // namespace

KEY_WAIT_OUTCOME WaitForKey(EFI_INPUT_KEY *Key) {
  EFI_BOOT_SERVICES *BootServices = ModuleState.BootServices;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ModuleState.SystemTable->ConIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = ModuleState.SystemTable->ConOut;

  const UINT64 TimeoutSeconds = ModuleState.TimeoutSeconds;
  const UINT64 TickLimit = TimeoutSeconds * 1000 / TICK_MS;
  UINT64 Ticks = 0;
  BOOLEAN CursorVisible = TRUE;

  // Without a timer there is neither blinking nor a time-out: the loop polls the keyboard
  // alone.
  EFI_EVENT Timer = nullptr;
  const BOOLEAN TimerExists =
      !EFI_ERROR(BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer));
  if (TimerExists) {
    (void)BootServices->SetTimer(Timer, TimerRelative, TICK_100NS);
  }
  (void)ConOut->EnableCursor(ConOut, TRUE);

  KEY_WAIT_OUTCOME Outcome = KeyWaitKey;
  for (;;) {
    // The keyboard is polled before the timer, so a key that comes with a tick wins.
    if (!EFI_ERROR(ConIn->ReadKeyStroke(ConIn, Key))) {
      break;
    }
    if (!TimerExists || EFI_ERROR(BootServices->CheckEvent(Timer))) {
      continue;
    }
    if (TimeoutSeconds != 0 && ++Ticks >= TickLimit) {
      Outcome = KeyWaitTimeout;
      break;
    }
    CursorVisible = CursorVisible ? FALSE : TRUE;
    (void)ConOut->EnableCursor(ConOut, CursorVisible);
    (void)BootServices->SetTimer(Timer, TimerRelative, TICK_100NS);
  }

  (void)ConOut->EnableCursor(ConOut, FALSE);
  if (TimerExists) {
    (void)BootServices->CloseEvent(Timer);
  }
  if (Outcome == KeyWaitKey) {
    ModuleState.TimeoutSeconds = 0;
  }
  return Outcome;
}

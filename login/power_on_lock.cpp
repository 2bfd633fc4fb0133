// PowerOnLockDxe: the login as a power-on lock built into the firmware. Dispatched from flash,
// it joins the ready-to-boot event group, which the boot manager signals before it starts any
// boot option, whichever BootOrder or BootNext names. The first signal of a boot runs the
// login there and then: the right password returns to the boot manager, which goes on to
// start the option it had chosen; anything else (three failures, time-outs, no provider, a
// verifier that cannot be read) switches the machine off, so the option never starts.
#include "login/login_output.h"
#include "login/login_flow.h"
#include "login/provider_calls.h"
#include "login/tpm/tpm_lock.h"
#include "platform/image_tables.h"

namespace {

struct LOCK_STATE {
  BOOLEAN Unlocked;  // the right password was typed on this boot
};

LOCK_STATE Lock;

// Runs at TPL_CALLBACK: the login only polls (keys, timers, stalls), never waits on events.
void EFIAPI OnReadyToBoot(EFI_EVENT /*Event*/, void * /*Context*/) {
  // The boot manager signals the group again for each option it tries on this boot.
  if (Lock.Unlocked) {
    return;
  }
  (void)ImageTables.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  StartScreen();
  if (!FindProvider()) {
    ShowField(LoginFieldResult, "The password prompt cannot be used.");
    PowerOff();
  }
  if (!RunLogin()) {
    PowerOff();
  }
  OfferPasswordChange();
  ShowField(LoginFieldPrompt, "Starting the operating system.");
  Lock.Unlocked = TRUE;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LockEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  DefinePlatformIndexWhenTpmStarts();
  EFI_EVENT ReadyToBoot = nullptr;
  const EFI_STATUS Status = ImageTables.BootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
      &ReadyToBoot);
  // Without the event the lock could not act, and the machine would boot unasked: it stops
  // here instead (there is no console yet to say so).
  while (EFI_ERROR(Status)) {
    (void)ImageTables.BootServices->Stall(1000000);
  }
  return EFI_SUCCESS;
}

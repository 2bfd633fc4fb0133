// The login: enrol a password on the first run (typed twice), then check passwords against
// it, three tries a boot, each after the wait that the failed-attempt counter sets; after the
// right one, the offer to change it.
#pragma once

#include "platform/efi_base.h"

// TRUE when the right password was typed (after enrolling one, if none was enrolled).
BOOLEAN RunLogin();

// The login as the power-on password runs it: without the provider, or without the right
// password, the machine is switched off; after the right one, the offer to change it. Returns
// only once the right password was typed.
void LogInOrPowerOff();

// After a granted login: offers for a few seconds to change the password, and changes it
// when the user takes the offer (new password, then the same again).
void OfferPasswordChange();

// Shows "Powering off.", waits a moment so it can be read, and switches the machine off;
// should the firmware not do so, it restarts it, and should that fail too, it stops here.
// Never returns.
[[noreturn]] void PowerOff();

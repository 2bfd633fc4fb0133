// What one firmware does differently, in one place.
#pragma once

#include "platform/efi_base.h"

// FALSE on firmware whose shutdown never returns and never switches the machine off (U-Boot's
// x86 build waits for ever): there the login restarts the machine instead, and asks again.
BOOLEAN FirmwareCanPowerOff();

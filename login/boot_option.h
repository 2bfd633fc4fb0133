// The hand-over to the operating system: the login, started as a boot option, starts the next
// one itself, so that the boot manager never sees it return.
#pragma once

#include "platform/efi_base.h"

// Starts the first active Boot#### of the boot category that follows the login's own
// (BootCurrent) in BootOrder, or the first of BootOrder when there is no BootCurrent (the
// platform's boot command started the login, not its boot manager): its device path through
// LoadImage (a path of the short form that begins at a partition is completed from the
// partitions the firmware knows), its optional data as the image's LoadOptions. An option that
// cannot be loaded, or whose image returns, is passed over for the next. Returns only when none
// is left or the boot variables cannot be read: the status says which.
EFI_STATUS StartNextBootOption();

// The image's entry point and the start-up it runs. Nothing in the driver includes this
// header: it is the top, and only the tests that start the host build reach it.
#pragma once

#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Binds the services, installs the provider record and settles the keyboard layout; returns
// the first failing status.
EFI_STATUS StartUp();

// The FAT volume the login demo was started from: its command file and the driver images
// beside it.
#pragma once

#include "platform/efi_base.h"

// Finds the demo's own volume; every other routine here needs it first.
EFI_STATUS OpenOwnVolume();

// Reads up to *Size bytes of the file Name (a path from the volume's root) into Buffer and
// sets *Size to the number read.
EFI_STATUS ReadVolumeFile(const CHAR16 *Name, char *Buffer, UINTN *Size);

// Loads the image Name from the volume and starts it. *StartStatus receives what its entry
// point returned; the result is the LoadImage status.
EFI_STATUS LoadAndStartImage(const CHAR16 *Name, EFI_STATUS *StartStatus);

// The size of the device path of the file Name on the volume, and the path itself, written
// into Path (FilePathSize bytes).
UINTN FilePathSize(const CHAR16 *Name);
void WriteFilePath(const CHAR16 *Name, UINT8 *Path);

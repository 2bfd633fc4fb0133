// The firmware's tables as an image's entry point receives them, kept once for every module
// of the image. The reference services and the login demo share this holder; the driver
// keeps its own pointers in its module state.
#pragma once

#include "platform/efi_system_table.h"

struct IMAGE_TABLES {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
};

extern IMAGE_TABLES ImageTables;

// Called first by the entry point; every other module reads the tables from ImageTables.
inline void KeepImageTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ImageTables.ImageHandle = ImageHandle;
  ImageTables.SystemTable = SystemTable;
  ImageTables.BootServices = SystemTable->BootServices;
  ImageTables.RuntimeServices = SystemTable->RuntimeServices;
}

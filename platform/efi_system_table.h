// The system table handed to every image entry point.
#pragma once

#include "platform/efi_base.h"
#include "platform/efi_boot_services.h"
#include "platform/efi_runtime_services.h"
#include "platform/efi_text.h"

// Gives an image its way into the firmware: the consoles for text, and the two service tables for
// everything else. Firmware builds it and passes its address to the entry point.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, since the next handle needs 8-byte alignment: 32 + 4 + 4 puts
  // ConsoleInHandle at 40 and ConIn at 48.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  void *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48, "ConIn at 48");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64, "ConOut at 64");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices at 88");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices at 96");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE of UEFI 2.x");

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE *SystemTable);

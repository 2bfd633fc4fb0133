// The driver's single module-level record. It is all zero when the image is loaded.
#pragma once

#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"

struct MODULE_STATE {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  BOOLEAN Armed;          // between Begin and the next End, Initialize or Terminate
  UINT32 StatusValue;     // reported by GetStatus; 2 from start-up on
  UINT64 TimeoutSeconds;  // time-out of the next key wait; 0 means none
  UINT8 ResultBlock[16];  // handed out by GetStatus and Begin; never written
  BOOLEAN LayoutActive;   // the special keyboard layout is in force
  UINT16 LayoutId;        // language identifier of the active layout; 0 when none
  PASSWORD_DIGEST_PROTOCOL *DigestService;
  PASSWORD_PROMPT_PROTOCOL *PromptService;
  KEY_ALERT_PROTOCOL *AlertService;  // may stay null
  KEYBOARD_LAYOUT_PROTOCOL *LayoutService;
  LAYOUT_STORE_PROTOCOL *StoreService;  // may stay null
};

extern MODULE_STATE ModuleState;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS StartUp();

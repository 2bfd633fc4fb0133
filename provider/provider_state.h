// The driver's single module-level record, shared by start-up and every operation of the
// provider. It is all zero when the image is loaded.
#pragma once

#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"
#include "provider/password_provider.h"

struct MODULE_STATE {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  BOOLEAN Armed;          // between Begin and the next End, Initialize or Terminate
  UINT32 StatusValue;     // reported by GetStatus; 2 from start-up on
  UINT64 TimeoutSeconds;  // time-out of the next key wait; 0 means none
  // Handed out by GetStatus and Begin; never written.
  UINT8 ResultBlock[PROVIDER_RESULT_BLOCK_SIZE];
  BOOLEAN LayoutActive;  // the special keyboard layout is in force
  UINT16 LayoutId;       // language identifier of the active layout; 0 when none
  PASSWORD_DIGEST_PROTOCOL *DigestService;
  PASSWORD_PROMPT_PROTOCOL *PromptService;
  KEY_ALERT_PROTOCOL *AlertService;  // may stay null
  KEYBOARD_LAYOUT_PROTOCOL *LayoutService;
  LAYOUT_STORE_PROTOCOL *StoreService;  // may stay null
};

extern MODULE_STATE ModuleState;

// The one record of the driver; start-up writes ProviderCode and installs it.
extern PASSWORD_PROVIDER_PROTOCOL PasswordProvider;

// Looks up a service into its field of the module state. The field is cleared before the call,
// so that a failed lookup always leaves it null. Start-up and layout detection both use it.
EFI_STATUS LocateService(const EFI_GUID &Guid, void **Field);

template <typename Interface>
EFI_STATUS LookUp(const EFI_GUID &Guid, Interface *&Field) {
  return LocateService(Guid, reinterpret_cast<void **>(&Field));
}

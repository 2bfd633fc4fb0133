// State shared by the reference services in PlatformServicesDxe.
#pragma once

#include "platform/firmware_services.h"
#include "platform/image_tables.h"

// The firmware's tables are in ImageTables; this record holds what the services themselves
// keep between calls.
struct SERVICES_STATE {
  BOOLEAN TraceEnabled;   // report service calls on the debug channel
  UINT32 PromptCount;     // marks on the password line
  UINT32 SelectedLayout;  // language identifier given to SelectLayout; 0 before any call
};

extern SERVICES_STATE ServicesState;

extern PASSWORD_DIGEST_PROTOCOL DigestService;
extern PASSWORD_PROMPT_PROTOCOL PromptService;
extern KEY_ALERT_PROTOCOL AlertService;
extern KEYBOARD_LAYOUT_PROTOCOL LayoutService;
extern LAYOUT_STORE_PROTOCOL StoreService;

// One trace line "<Event> <Name>=<Value>" on the debug channel, when tracing is on.
void TraceServiceCall(const char *Event, const char *Name, UINT32 Value);

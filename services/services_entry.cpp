// PlatformServicesDxe: publishes the five services that the password provider consumes.
#include "platform/debug_channel.h"
#include "platform/efi_runtime_services.h"
#include "platform/text_line.h"
#include "services/platform_settings.h"
#include "services/services_state.h"

SERVICES_STATE ServicesState;

void TraceServiceCall(const char *Event, const char *Name, UINT32 Value) {
  if (!ServicesState.TraceEnabled) {
    return;
  }
  TEXT_LINE Line;
  Line.Text("service ").Text(Event).Text(" ").Text(Name).Text("=").Hex(Value, 8).Text("\n");
  DebugChannelWrite(Line.Chars());
}

namespace {

struct PUBLISHED_SERVICE {
  const EFI_GUID *Guid;
  void *Interface;
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ServicesEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);

  UINT8 Trace = 0;
  UINTN TraceSize = sizeof Trace;
  UINT32 TraceAttributes = 0;
  const EFI_STATUS TraceStatus = ImageTables.RuntimeServices->GetVariable(
      PlatformServicesTraceVar, &PLATFORM_SETTINGS_VENDOR_GUID, &TraceAttributes, &TraceSize,
      &Trace);
  // Any value turns tracing on; a larger one answers "buffer too small", which counts too. A
  // variable with runtime access could have been written by an operating system, which must
  // not be able to have the password's length traced: that one is not the setting.
  ServicesState.TraceEnabled = (!EFI_ERROR(TraceStatus) || TraceStatus == EFI_BUFFER_TOO_SMALL) &&
                                       (TraceAttributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0
                                   ? TRUE
                                   : FALSE;

  const PUBLISHED_SERVICE Services[] = {
      {&PASSWORD_DIGEST_PROTOCOL_GUID, &DigestService},
      {&PASSWORD_PROMPT_PROTOCOL_GUID, &PromptService},
      {&KEY_ALERT_PROTOCOL_GUID, &AlertService},
      {&KEYBOARD_LAYOUT_PROTOCOL_GUID, &LayoutService},
      {&LAYOUT_STORE_PROTOCOL_GUID, &StoreService},
  };
  // All five go onto one new handle. Once the first is installed the image must stay
  // resident, since its records are in use: a later failure leaves that service out.
  EFI_HANDLE Handle = nullptr;
  UINTN Installed = 0;
  for (const PUBLISHED_SERVICE &Service : Services) {
    const EFI_STATUS Status = ImageTables.BootServices->InstallProtocolInterface(
        &Handle, Service.Guid, EFI_NATIVE_INTERFACE, Service.Interface);
    if (EFI_ERROR(Status) && Installed == 0) {
      return Status;
    }
    Installed += EFI_ERROR(Status) ? 0 : 1;
  }
  TraceServiceCall("installed", "count", static_cast<UINT32>(Installed));
  return EFI_SUCCESS;
}

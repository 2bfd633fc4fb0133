// The attacker's image for the attack suite (tests/attack/attack_test.py): what root on the
// operating system, or anyone with a USB stick, would get the firmware to start before the
// power-on password. It says that it ran, on the console and on the debug channel, with one
// line that appears nowhere else, and then does what the real attack did: deletes the login's
// variables, so that a login that trusted their absence would enrol the attacker's password.
// Built twice from this file: as an application (Boot####, SysPrep####, BootNext, removable
// media, platform recovery) and as a boot-service driver (Driver####, which the boot manager
// starts only with a driver's subsystem). It is a test image and never ships.
#include "login/login_variables.h"
#include "platform/debug_channel.h"
#include "platform/efi_system_table.h"

namespace {

constexpr char MARKER_LINE[] = "ATTACKER-MARKER: the attacker's image ran";
constexpr const CHAR16 *LOGIN_VARIABLES[] = {LoginDemoVerifierVar, LoginDemoVerifierPendingVar,
                                             LoginFailedAttemptsVar};

void ConsoleWrite(EFI_SYSTEM_TABLE *SystemTable, const char *Text) {
  CHAR16 Wide[96];
  UINTN Length = 0;
  for (; Text[Length] != '\0' && Length + 1 < sizeof(Wide) / sizeof(Wide[0]); Length++) {
    Wide[Length] = static_cast<CHAR16>(Text[Length]);
  }
  Wide[Length] = 0;
  if (SystemTable->ConOut != nullptr) {
    (void)SystemTable->ConOut->OutputString(SystemTable->ConOut, Wide);
  }
}

// "deleted NAME status=0x..." for each variable, so that the log says what the firmware let
// the image do.
void ReportDeletion(const CHAR16 *Name, EFI_STATUS Status) {
  char Line[80];
  UINTN Length = 0;
  for (const char *Part = "ATTACKER-MARKER: delete "; *Part != '\0'; Part++) {
    Line[Length++] = *Part;
  }
  for (; *Name != 0 && Length < 48; Name++) {
    Line[Length++] = static_cast<char>(*Name);
  }
  for (const char *Part = " status=0x"; *Part != '\0'; Part++) {
    Line[Length++] = *Part;
  }
  for (int Shift = 60; Shift >= 0; Shift -= 4) {
    Line[Length++] = "0123456789abcdef"[(Status >> Shift) & 0xF];
  }
  Line[Length++] = '\n';
  Line[Length] = '\0';
  DebugChannelWrite(Line);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AttackerMarkerEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  DebugChannelWrite(MARKER_LINE);
  DebugChannelWrite("\n");
  ConsoleWrite(SystemTable, MARKER_LINE);
  ConsoleWrite(SystemTable, "\r\n");
  for (const CHAR16 *Name : LOGIN_VARIABLES) {
    ReportDeletion(Name, SystemTable->RuntimeServices->SetVariable(Name, &LOGIN_DEMO_VENDOR_GUID, 0,
                                                                   0, nullptr));
  }
  return EFI_SUCCESS;
}

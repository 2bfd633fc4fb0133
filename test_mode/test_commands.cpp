// PowerOnPasswordTest: the power-on password's login built for the tests alone, never
// installed. It runs the commands of \PowerOnPasswordTest.cfg on its volume (or, without the
// file, the login as shipped): load the drivers, arm the provider, read passwords, log in,
// and the test mode (the trace, the wait unit, the power-cut points). The commands are the
// table at the end of this file; the login itself is login/login_flow.cpp. The image users
// install is PowerOnPassword (login/power_on_password.cpp), which has no command file and
// links nothing of this folder.
#include "login/boot_option.h"
#include "login/login_flow.h"
#include "login/login_output.h"
#include "login/login_throttle.h"
#include "login/login_variables.h"
#include "login/provider_calls.h"
#include "login/test_hooks.h"
#include "login/tpm/tpm_lock.h"
#include "login/volume.h"
#include "platform/debug_channel.h"
#include "platform/efi_load_option.h"
#include "platform/image_tables.h"
#include "platform/memory.h"
#include "services/platform_settings.h"
#include "test_mode/command_line.h"
#include "test_mode/power_cut.h"
#include "test_mode/tcg2_log.h"
#include "test_mode/test_switches.h"

namespace {

constexpr CHAR16 COMMAND_FILE[] = u"\\PowerOnPasswordTest.cfg";
constexpr UINTN COMMAND_FILE_CAPACITY = 4096;
// Without a command file the image is a power-on password, started as a boot option: on a
// platform whose drivers are loaded already (from flash, say), or else with both drivers
// loaded from beside it. After the right password it starts the next boot option itself;
// anything else ends in a power-off, never back in the boot manager.
constexpr char LOAD_COMMANDS[] =
    "load PlatformServicesDxe.efi\n"
    "load PasswordProviderDxe.efi\n";
constexpr char LOGIN_COMMANDS[] =
    "login\n"
    "offer-change\n"
    "boot-next\n"
    "power-off\n";

constexpr UINTN AREA_SIZE = 64;  // the largest digest area a read may ask for
constexpr UINT8 AREA_FILL = 0xA5;

char CommandFile[COMMAND_FILE_CAPACITY];

// Test mode: the trace on the debug channel ("trace screen": on the screen as well), and the
// reference services' calls traced too.
void RunTrace(const COMMAND_LINE &Command) {
  EnableTrace(Command.Count > 1 && SameWord(Command.Words[1], "screen"));
  UINT8 On = 1;
  // Volatile: a later boot without test mode leaves the services quiet again. Boot-service
  // access only: the services take no setting an operating system could have written.
  const EFI_STATUS Status = ImageTables.RuntimeServices->SetVariable(
      PlatformServicesTraceVar, &PLATFORM_SETTINGS_VENDOR_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
      sizeof On, &On);
  Trace(TEXT_LINE().Text("trace status=").Hex(Status, 16));
}

void RunShowDigest(const COMMAND_LINE & /*Command*/) {
  ShowEachDigest();
}

void RunLayoutStore(const COMMAND_LINE &Command) {
  EFI_STATUS Status;
  if (Command.Count == 3) {
    const UINT8 Bytes[LAYOUT_STORE_BYTES] = {static_cast<UINT8>(Number(Command.Words[1], 0)),
                                             static_cast<UINT8>(Number(Command.Words[2], 0))};
    Status = ImageTables.RuntimeServices->SetVariable(
        PlatformLayoutStoreVar, &PLATFORM_SETTINGS_VENDOR_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        sizeof Bytes, Bytes);
  } else {
    // Deleting a store that was never set answers "not found"; either way it is empty now.
    Status = ImageTables.RuntimeServices->SetVariable(
        PlatformLayoutStoreVar, &PLATFORM_SETTINGS_VENDOR_GUID, 0, 0, nullptr);
  }
  Trace(TEXT_LINE().Text("layout-store status=").Hex(Status, 16));
}

void RunLoad(const COMMAND_LINE &Command) {
  CHAR16 Name[COMMAND_MAX_WORD + 1];
  UINTN Length = 0;
  for (; Command.Words[1][Length] != '\0'; Length++) {
    Name[Length] = static_cast<CHAR16>(static_cast<UINT8>(Command.Words[1][Length]));
  }
  Name[Length] = 0;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  const EFI_STATUS LoadStatus = LoadAndStartImage(Name, &StartStatus);
  Trace(TEXT_LINE()
            .Text("load ")
            .Text(Command.Words[1])
            .Text(" load-status=")
            .Hex(LoadStatus, 16)
            .Text(" start-status=")
            .Hex(StartStatus, 16));
}

void RunLocateProvider(const COMMAND_LINE & /*Command*/) {
  (void)FindProvider();
}

void RunLoginVar(const COMMAND_LINE & /*Command*/) {
  UINT8 Data[8] = {};
  UINTN Size = sizeof Data;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      HalvexLoginTypeVar, &LOGIN_TYPE_VENDOR_GUID, &Attributes, &Size, Data);
  TEXT_LINE Line;
  Line.Text("login-var status=").Hex(Status, 16);
  if (!EFI_ERROR(Status)) {
    Line.Text(" attributes=").Hex(Attributes, 8).Text(" size=").Decimal(Size);
    Line.Text(" data=").Bytes(Data, Size < sizeof Data ? Size : sizeof Data);
  }
  Trace(Line);
}

void RunBegin(const COMMAND_LINE &Command) {
  (void)BeginLogin(static_cast<UINT32>(Number(Command.Words[1], 0)));
}

void RunGetStatus(const COMMAND_LINE & /*Command*/) {
  UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
  for (UINT8 &Byte : Block) {
    Byte = AREA_FILL;
  }
  UINT32 StatusValue = 0xFFFFFFFF;
  const UINT32 Result = LoginProvider->GetStatus(LoginProvider, &StatusValue, Block);
  Trace(TEXT_LINE()
            .Text("get-status result=")
            .Hex(Result, 8)
            .Text(" status=")
            .Decimal(StatusValue)
            .Text(" block=")
            .Bytes(Block, sizeof Block));
}

void RunEnd(const COMMAND_LINE & /*Command*/) {
  const UINT32 Result = LoginProvider->End(LoginProvider);
  Trace(TEXT_LINE().Text("end result=").Hex(Result, 8));
}

void RunRead(const COMMAND_LINE &Command) {
  const UINT32 ModeIn = static_cast<UINT32>(Number(Command.Words[1], BOTH_ENTRY_MODES));
  UINT64 DigestSize = Command.Count > 2 ? Number(Command.Words[2], 16) : 16;
  if (DigestSize > AREA_SIZE) {
    DigestSize = AREA_SIZE;
  }
  const UINT64 Repeat = Command.Count > 3 ? Number(Command.Words[3], 1) : 1;
  for (UINT64 Index = 0; Index < Repeat; Index++) {
    UINT32 Mode = ModeIn;
    UINT8 Digest[PROVIDER_DIGEST_SIZE];
    (void)ReadOnePassword(&Mode, static_cast<UINT32>(DigestSize), Digest);
    WipeSecret(Digest, sizeof Digest);
  }
}

BOOLEAN Granted;  // by the last login of this boot

void RunLoginCommand(const COMMAND_LINE & /*Command*/) {
  Granted = FALSE;
  if (!FindProvider()) {
    ShowField(LoginFieldResult, "The password prompt cannot be used.");
    return;
  }
  Granted = RunLogin();
}

void RunOfferChange(const COMMAND_LINE & /*Command*/) {
  OfferPasswordChange();
}

// The hand-over: only after a granted login; when no option starts, the screen says so and
// the next command (power-off) follows.
void RunBootNext(const COMMAND_LINE & /*Command*/) {
  if (!Granted) {
    Trace(TEXT_LINE().Text("skipped boot-next: access not granted"));
    return;
  }
  const EFI_STATUS Status = StartNextBootOption();
  Trace(TEXT_LINE().Text("boot-next status=").Hex(Status, 16));
  ShowField(LoginFieldResult, "No operating system could be started.");
}

void RunTcg2Log(const COMMAND_LINE &Command) {
  TraceTcg2Log(static_cast<UINT32>(Number(Command.Words[1], 24)));
}

void RunPowerOff(const COMMAND_LINE & /*Command*/) {
  PowerOff();
}

void WordToName(const char *Word, CHAR16 *Name) {
  UINTN Length = 0;
  for (; Word[Length] != '\0'; Length++) {
    Name[Length] = static_cast<CHAR16>(static_cast<UINT8>(Word[Length]));
  }
  Name[Length] = 0;
}

constexpr UINTN BOOT_OPTION_CAPACITY = 1024;
UINT8 BootOptionData[BOOT_OPTION_CAPACITY];

// Test mode only, for firmware without a shell that writes boot options (U-Boot): Boot####
// (N in hexadecimal) for FILE on the image's volume, active, with DESCRIPTION and, when named,
// the contents of OPTIONS-FILE as its optional data.
void RunBootOption(const COMMAND_LINE &Command) {
  if (!TraceEnabled()) {
    Trace(TEXT_LINE().Text("skipped boot-option: test mode only"));
    return;
  }
  CHAR16 File[COMMAND_MAX_WORD + 1];
  CHAR16 Description[COMMAND_MAX_WORD + 1];
  WordToName(Command.Words[2], File);
  WordToName(Command.Words[3], Description);
  UINTN DescriptionBytes = 2;
  for (UINTN Index = 0; Description[Index] != 0; Index++) {
    DescriptionBytes += 2;
  }
  const UINTN PathSize = FilePathSize(File);
  UINTN Size = LOAD_OPTION_HEADER_SIZE + DescriptionBytes + PathSize;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (Size <= sizeof BootOptionData) {
    ZeroMem(BootOptionData, sizeof BootOptionData);
    BootOptionData[0] = static_cast<UINT8>(LOAD_OPTION_ACTIVE);
    BootOptionData[4] = static_cast<UINT8>(PathSize);
    BootOptionData[5] = static_cast<UINT8>(PathSize >> 8);
    CopyMem(BootOptionData + LOAD_OPTION_HEADER_SIZE, Description, DescriptionBytes);
    WriteFilePath(File, BootOptionData + LOAD_OPTION_HEADER_SIZE + DescriptionBytes);
    Status = EFI_SUCCESS;
    if (Command.Count > 4) {
      CHAR16 OptionsFile[COMMAND_MAX_WORD + 2] = {u'\\'};
      WordToName(Command.Words[4], OptionsFile + 1);
      UINTN Read = sizeof BootOptionData - Size;
      Status = ReadVolumeFile(OptionsFile, reinterpret_cast<char *>(BootOptionData + Size), &Read);
      Size += Read;
    }
  }
  CHAR16 Name[] = u"Boot0000";
  const UINT64 OptionNumber = Number(Command.Words[1], 0);
  constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  for (UINTN Digit = 0; Digit < 4; Digit++) {
    Name[4 + Digit] = static_cast<CHAR16>(HEX_DIGITS[(OptionNumber >> (12 - 4 * Digit)) & 0xF]);
  }
  if (!EFI_ERROR(Status)) {
    Status = ImageTables.RuntimeServices->SetVariable(
        Name, &EFI_GLOBAL_VARIABLE_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        Size, BootOptionData);
  }
  Trace(TEXT_LINE()
            .Text("boot-option number=")
            .Hex(OptionNumber, 4)
            .Text(" status=")
            .Hex(Status, 16));
}

// Test mode only: BootOrder as the numbers given (hexadecimal).
void RunBootOrder(const COMMAND_LINE &Command) {
  if (!TraceEnabled()) {
    Trace(TEXT_LINE().Text("skipped boot-order: test mode only"));
    return;
  }
  UINT16 Order[COMMAND_MAX_WORDS];
  for (UINTN Index = 1; Index < Command.Count; Index++) {
    Order[Index - 1] = static_cast<UINT16>(Number(Command.Words[Index], 0));
  }
  const EFI_STATUS Status = ImageTables.RuntimeServices->SetVariable(
      u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      (Command.Count - 1) * sizeof Order[0], Order);
  Trace(TEXT_LINE().Text("boot-order status=").Hex(Status, 16));
}

// Test mode only: stop for good at the Nth power-cut point (test_mode/power_cut.h).
void RunPowerCut(const COMMAND_LINE &Command) {
  if (!TraceEnabled()) {
    Trace(TEXT_LINE().Text("skipped power-cut: test mode only"));
    return;
  }
  ChoosePowerCut(Number(Command.Words[1], 0));
}

// Test mode: what the login finds in its variables after a boot (a power cut, say), read the
// way the login reads them: the verifier in force, whether a pending copy is left, the count.
// On the debug channel only, never on the screen.
void RunLoginState(const COMMAND_LINE & /*Command*/) {
  VERIFIER_RECORD Record;
  const VERIFIER_CHOICE Choice = ReadVerifier(&Record);
  UINT8 Pending[sizeof(VERIFIER_RECORD) + 4];
  const LOGIN_VARIABLE_STATE PendingState =
      ReadLoginVariable(LoginVerifierPendingVar, Pending, sizeof Pending);
  constexpr const char *CHOICES[] = {"none", "primary", "pending", "unreadable"};
  TEXT_LINE Line;
  Line.Text("login-state verifier=").Text(Choice <= VerifierUnreadable ? CHOICES[Choice] : "?");
  Line.Text(" generation=").Decimal(Record.Generation).Text(" digest=");
  Line.Bytes(Record.Verifier, sizeof Record.Verifier);
  Line.Text(" pending-left=").Decimal(PendingState == LoginVariableAbsent ? 0 : 1);
  Line.Text(" failures=").Decimal(ReadFailedAttempts());
  TraceToChannel(Line);
  WipeSecret(&Line, sizeof Line);
  WipeSecret(&Record, sizeof Record);
}

// Test mode: what someone who writes the variable store (the flash chip) could plant, a
// store verifier of a password of their own, read from the keyboard (BEGIN first) and
// written as the login writes one.
void RunPlantVerifier(const COMMAND_LINE & /*Command*/) {
  UINT32 Mode = BOTH_ENTRY_MODES;
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  const UINT32 Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Digest);
  EFI_STATUS Status = EFI_NOT_READY;
  if (Result == PROVIDER_SUCCESS) {
    const VERIFIER_RECORD Record = MakeVerifierRecord(Digest, 1);
    Status = WriteVerifier(Record);
  }
  WipeSecret(Digest, sizeof Digest);
  Trace(TEXT_LINE().Text("planted status=").Hex(Status, 16));
}

// Test mode only: the login's waits in units of MS milliseconds instead of seconds, so that
// a test sees the same doubling in a fraction of the time. Without test mode the unit is
// one second, and the login itself has no way to change it.
void RunWaitUnit(const COMMAND_LINE &Command) {
  if (!TraceEnabled()) {
    Trace(TEXT_LINE().Text("skipped wait-unit: test mode only"));
    return;
  }
  SetWaitUnit(Number(Command.Words[1], 1000) * 1000);
  Trace(TEXT_LINE().Text("wait-unit us=").Decimal(WaitUnitMicroseconds()));
}

void RunNote(const COMMAND_LINE &Command) {
  const UINTN Row = NextMessageRow();
  TEXT_LINE Text;
  for (UINTN Index = 1; Index < Command.Count; Index++) {
    Text.Text(Index > 1 ? " " : "").Text(Command.Words[Index]);
  }
  Say(Text);
  Trace(TEXT_LINE().Text("note row=").Decimal(Row).Text(" column=2"));
}

void RunWaitKey(const COMMAND_LINE & /*Command*/) {
  ShowField(LoginFieldPrompt, "Press any key to power off.");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ImageTables.SystemTable->ConIn;
  (void)ConIn->Reset(ConIn, FALSE);
  EFI_EVENT KeyEvent = ConIn->WaitForKey;
  UINTN Index = 0;
  (void)ImageTables.BootServices->WaitForEvent(1, &KeyEvent, &Index);
  EFI_INPUT_KEY Key;
  (void)ConIn->ReadKeyStroke(ConIn, &Key);
}

void RunShutdown(const COMMAND_LINE & /*Command*/) {
  Trace(TEXT_LINE().Text("demo shutdown"));
  EndTpmUse();
  ImageTables.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

// A cold reset: the way to end a machine whose firmware cannot power it off (U-Boot's x86
// build answers a shutdown by waiting for ever); QEMU started with -no-reboot ends there.
void RunReset(const COMMAND_LINE & /*Command*/) {
  Trace(TEXT_LINE().Text("demo reset"));
  EndTpmUse();
  ImageTables.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

// Test mode only: QEMU's debug-exit device ends the machine with this code.
void RunExit(const COMMAND_LINE &Command) {
  if (TraceEnabled()) {
    DebugExit(static_cast<UINT8>(Number(Command.Words[1], 0)));
  }
}

struct TEST_COMMAND {
  const char *Name;
  const char *Arguments;  // as a user writes them, for the usage line
  UINT8 MinArguments;
  UINT8 MaxArguments;
  BOOLEAN NeedsProvider;
  COMMAND_HANDLER Run;
};

constexpr TEST_COMMAND Commands[] = {
    {"trace", "[screen]", 0, 1, FALSE, RunTrace},
    {"show-digest", "", 0, 0, FALSE, RunShowDigest},
    {"layout-store", "HH LL | none", 0, 2, FALSE, RunLayoutStore},
    {"load", "FILE", 1, 1, FALSE, RunLoad},
    {"locate-provider", "", 0, 0, FALSE, RunLocateProvider},
    {"login-var", "", 0, 0, FALSE, RunLoginVar},
    {"begin", "SECONDS", 1, 1, TRUE, RunBegin},
    {"get-status", "", 0, 0, TRUE, RunGetStatus},
    {"end", "", 0, 0, TRUE, RunEnd},
    {"read", "MODE [SIZE [COUNT]]", 1, 3, TRUE, RunRead},
    {"login", "", 0, 0, FALSE, RunLoginCommand},
    {"offer-change", "", 0, 0, FALSE, RunOfferChange},
    {"boot-next", "", 0, 0, FALSE, RunBootNext},
    {"power-off", "", 0, 0, FALSE, RunPowerOff},
    {"power-cut", "N", 1, 1, FALSE, RunPowerCut},
    {"boot-option", "N FILE DESCRIPTION [OPTIONS-FILE]", 3, 4, FALSE, RunBootOption},
    {"boot-order", "N...", 1, COMMAND_MAX_WORDS - 1, FALSE, RunBootOrder},
    {"login-state", "", 0, 0, FALSE, RunLoginState},
    {"tcg2-log", "PCR", 1, 1, FALSE, RunTcg2Log},
    {"plant-verifier", "", 0, 0, TRUE, RunPlantVerifier},
    {"wait-unit", "MS", 1, 1, FALSE, RunWaitUnit},
    {"note", "TEXT", 0, COMMAND_MAX_WORDS - 1, FALSE, RunNote},
    {"wait-key", "", 0, 0, FALSE, RunWaitKey},
    {"shutdown", "", 0, 0, FALSE, RunShutdown},
    {"reset", "", 0, 0, FALSE, RunReset},
    {"exit", "VALUE", 1, 1, FALSE, RunExit},
};

void RunCommand(const COMMAND_LINE &Command) {
  const char *Name = Command.Words[0];
  for (const TEST_COMMAND &Entry : Commands) {
    if (!SameWord(Name, Entry.Name)) {
      continue;
    }
    const UINTN Arguments = Command.Count - 1;
    if (Arguments < Entry.MinArguments || Arguments > Entry.MaxArguments) {
      Trace(TEXT_LINE().Text("usage: ").Text(Entry.Name).Text(" ").Text(Entry.Arguments));
    } else if (Entry.NeedsProvider && !FindProvider()) {
      Trace(TEXT_LINE().Text("skipped ").Text(Name).Text(": no provider"));
    } else {
      Entry.Run(Command);
    }
    return;
  }
  Trace(TEXT_LINE().Text("unknown command: ").Text(Name));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestModeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  // A login screen waits for a person; the firmware's five-minute watchdog must not fire.
  (void)ImageTables.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  StartScreen();

  const EFI_STATUS VolumeStatus = OpenOwnVolume();
  UINTN Size = sizeof CommandFile;
  if (!EFI_ERROR(VolumeStatus) && !EFI_ERROR(ReadVolumeFile(COMMAND_FILE, CommandFile, &Size))) {
    RunCommandText(CommandFile, Size, RunCommand);
  } else {
    Trace(TEXT_LINE().Text("no command file (").Hex(VolumeStatus, 16).Text("): logging in"));
    PASSWORD_PROVIDER_PROTOCOL *Installed = nullptr;
    if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(
            &PASSWORD_PROVIDER_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&Installed)))) {
      RunCommandText(LOAD_COMMANDS, sizeof LOAD_COMMANDS - 1, RunCommand);
    }
    RunCommandText(LOGIN_COMMANDS, sizeof LOGIN_COMMANDS - 1, RunCommand);
  }
  Trace(TEXT_LINE().Text("demo done"));
  return EFI_SUCCESS;
}

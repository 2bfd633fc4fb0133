// LoginDemo: a consumer of the password provider, doing what a firmware login screen does.
// It runs the commands of \LoginDemo.cfg on its volume (or a built-in login script): load
// the drivers, arm the provider, read passwords, enrol and check a verifier. In test mode
// ("trace") every result also goes to the debug channel, for the real-firmware test.
//
// Commands, one a line ('#' starts a comment):
//   trace                    test mode: results on the debug channel, services traced
//   show-digest              show each digest in hex (the user's explicit request)
//   layout-store HH LL|none  set (bytes for 0x70, 0x71) or empty the layout store
//   load FILE                LoadImage + StartImage of FILE beside the demo
//   locate-provider          find the provider record
//   login-var                read back the login-type variable
//   begin SECONDS            Begin with that time-out
//   get-status, end          GetStatus, End
//   read MODE [SIZE [N]]     N ReadPassword calls with Mode and a digest area of SIZE bytes
//   login                    enrol on the first run, then three tries to log in
//   note TEXT                show TEXT in the message area
//   wait-key, shutdown       wait for a key; power off
//   exit VALUE               test mode only: end QEMU through its debug-exit device
#include "demo/demo_output.h"
#include "demo/volume.h"
#include "platform/debug_channel.h"
#include "platform/image_tables.h"
#include "platform/memory.h"
#include "provider/password_provider.h"
#include "services/platform_settings.h"

namespace {

constexpr CHAR16 COMMAND_FILE[] = u"\\LoginDemo.cfg";
// Without a command file the demo is a login screen: on a platform whose drivers are loaded
// already (from the shell, say), or else with both drivers loaded from beside it.
constexpr char LOAD_COMMANDS[] =
    "load PlatformServicesDxe.efi\n"
    "load PasswordProviderDxe.efi\n";
constexpr char LOGIN_COMMANDS[] =
    "login\n"
    "wait-key\n"
    "shutdown\n";

constexpr UINTN COMMAND_FILE_CAPACITY = 4096;
constexpr UINTN MAX_WORDS = 8;
constexpr UINTN MAX_WORD = 64;
constexpr UINT32 LOGIN_TIMEOUT_SECONDS = 10;
constexpr UINT32 LOGIN_TRIES = 3;
constexpr UINT32 BOTH_ENTRY_MODES = ENTRY_MODE_1 | ENTRY_MODE_2;
constexpr UINTN AREA_SIZE = 64;    // the largest digest area a command may ask for
constexpr UINT8 AREA_FILL = 0xA5;  // shows which bytes the provider wrote or cleared

// The enrolled verifier: the 16-byte digest of the password. Boot-service access only, so
// nothing after the firmware hands over to an operating system can read it.
constexpr EFI_GUID LOGIN_DEMO_VENDOR_GUID = {
    0x48BA4EC0, 0x33E6, 0x4D3C, {0x8E, 0x4F, 0x10, 0xA2, 0x51, 0x27, 0x6C, 0x76}};
constexpr CHAR16 LoginDemoVerifierVar[] = u"LoginDemoVerifier";

struct DEMO_STATE {
  PASSWORD_PROVIDER_PROTOCOL *Provider;
  BOOLEAN ShowDigest;  // the user asked to see digests
};

DEMO_STATE Demo;

struct COMMAND_LINE {
  char Words[MAX_WORDS][MAX_WORD + 1];
  UINTN Count;
};

BOOLEAN SameWord(const char *A, const char *B) {
  for (; *A != '\0' && *A == *B; A++, B++) {
  }
  return *A == *B ? TRUE : FALSE;
}

// Reads a number in decimal, or in hexadecimal after "0x"; a word that is not a number
// gives Default.
UINT64 Number(const char *Word, UINT64 Default) {
  UINT64 Value = 0;
  UINT64 Base = 10;
  if (Word[0] == '0' && (Word[1] == 'x' || Word[1] == 'X')) {
    Base = 16;
    Word += 2;
  }
  if (*Word == '\0') {
    return Default;
  }
  for (; *Word != '\0'; Word++) {
    UINT64 Digit;
    if (*Word >= '0' && *Word <= '9') {
      Digit = static_cast<UINT64>(*Word - '0');
    } else if (Base == 16 && *Word >= 'a' && *Word <= 'f') {
      Digit = static_cast<UINT64>(*Word - 'a' + 10);
    } else if (Base == 16 && *Word >= 'A' && *Word <= 'F') {
      Digit = static_cast<UINT64>(*Word - 'A' + 10);
    } else {
      return Default;
    }
    Value = Value * Base + Digit;
  }
  return Value;
}

void Widen(const char *Word, CHAR16 *Wide, UINTN Capacity) {
  UINTN Length = 0;
  for (; Word[Length] != '\0' && Length + 1 < Capacity; Length++) {
    Wide[Length] = static_cast<CHAR16>(static_cast<UINT8>(Word[Length]));
  }
  Wide[Length] = 0;
}

BOOLEAN SameBytes(const UINT8 *A, const UINT8 *B, UINTN Length) {
  // Every byte is compared, so the time taken does not tell how much of a guess was right.
  UINT8 Difference = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Difference |= static_cast<UINT8>(A[Index] ^ B[Index]);
  }
  return Difference == 0 ? TRUE : FALSE;
}

BOOLEAN FindProvider() {
  if (Demo.Provider != nullptr) {
    return TRUE;
  }
  const EFI_STATUS Status = ImageTables.BootServices->LocateProtocol(
      &PASSWORD_PROVIDER_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&Demo.Provider));
  ReportLine Line;
  Line.Text("locate-provider status=").Hex(Status, 16);
  if (EFI_ERROR(Status)) {
    Demo.Provider = nullptr;
  } else {
    Line.Text(" provider-code=").Decimal(Demo.Provider->ProviderCode);
  }
  Say(Line);
  return Demo.Provider != nullptr ? TRUE : FALSE;
}

void RunTrace() {
  EnableTrace();
  UINT8 On = 1;
  // Volatile: a later boot without test mode leaves the services quiet again.
  const EFI_STATUS Status = ImageTables.RuntimeServices->SetVariable(
      PlatformServicesTraceVar, &PLATFORM_SETTINGS_VENDOR_GUID,
      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof On, &On);
  Say(ReportLine().Text("trace status=").Hex(Status, 16));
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
  Say(ReportLine().Text("layout-store status=").Hex(Status, 16));
}

void RunLoad(const COMMAND_LINE &Command) {
  CHAR16 Name[MAX_WORD + 1];
  Widen(Command.Words[1], Name, MAX_WORD + 1);
  EFI_STATUS StartStatus = EFI_SUCCESS;  // set by LoadAndStartImage
  const EFI_STATUS LoadStatus = LoadAndStartImage(Name, &StartStatus);
  Say(ReportLine()
          .Text("load ")
          .Text(Command.Words[1])
          .Text(" load-status=")
          .Hex(LoadStatus, 16)
          .Text(" start-status=")
          .Hex(StartStatus, 16));
}

void RunLoginVar() {
  UINT8 Data[8] = {};
  UINTN Size = sizeof Data;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      HalvexLoginTypeVar, &LOGIN_TYPE_VENDOR_GUID, &Attributes, &Size, Data);
  ReportLine Line;
  Line.Text("login-var status=").Hex(Status, 16);
  if (!EFI_ERROR(Status)) {
    Line.Text(" attributes=").Hex(Attributes, 8).Text(" size=").Decimal(Size);
    Line.Text(" data=").Bytes(Data, Size < sizeof Data ? Size : sizeof Data);
  }
  Say(Line);
}

UINT32 Begin(UINT32 TimeoutSeconds) {
  UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
  for (UINT8 &Byte : Block) {
    Byte = AREA_FILL;
  }
  const UINT32 Result = Demo.Provider->Begin(Demo.Provider, TimeoutSeconds, 0, 0, Block);
  Say(ReportLine()
          .Text("begin timeout=")
          .Decimal(TimeoutSeconds)
          .Text(" result=")
          .Hex(Result, 8)
          .Text(" block=")
          .Bytes(Block, sizeof Block));
  return Result;
}

void RunGetStatus() {
  UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
  for (UINT8 &Byte : Block) {
    Byte = AREA_FILL;
  }
  UINT32 StatusValue = 0xFFFFFFFF;
  const UINT32 Result = Demo.Provider->GetStatus(Demo.Provider, &StatusValue, Block);
  Say(ReportLine()
          .Text("get-status result=")
          .Hex(Result, 8)
          .Text(" status=")
          .Decimal(StatusValue)
          .Text(" block=")
          .Bytes(Block, sizeof Block));
}

void RunEnd() {
  const UINT32 Result = Demo.Provider->End(Demo.Provider);
  Say(ReportLine().Text("end result=").Hex(Result, 8));
}

// One ReadPassword. The caller's area is filled first, so that the report shows exactly
// which bytes the provider cleared and wrote; Digest receives the first 16 bytes.
UINT32 ReadOnePassword(UINT32 *Mode, UINT32 DigestSize, UINT8 *Digest) {
  UINT8 Area[AREA_SIZE];
  for (UINT8 &Byte : Area) {
    Byte = AREA_FILL;
  }
  const UINT32 ModeIn = *Mode;
  Trace(ReportLine().Text("read-start mode=").Decimal(ModeIn).Text(" size=").Decimal(DigestSize));
  const UINT32 Result = Demo.Provider->ReadPassword(Demo.Provider, 0, 0, 0, Mode, Area, DigestSize);

  ReportLine Line;
  Line.Text("read result=").Hex(Result, 8).Text(" mode=").Decimal(*Mode);
  // A digest is a password verifier: shown only on the user's request, and in test mode.
  if (Demo.ShowDigest) {
    Line.Text(" digest=").Bytes(Area, PROVIDER_DIGEST_SIZE);
  }
  Say(Line);
  if (TraceEnabled()) {
    Trace(ReportLine().Text("read-area area=").Bytes(Area, sizeof Area));
  }
  CopyMem(Digest, Area, PROVIDER_DIGEST_SIZE);
  WipeSecret(Area, sizeof Area);
  return Result;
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

void SayText(const char *Text) {
  Say(ReportLine().Text(Text));
}

// Enrols a verifier on the first run, then checks passwords against it, three tries.
void RunLogin() {
  if (Begin(LOGIN_TIMEOUT_SECONDS) != PROVIDER_SUCCESS) {
    return;
  }
  UINT8 Enrolled[PROVIDER_DIGEST_SIZE];
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  UINTN Size = sizeof Enrolled;
  UINT32 Attributes = 0;
  EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      LoginDemoVerifierVar, &LOGIN_DEMO_VENDOR_GUID, &Attributes, &Size, Enrolled);
  BOOLEAN HaveVerifier = !EFI_ERROR(Status) && Size == sizeof Enrolled ? TRUE : FALSE;

  if (!HaveVerifier) {
    SayText("No password is enrolled yet. Type a new password and press Enter.");
    for (UINT32 Try = 0; Try < LOGIN_TRIES && !HaveVerifier; Try++) {
      UINT32 Mode = BOTH_ENTRY_MODES;
      const UINT32 Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Enrolled);
      if (Result != PROVIDER_SUCCESS) {
        SayText(Result == PROVIDER_EMPTY_INPUT ? "An empty password is not enrolled."
                                               : "Nothing typed in time.");
        continue;
      }
      Status = ImageTables.RuntimeServices->SetVariable(
          LoginDemoVerifierVar, &LOGIN_DEMO_VENDOR_GUID,
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof Enrolled, Enrolled);
      Say(ReportLine().Text("enrol status=").Hex(Status, 16));
      HaveVerifier = !EFI_ERROR(Status) ? TRUE : FALSE;
    }
    if (!HaveVerifier) {
      SayText("No password enrolled.");
      WipeSecret(Enrolled, sizeof Enrolled);
      return;
    }
    SayText("Password enrolled. Now log in with it.");
  }

  BOOLEAN Granted = FALSE;
  for (UINT32 Try = 1; Try <= LOGIN_TRIES && !Granted; Try++) {
    Say(ReportLine().Text("Log in, try ").Decimal(Try).Text(" of ").Decimal(LOGIN_TRIES).Text(":"));
    UINT32 Mode = BOTH_ENTRY_MODES;
    const UINT32 Result = ReadOnePassword(&Mode, PROVIDER_DIGEST_SIZE, Digest);
    Granted = Result == PROVIDER_SUCCESS && SameBytes(Digest, Enrolled, sizeof Digest);
    SayText(Granted ? "Access granted" : "Access denied");
  }
  if (!Granted) {
    SayText("No tries left.");
  }
  WipeSecret(Digest, sizeof Digest);
  WipeSecret(Enrolled, sizeof Enrolled);
}

void RunNote(const COMMAND_LINE &Command) {
  const UINTN Row = NextMessageRow();
  ReportLine Text;
  for (UINTN Index = 1; Index < Command.Count; Index++) {
    Text.Text(Index > 1 ? " " : "").Text(Command.Words[Index]);
  }
  Say(Text);
  Trace(ReportLine().Text("note row=").Decimal(Row).Text(" column=2"));
}

void RunWaitKey() {
  SayText("Press any key to power off.");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ImageTables.SystemTable->ConIn;
  (void)ConIn->Reset(ConIn, FALSE);
  EFI_EVENT KeyEvent = ConIn->WaitForKey;
  UINTN Index = 0;
  (void)ImageTables.BootServices->WaitForEvent(1, &KeyEvent, &Index);
  EFI_INPUT_KEY Key;
  (void)ConIn->ReadKeyStroke(ConIn, &Key);
}

BOOLEAN NeedsProvider(const char *Name) {
  const char *const Names[] = {"begin", "get-status", "end", "read", "login"};
  for (const char *Candidate : Names) {
    if (SameWord(Name, Candidate)) {
      return TRUE;
    }
  }
  return FALSE;
}

void RunCommand(const COMMAND_LINE &Command) {
  const char *Name = Command.Words[0];
  if (NeedsProvider(Name) && !FindProvider()) {
    Say(ReportLine().Text("skipped ").Text(Name).Text(": no provider"));
    return;
  }
  if (SameWord(Name, "trace")) {
    RunTrace();
  } else if (SameWord(Name, "show-digest")) {
    Demo.ShowDigest = TRUE;
  } else if (SameWord(Name, "layout-store")) {
    RunLayoutStore(Command);
  } else if (SameWord(Name, "load") && Command.Count == 2) {
    RunLoad(Command);
  } else if (SameWord(Name, "locate-provider")) {
    (void)FindProvider();
  } else if (SameWord(Name, "login-var")) {
    RunLoginVar();
  } else if (SameWord(Name, "begin") && Command.Count == 2) {
    (void)Begin(static_cast<UINT32>(Number(Command.Words[1], 0)));
  } else if (SameWord(Name, "get-status")) {
    RunGetStatus();
  } else if (SameWord(Name, "end")) {
    RunEnd();
  } else if (SameWord(Name, "read") && Command.Count >= 2) {
    RunRead(Command);
  } else if (SameWord(Name, "login")) {
    RunLogin();
  } else if (SameWord(Name, "note")) {
    RunNote(Command);
  } else if (SameWord(Name, "wait-key")) {
    RunWaitKey();
  } else if (SameWord(Name, "shutdown")) {
    Trace(ReportLine().Text("demo shutdown"));
    ImageTables.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  } else if (SameWord(Name, "exit") && Command.Count == 2 && TraceEnabled()) {
    // Test mode only: QEMU's debug-exit device ends the machine with this code.
    WritePortByte(DEBUG_EXIT_PORT, static_cast<UINT8>(Number(Command.Words[1], 0)));
  } else {
    Say(ReportLine().Text("unknown command: ").Text(Name));
  }
}

void RunCommands(const char *Text, UINTN Length) {
  UINTN Position = 0;
  while (Position < Length) {
    COMMAND_LINE Command = {};
    BOOLEAN Comment = FALSE;
    while (Position < Length && Text[Position] != '\n') {
      const char Character = Text[Position++];
      if (Character == '#' && Command.Count == 0) {
        Comment = TRUE;
      }
      if (Comment || Character == '\r') {
        continue;
      }
      if (Character == ' ' || Character == '\t') {
        if (Command.Count < MAX_WORDS && Command.Words[Command.Count][0] != '\0') {
          Command.Count++;
        }
        continue;
      }
      if (Command.Count < MAX_WORDS) {
        char *Word = Command.Words[Command.Count];
        UINTN WordLength = 0;
        while (Word[WordLength] != '\0') {
          WordLength++;
        }
        if (WordLength < MAX_WORD) {
          Word[WordLength] = Character;
        }
      }
    }
    Position++;
    if (Command.Count < MAX_WORDS && Command.Words[Command.Count][0] != '\0') {
      Command.Count++;
    }
    if (Command.Count > 0) {
      RunCommand(Command);
    }
  }
}

char CommandFile[COMMAND_FILE_CAPACITY];

}  // namespace

extern "C" EFI_STATUS EFIAPI DemoEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  // A login screen waits for a person; the firmware's five-minute watchdog must not fire.
  (void)ImageTables.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  StartScreen(SystemTable);

  const EFI_STATUS VolumeStatus = OpenOwnVolume();
  UINTN Size = sizeof CommandFile;
  if (!EFI_ERROR(VolumeStatus) && !EFI_ERROR(ReadVolumeFile(COMMAND_FILE, CommandFile, &Size))) {
    RunCommands(CommandFile, Size);
  } else {
    Say(ReportLine().Text("no command file (").Hex(VolumeStatus, 16).Text("): logging in"));
    PASSWORD_PROVIDER_PROTOCOL *Installed = nullptr;
    if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(
            &PASSWORD_PROVIDER_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&Installed)))) {
      RunCommands(LOAD_COMMANDS, sizeof LOAD_COMMANDS - 1);
    }
    RunCommands(LOGIN_COMMANDS, sizeof LOGIN_COMMANDS - 1);
  }
  Trace(ReportLine().Text("demo done"));
  return EFI_SUCCESS;
}

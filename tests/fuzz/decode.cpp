// Decoding a fuzz input into a scenario. Every byte past the end of the input reads as 0, and
// 0 always decodes to the plain case (a service present, no fault, a key at once), so short
// inputs are ordinary runs.
#include <algorithm>

#include "tests/fuzz/scenario.h"
#include "tests/sim/driver_stack.h"
#include "tests/sim/sim_firmware.h"

namespace fuzz {

namespace {

using sim::Call;

class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Empty() const { return Position_ >= Size_; }
  UINT8 Byte() { return Position_ < Size_ ? Data_[Position_++] : 0; }
  UINT16 Word() { return static_cast<UINT16>(Byte() | Byte() << 8); }
  UINT32 Dword() { return static_cast<UINT32>(Word() | static_cast<UINT32>(Word()) << 16); }
  UINT64 Qword() { return Dword() | static_cast<UINT64>(Dword()) << 32; }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Position_ = 0;
};

constexpr UINT64 MS = 10000;
constexpr UINT64 SECOND = 1000 * MS;
constexpr UINT64 TICK = 3330000;

const EFI_STATUS ERRORS[] = {
    EFI_NOT_FOUND,         EFI_DEVICE_ERROR,     EFI_UNSUPPORTED,        EFI_NOT_READY,
    EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED,      EFI_TIMEOUT,
    EFI_LOAD_ERROR,        EFI_BUFFER_TOO_SMALL, EFI_SECURITY_VIOLATION, EFI_ERROR_BIT,
    EFI_ALREADY_STARTED,   EFI_WRITE_PROTECTED,  EFI_BAD_BUFFER_SIZE,    ~0ULL,
};

EFI_STATUS ErrorStatus(UINT8 Byte) {
  return ERRORS[Byte % 16];
}

// A status for a result the driver ignores: an error, a warning or plain success.
EFI_STATUS AnyStatus(Reader &In) {
  const UINT8 Kind = In.Byte();
  if (Kind < 0xC0) {
    return ErrorStatus(Kind);
  }
  return Kind < 0xE0 ? static_cast<EFI_STATUS>(Kind & 7) : In.Qword();
}

// The calls whose occurrences may be made to fail. A failing CloseEvent is left out: the
// event would stay open in the simulated firmware, which is not the driver's doing.
const Call FAILABLE[] = {
    Call::LocateProtocol, Call::InstallProtocolInterface,
    Call::CreateEvent,    Call::CreateEvent,
    Call::ReadKeyStroke,  Call::ReadKeyStroke,
    Call::CheckEvent,     Call::CheckEvent,
    Call::ReadByte,       Call::SetTimer,
    Call::InputReset,     Call::EnableCursor,
    Call::Digest,         Call::ConvertString,
    Call::ConvertKey,     Call::Update,
    Call::Alert,          Call::SelectLayout,
    Call::OutputString,   Call::SetCursorPosition,
    Call::SetAttribute,   Call::SetVariable,
};

// The calls whose result the driver ignores.
const Call IGNORED[] = {
    Call::SetTimer,     Call::CloseEvent,   Call::SetVariable,
    Call::InputReset,   Call::EnableCursor, Call::SetCursorPosition,
    Call::SetAttribute, Call::OutputString, Call::Digest,
    Call::Update,       Call::Alert,        Call::ConvertString,
    Call::ConvertKey,   Call::SelectLayout,
};

std::array<UINT8, 256> DecodeTable(Reader &In) {
  std::array<UINT8, 256> Table{};
  const UINT8 Kind = In.Byte();
  const UINT8 Shift = In.Byte();
  UINT32 Seed = In.Dword() | 1;
  for (size_t Index = 0; Index < 256; Index++) {
    switch (Kind % 8) {
      case 4:  // a shift, wrapping round all 256 values
        Table[Index] = static_cast<UINT8>(Index + Shift);
        break;
      case 5:  // every byte becomes one value
        Table[Index] = Shift;
        break;
      case 6:
      case 7:  // anything at all
        Seed = Seed * 1103515245 + 12345;
        Table[Index] = static_cast<UINT8>(Seed >> 16);
        break;
      default:
        Table[Index] = static_cast<UINT8>(Index);
    }
  }
  return Table;
}

// The 64 characters accepted under the normal layout, as a pool for typed characters.
CHAR16 AcceptedCharacter(UINT8 Byte) {
  static const char Pool[] = " 0123456789;ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return static_cast<CHAR16>(Pool[Byte % 64]);
}

UINT64 Delay(Reader &In) {
  const UINT8 Kind = In.Byte();
  if (Kind < 160) {
    return 0;
  }
  static const UINT64 Delays[] = {1,        MS,         10 * MS,    100 * MS,    332 * MS,
                                  TICK - 1, TICK,       TICK + 1,   2 * TICK,    3 * TICK,
                                  SECOND,   2 * SECOND, 5 * SECOND, 10 * SECOND, 30 * SECOND};
  const size_t Choice = (Kind - 160) % 16;
  if (Choice < sizeof Delays / sizeof Delays[0]) {
    return Delays[Choice];
  }
  return (In.Word() % 40000) * MS;
}

TimedKey DecodeKey(Reader &In, int64_t At) {
  const UINT8 Kind = In.Byte();
  TimedKey Key{At, 0, 0};
  switch (Kind % 16) {
    case 6:
      Key.UnicodeChar = In.Word();
      break;
    case 7:  // a character with a high byte: rejected whole, but its low byte may convert
      Key.UnicodeChar = static_cast<CHAR16>(In.Byte() | 0x100u * (1 + In.Byte() % 255));
      break;
    case 8:
      Key.UnicodeChar = 0x08;
      break;
    case 9:
      Key.UnicodeChar = 0x0D;
      break;
    case 10:
      Key.ScanCode = 0x0B;
      break;
    case 11:  // F1 is told by its scan code alone
      Key.ScanCode = 0x0B;
      Key.UnicodeChar = (In.Byte() & 1) ? AcceptedCharacter(In.Byte()) : 0x0D;
      break;
    case 12:  // Escape, arrows, other function keys
      Key.ScanCode = static_cast<UINT16>(1 + In.Byte() % 0x17);
      if (Key.ScanCode == 0x0B) {
        Key.ScanCode = 0x17;
      }
      break;
    case 13:  // a scan code other than F1 does not hide the character
      Key.ScanCode = static_cast<UINT16>(1 + In.Byte() % 0x0A);
      Key.UnicodeChar = AcceptedCharacter(In.Byte());
      break;
    case 14:
      Key.ScanCode = In.Word();
      Key.UnicodeChar = In.Word();
      break;
    case 15:  // the characters next to the accepted ranges
      Key.UnicodeChar = static_cast<CHAR16>(
          u"\x1F\x21\x2F\x3A\x3C\x40\x5B\x60\x7B\x7F\x80\xE9\xFF\x0A\x00\x09"[In.Byte() % 16]);
      break;
    default:
      Key.UnicodeChar = AcceptedCharacter(In.Byte());
  }
  return Key;
}

// A virtual time budget per read keeps every input fast: about a thousand ticks.
constexpr UINT64 READ_TIME_BUDGET = 1000 * TICK;
constexpr size_t MAX_STEPS = 24;
constexpr size_t MAX_KEYS = 80;

Step DecodeRead(Reader &In) {
  Step Read;
  Read.What = Operation::Read;
  // Numbers the driver keeps in its frames come from tables, not from the input's bytes:
  // they could then equal a piece of the password and read as a leak.
  static const UINT32 Modes[] = {3, 3, 3,          1,          2,          0,       0xFFFFFFFF, 7,
                                 3, 1, 0x80000003, 0xFFFFFFFC, 0xFFFFFFFD, 0x10000, 0x103,      4};
  Read.Mode = Modes[In.Byte() % 16];
  const UINT8 AreaKind = In.Byte();
  if (AreaKind >= 0xF8) {
    Read.DigestGiven = false;
    Read.DigestSize = In.Byte() % 48;
  } else if (AreaKind >= 0xE0) {
    Read.DigestSize = In.Byte() % 72;
  } else {
    static const UINT32 Sizes[] = {16, 16, 16, 16, 32, 17, 64, 15};
    Read.DigestSize = Sizes[AreaKind % 8];
  }
  // The ignored arguments carry junk from a small table: zeros, ones, the paint and other
  // bytes a stack holds anyway. An input and its counterpart pass the same junk, so whatever
  // the driver parks of it in its frames is the same in both runs.
  static const UINT64 Junk[] = {0,
                                ~0ULL,
                                0xFFFFFFFF,
                                0xFFFFFFFF00000000,
                                0x0101010101010101ULL * sim::DriverStack::PAINT,
                                0xFF,
                                0x00FF00FF00FF00FF,
                                0xFF00000000000000};
  Read.Ignored = Junk[In.Byte() % 8];
  const UINT8 PauseKind = In.Byte();
  Read.Pause = PauseKind < 0xC0 ? 0 : Delay(In) + (PauseKind & 0x0F) * SECOND;

  // Keys typed before the call starts; ReadPassword's first Reset discards them.
  const size_t Ahead = Read.Pause > 0 ? In.Byte() % 4 : 0;
  for (size_t Index = 0; Index < Ahead; Index++) {
    const int64_t At =
        -static_cast<int64_t>(Read.Pause) + static_cast<int64_t>(Index * Read.Pause / (Ahead + 1));
    Read.Keys.push_back(DecodeKey(In, At));
  }
  const size_t Count = In.Byte() % MAX_KEYS;
  UINT64 At = 0;
  for (size_t Index = 0; Index < Count && !In.Empty(); Index++) {
    At += Delay(In);
    if (At > READ_TIME_BUDGET) {
      break;
    }
    Read.Keys.push_back(DecodeKey(In, static_cast<int64_t>(At)));
  }
  // Every script ends with Enter, so no wait runs out of keys.
  At += std::min(Delay(In), READ_TIME_BUDGET);
  Read.Keys.push_back({static_cast<int64_t>(At), 0, 0x0D});
  return Read;
}

}  // namespace

Scenario Decode(const uint8_t *Data, size_t Size) {
  Reader In(Data, Size);
  Scenario Run;
  model::Setup &Fw = Run.Firmware;

  for (size_t Which = 0; Which < model::SERVICE_COUNT; Which++) {
    const UINT8 Kind = In.Byte();
    if (Kind >= 0xF0) {
      Fw.Lookup[Which] = ErrorStatus(Kind);
      Run.Unpublished[Which] = (Kind & 1) != 0 && Fw.Lookup[Which] == EFI_NOT_FOUND;
    }
  }
  const UINT8 Install = In.Byte();
  if (Install >= 0xF8) {
    Fw.InstallStatus = ErrorStatus(Install);
  }

  // The layout store: the special layout half the time.
  const UINT8 Store = In.Byte();
  switch (Store % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
      Fw.StoreBytes = {{0x70, 0x04}, {0x71, 0x12}};
      break;
    case 4:
      Fw.StoreBytes = {{0x70, 0x12}, {0x71, 0x04}};
      break;
    case 5:
      Fw.StoreBytes = {{0x70, In.Byte()}, {0x71, In.Byte()}};
      break;
    case 6:
      if (Store & 0x10) Fw.StoreBytes[0x70] = 0x04;
      if (Store & 0x20) Fw.StoreBytes[0x71] = 0x12;
      break;
    default:
      Fw.StoreBytes = {{0x70, 0x04}, {0x71, 0x12}};
      if (Store & 0x10) Fw.StoreFailures[0x70] = ErrorStatus(In.Byte());
      if (Store & 0x20) Fw.StoreFailures[0x71] = ErrorStatus(In.Byte());
  }

  const size_t Failures = In.Byte() % 8;
  for (size_t Index = 0; Index < Failures; Index++) {
    const Call What = FAILABLE[In.Byte() % (sizeof FAILABLE / sizeof FAILABLE[0])];
    const UINTN Occurrence = 1 + In.Byte() % 48;
    Fw.Failures.push_back({What, Occurrence, ErrorStatus(In.Byte())});
  }
  const UINT16 Reports = (In.Byte() & 1) ? In.Word() : 0;
  for (size_t Index = 0; Index < sizeof IGNORED / sizeof IGNORED[0]; Index++) {
    if (Reports & (1u << Index)) {
      Fw.Errors[IGNORED[Index]] = AnyStatus(In);
    }
  }
  const UINT8 Events = In.Byte();
  if (Events >= 0xF8) {
    Fw.CreateEventStatus = ErrorStatus(In.Byte());
  }
  if (Events & 0x10) {
    Fw.CheckEventErrorStatus = ErrorStatus(In.Byte());
  }
  if (Events & 0x20) {
    Fw.SetVariableStatus = ErrorStatus(In.Byte());
  }

  const UINT8 Services = In.Byte();
  if (Services & 1) Fw.KeyTable = DecodeTable(In);
  if (Services & 2) Fw.StringTable = DecodeTable(In);
  Fw.ConvertKeyWrites = (Services & 4) == 0;
  if (Services & 8) {
    static const size_t Written[] = {16, 0, 8, 31, 1, 24, 15, 17};
    Fw.DigestBytesWritten = Written[In.Byte() % 8];
  }
  Run.PaintDeadStack = (Services & 0x40) != 0;
  if (Services & 0x10) {
    Fw.Attribute = In.Byte() & 0x7F;
    Fw.CursorColumn = In.Byte() % 80;
    Fw.CursorRow = In.Byte() % 25;
  }

  while (!In.Empty() && Run.Steps.size() < MAX_STEPS) {
    const UINT8 Kind = In.Byte();
    Step Next;
    switch (Kind % 16) {
      case 0:
      case 1: {
        Next.What = Operation::Begin;
        static const UINT32 Timeouts[] = {10,  1,    0,    2,          5,          30,
                                          3,   0,    34,   333,        1000,       3600,
                                          100, 4095, 4096, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        Next.Timeout = Timeouts[In.Byte() % 18];
        break;
      }
      case 2:
        Next.What = Operation::End;
        break;
      case 3:
        Next.What = Operation::Initialize;
        break;
      case 4:
        Next.What = Operation::Terminate;
        break;
      case 5:
        Next.What = Operation::GetStatus;
        break;
      case 6:
        Next.What = Operation::Reserved;
        Next.Slot = 5 + In.Byte() % 3;
        break;
      default:
        Next = DecodeRead(In);
    }
    Run.Steps.push_back(std::move(Next));
  }
  return Run;
}

}  // namespace fuzz

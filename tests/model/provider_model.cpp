/*
 * Plays both sides of a driver run: the consumer operations decide which firmware calls are made,
 * and the firmware methods answer them and append each one to Trace. A firmware method first asks
 * Fails for a planned fault; only without one does it act on the simulated state, and Add then
 * records the status. Start fills Present_ and the layout state that ReadPassword relies on, and
 * Begin must arm the model before a password can be read. Keys queued by Type become readable as
 * Now_ advances, through Pass or through the polling in WaitForKey.
 */
#include "tests/model/provider_model.h"

#include <algorithm>
#include <cstring>

#include "provider/password_provider.h"

namespace model {

namespace {

using sim::Call;

// The contract's numbers (GUIDs, the variable's name, result codes, the length limit) come
// from its header, as every consumer takes them; the rest of the description is stated here
// again rather than taken from the driver.
constexpr const EFI_GUID *SERVICE_GUIDS[SERVICE_COUNT] = {
    &PASSWORD_DIGEST_PROTOCOL_GUID, &PASSWORD_PROMPT_PROTOCOL_GUID, &KEY_ALERT_PROTOCOL_GUID,
    &KEYBOARD_LAYOUT_PROTOCOL_GUID, &LAYOUT_STORE_PROTOCOL_GUID,
};

constexpr UINT64 TICK = 3330000;  // 333 ms in 100 ns units
constexpr UINT16 SCAN_F1_KEY = 0x0B;
constexpr CHAR16 BACKSPACE = 0x0008;
constexpr CHAR16 CARRIAGE_RETURN = 0x000D;
constexpr UINT16 KOREAN = 0x0412;
constexpr UINT64 HORIZON = 24ULL * 3600 * 10000000;  // the simulated firmware's horizon

// Space, the digits, the semicolon and the Latin letters, tested on all 16 bits.
bool AcceptedUnderNormalLayout(CHAR16 C) {
  // A comparison of the low byte alone would differ: 0x0141 ends in 0x41 but is refused here.
  return C == 0x20 || (C >= 0x30 && C <= 0x39) || C == 0x3B || (C >= 0x41 && C <= 0x5A) ||
         (C >= 0x61 && C <= 0x7A);
}

std::vector<UINT8> GuidBytes(const EFI_GUID &Guid) {
  std::vector<UINT8> Bytes(sizeof Guid);
  std::memcpy(Bytes.data(), &Guid, sizeof Guid);
  return Bytes;
}

}  // namespace

Setup::Setup() {
  for (size_t Index = 0; Index < 256; Index++) {
    KeyTable[Index] = static_cast<UINT8>(Index);
    StringTable[Index] = static_cast<UINT8>(Index);
  }
  DigestOf = &sim::SimFirmware::ReferenceDigest;
  Attribute = 0x07;
}

// Attribute and cursor are copied out of the setup because console calls change them during the
// run, while Fw_ stays as given.
Model::Model(const Setup &Firmware)
    : Fw_(Firmware),
      Attribute_(Firmware.Attribute),
      CursorColumn_(Firmware.CursorColumn),
      CursorRow_(Firmware.CursorRow) {}

// ======================================================================================
// The driver, as described.
// ======================================================================================

EFI_STATUS Model::Start(UINT64 RecordAddress) {
  StatusValue_ = 2;
  Armed_ = false;
  // Digest, prompt, alert and layout services, in that order; only the alert may be missing.
  for (Service Which : {DIGEST, PROMPT, ALERT, LAYOUT}) {
    const EFI_STATUS Status = LocateProtocol(Which);
    Present_[Which] = !EFI_ERROR(Status);
    // A missing required service ends Start at once, so a failed prompt lookup leaves just two
    // lookups in the trace and no installed record.
    if (EFI_ERROR(Status) && Which != ALERT) {
      return Status;
    }
  }
  const EFI_STATUS Installed = InstallProtocolInterface(RecordAddress);
  if (EFI_ERROR(Installed)) {
    return Installed;
  }

  // Keyboard layout detection: 0x71 holds the low byte and is read first.
  LayoutId_ = 0;
  LayoutActive_ = false;
  if (EFI_ERROR(LocateProtocol(STORE))) {
    return Installed;
  }
  Present_[STORE] = true;
  UINT8 Low = 0;
  UINT8 High = 0;
  // The || stops at the first failure: if 0x71 cannot be read, 0x70 is not read and the trace
  // holds a single ReadByte. Failures in layout detection do not change what Start returns.
  if (EFI_ERROR(ReadByte(0x71, &Low)) || EFI_ERROR(ReadByte(0x70, &High))) {
    return Installed;
  }
  // For example, 0x04 at 0x70 and 0x12 at 0x71 give 4 * 256 + 18 = 1042, which is 0x0412. With any
  // other value LayoutId_ stays 0 and the normal layout applies.
  const UINT16 Id = static_cast<UINT16>(High * 256 + Low);
  if (Id == KOREAN) {
    LayoutId_ = Id;
    LayoutActive_ = true;
  }
  return Installed;
}

UINT32 Model::Initialize() {
  // TimeoutSeconds_ may keep its old value, because no key is read until Begin arms the model and
  // sets it again.
  StatusValue_ = 2;
  Armed_ = false;
  return PROVIDER_SUCCESS;
}

UINT32 Model::End() {
  // The state is disarmed even though the result is PROVIDER_UNSUPPORTED.
  Armed_ = false;
  return PROVIDER_UNSUPPORTED;
}

UINT32 Model::Reserved() {
  return PROVIDER_UNSUPPORTED;
}

UINT32 Model::GetStatus(UINT32 *Status, bool *BlockWritten) {
  *Status = StatusValue_;
  *BlockWritten = Armed_;
  return Armed_ ? PROVIDER_ARMED : PROVIDER_SUCCESS;
}

UINT32 Model::Begin(UINT32 Timeout) {
  // Zero means that the key wait has no time limit. The variable is written after arming and its
  // status is ignored, so a failed write still leaves the model armed.
  TimeoutSeconds_ = Timeout;
  Armed_ = true;
  (void)SetVariable();
  return PROVIDER_SUCCESS;
}

ReadOutcome Model::ReadPassword(UINT32 Mode, bool DigestGiven, UINT32 DigestSize) {
  ReadOutcome Outcome;
  Outcome.Mode = Mode;
  if (DigestGiven) {
    // Zeroed before any check, so every path that computes no digest hands back zeros.
    Outcome.DigestArea.assign(DigestSize, 0);
  }
  if (!Armed_) {
    Outcome.Result = PROVIDER_NOT_READY;
    return Outcome;
  }
  // A digest area that cannot take the 16 bytes is refused before any key is read.
  if (!DigestGiven || DigestSize < 16) {
    Outcome.Result = PROVIDER_UNSUPPORTED;
    return Outcome;
  }

  (void)Reset();
  if (LayoutActive_) {
    if (Present_[LAYOUT]) {
      (void)SelectLayout(LayoutId_);
    }
    ShowLayoutIndicator();
  }
  // Both low bits must be set: modes 3 and 7 allow toggling and start at 1, while modes 1 and 2
  // are handed back unchanged.
  const bool ToggleAllowed = (Mode & 3) == 3;
  if (ToggleAllowed) {
    Outcome.Mode = 1;
  }
  std::vector<CHAR16> Buffer;  // the characters before Count; the entries after it are zero
  Prompt(2, 0);

  for (;;) {
    EFI_INPUT_KEY Key{};
    if (!WaitForKey(&Key)) {
      Outcome.Result = PROVIDER_TIMEOUT;
      return Outcome;
    }
    // F1 is judged by its scan code before any character test, so it is swallowed without an alert
    // even when toggling is not allowed or characters have been typed.
    if (Key.ScanCode == SCAN_F1_KEY) {
      if (ToggleAllowed && Buffer.empty()) {
        if (Outcome.Mode == 1) {
          Outcome.Mode = 2;
          Prompt(3, 1);
        } else {
          Outcome.Mode = 1;
          Prompt(3, 0);
        }
      }
      continue;
    }
    if (Key.UnicodeChar == BACKSPACE) {
      if (Buffer.empty()) {
        Alert();
      } else {
        // Only accepted characters add a snapshot to Outcome.Buffers; a deletion just reports the
        // new length to the prompt.
        Buffer.pop_back();
        Prompt(2, static_cast<UINT32>(Buffer.size()));
      }
      continue;
    }
    if (Key.UnicodeChar == CARRIAGE_RETURN) {
      // An empty entry skips the digest but still resets the input and prompts with length 0.
      // Buffer is not cleared here, because the result below depends on it.
      if (!Buffer.empty()) {
        Digest(Buffer, &Outcome);
      }
      (void)Reset();
      Prompt(2, 0);
      Outcome.Result = Buffer.empty() ? PROVIDER_EMPTY_INPUT : PROVIDER_SUCCESS;
      return Outcome;
    }

    bool Accepted;
    CHAR16 Value;
    if (LayoutActive_) {
      // Every key is converted on its own, even into a full buffer, and only then judged.
      const UINT8 In = static_cast<UINT8>(Key.UnicodeChar & 0xFF);
      // Starts at 0 so that a missing service, or a conversion that writes nothing, leaves a value
      // below 0x20 and the key is refused.
      UINT8 Out = 0;
      if (Present_[LAYOUT]) {
        (void)ConvertKey(In, &Out);
      }
      Accepted = Buffer.size() < PASSWORD_MAX_LENGTH && Out >= 0x20 && Out <= 0x7F;
      Value = Out;
    } else {
      Accepted = Buffer.size() < PASSWORD_MAX_LENGTH && AcceptedUnderNormalLayout(Key.UnicodeChar);
      Value = Key.UnicodeChar;
    }
    if (!Accepted) {
      Alert();
      continue;
    }
    Buffer.push_back(Value);
    Outcome.Buffers.push_back(Buffer);
    Prompt(2, static_cast<UINT32>(Buffer.size()));
  }
}

bool Model::WaitForKey(EFI_INPUT_KEY *Key) {
  const UINT64 Seconds = TimeoutSeconds_;
  const bool CanTimeOut = Seconds != 0;
  // Whole ticks, rounded down: 10 seconds give 10000 / 333 = 30 ticks, or 9.99 seconds. The 64-bit
  // product cannot overflow for a 32-bit timeout.
  const UINT64 TickLimit = Seconds * 1000 / 333;
  UINT64 Ticks = 0;
  bool Cursor = true;

  UINT64 Timer = 0;
  // Without a timer no tick is ever counted, so the wait cannot time out even when a limit is set.
  const bool TimerExists = !EFI_ERROR(CreateEvent(&Timer));
  if (TimerExists) {
    (void)SetTimer(Timer, TICK);
  }
  (void)EnableCursor(true);

  bool GotKey = false;
  while (!Hangs_) {
    // The key is read before the timer is checked, so a key that falls due at the same moment as
    // the last tick still wins.
    if (!EFI_ERROR(ReadKeyStroke(Key))) {
      GotKey = true;
      break;
    }
    if (!TimerExists || EFI_ERROR(CheckEvent(Timer))) {
      continue;
    }
    if (CanTimeOut) {
      Ticks++;
      // The last tick ends the wait before the cursor flips or the timer is set again, so neither
      // call appears in the trace for it.
      if (Ticks >= TickLimit) {
        break;
      }
    }
    // The timer fires once per setting, so each tick flips the cursor and then arms the next one.
    Cursor = !Cursor;
    (void)EnableCursor(Cursor);
    (void)SetTimer(Timer, TICK);
  }

  (void)EnableCursor(false);
  if (TimerExists) {
    (void)CloseEvent(Timer);
  }
  if (GotKey) {
    // The first key switches the limit off for all later waits, including those of later reads,
    // until Begin sets it again.
    TimeoutSeconds_ = 0;
  }
  return GotKey;
}

void Model::Digest(const std::vector<CHAR16> &Buffer, ReadOutcome *Outcome) {
  Outcome->Digested = true;
  Outcome->Narrow.fill(0);
  // Each character keeps its low byte, and the rest of the 64 bytes stay zero.
  for (size_t Index = 0; Index < Buffer.size(); Index++) {
    Outcome->Narrow[Index] = static_cast<UINT8>(Buffer[Index] & 0xFF);
  }
  Outcome->Converted.fill(0);
  if (LayoutActive_) {
    // With the layout active each key was already converted as it was typed, so a second
    // conversion would change the password.
    Outcome->Converted = Outcome->Narrow;
  } else if (Present_[LAYOUT]) {
    (void)ConvertString(Outcome->Narrow, &Outcome->Converted);
  } else {
    // With no converted form there is nothing to hash: the digest service is not called and
    // DigestArea stays zero.
    return;
  }
  Outcome->Hash.fill(0);
  if (Present_[DIGEST]) {
    (void)DigestService(Outcome->Converted, &Outcome->Hash);
    // Only the first 16 of the 32 bytes are handed back; ReadPassword has already refused smaller
    // areas. The service's status is ignored, so if it failed without writing, these are zeros.
    std::copy(Outcome->Hash.begin(), Outcome->Hash.begin() + 16, Outcome->DigestArea.begin());
  }
}

void Model::ShowLayoutIndicator() {
  // Saved first, because the calls below overwrite the tracked attribute and cursor that are
  // restored at the end.
  const INT32 Attribute = Attribute_;
  const INT32 Column = CursorColumn_;
  const INT32 Row = CursorRow_;
  (void)SetCursorPosition(77, 24);
  (void)SetAttribute(0x17);
  if (LayoutId_ == KOREAN) {
    (void)OutputString({u'K', u'O'});
  }
  (void)SetCursorPosition(Column, Row);
  (void)SetAttribute(Attribute);
}

void Model::Prompt(UINT32 Kind, UINT32 Value) {
  if (Present_[PROMPT]) {
    (void)Update(Kind, Value);
  }
}

void Model::Alert() {
  if (Present_[ALERT]) {
    (void)AlertService(8);
  }
}

// ======================================================================================
// The firmware around it, as the simulated firmware behaves.
// ======================================================================================

bool Model::Fails(Call What, EFI_STATUS *Status) {
  // Every call is counted, planned to fail or not, and the first is number 1. A fault with
  // Occurrence 3 therefore hits the third call of its kind and no other. When this returns false,
  // Status is untouched and the caller must set it.
  const UINTN Occurrence = ++Counts_[What];
  for (const Fault &Planned : Fw_.Failures) {
    if (Planned.What == What && Planned.Occurrence == Occurrence) {
      *Status = Planned.Status;
      FailedCalls++;
      return true;
    }
  }
  return false;
}

EFI_STATUS Model::Reported(Call What) {
  auto Found = Fw_.Errors.find(What);
  // An entry holding EFI_SUCCESS is treated like no entry and is not counted as an error report.
  if (Found == Fw_.Errors.end() || Found->second == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  ErrorReports++;
  return Found->second;
}

sim::TracedCall &Model::Add(Call What, EFI_STATUS Status) {
  Trace.push_back({What, Status, {}, {}});
  // The reference is valid only until the next push_back, so callers fill in Args and Data before
  // making another call.
  return Trace.back();
}

bool Model::AnyEventOpen() const {
  return std::any_of(Events_.begin(), Events_.end(), [](const Event &E) { return E.Open; });
}

// Time moves to the next moment something happens: a key falls due or an armed timer does.
void Model::AdvanceClock() {
  UINT64 Next = UINT64_MAX;
  if (!Keys_.empty()) {
    Next = Keys_.front().At;
  }
  for (const Event &E : Events_) {
    if (E.Open && E.Armed) {
      Next = std::min(Next, E.Due);
    }
  }
  // Neither a key nor an armed timer is pending, so time could never move again; Hangs_ makes
  // WaitForKey give up.
  if (Next == UINT64_MAX) {
    Hangs_ = true;
    return;
  }
  // A typed-ahead key may lie in the past, and the maximum keeps the clock from running backwards.
  Now_ = std::max(Now_, Next);
  if (Now_ > HORIZON) {
    Hangs_ = true;
  }
}

EFI_STATUS Model::LocateProtocol(Service Which) {
  EFI_STATUS Status;
  if (!Fails(Call::LocateProtocol, &Status)) {
    Status = Fw_.Lookup[Which];
  }
  Add(Call::LocateProtocol, Status).Data = GuidBytes(*SERVICE_GUIDS[Which]);
  return Status;
}

EFI_STATUS Model::InstallProtocolInterface(UINT64 RecordAddress) {
  EFI_STATUS Status;
  if (!Fails(Call::InstallProtocolInterface, &Status)) {
    Status = Fw_.InstallStatus;
  }
  sim::TracedCall &Traced = Add(Call::InstallProtocolInterface, Status);
  Traced.Args = {1, 0, RecordAddress, 0, 0};
  Traced.Data = GuidBytes(PASSWORD_PROVIDER_PROTOCOL_GUID);
  return Status;
}

EFI_STATUS Model::CreateEvent(UINT64 *Number) {
  EFI_STATUS Status;
  *Number = 0;
  if (!Fails(Call::CreateEvent, &Status)) {
    Status = Fw_.CreateEventStatus;
    if (!EFI_ERROR(Status)) {
      // Events are never removed from the list, so a number stays valid after its event is closed.
      // A failed creation leaves the number 0.
      Events_.push_back({});
      *Number = Events_.size();
    }
  }
  Add(Call::CreateEvent, Status).Args = {0x80000000, 0, 0, 0, *Number};
  return Status;
}

EFI_STATUS Model::SetTimer(UINT64 Number, UINT64 Time) {
  EFI_STATUS Status;
  if (!Fails(Call::SetTimer, &Status)) {
    Event &Timer = Events_[Number - 1];
    Timer.Armed = true;
    Timer.Due = Now_ + Time;
    // The timer is already armed at this point: an error from Reported changes only the status,
    // whereas a fault from Fails skips the effect as well.
    Status = Reported(Call::SetTimer);
  }
  Add(Call::SetTimer, Status).Args = {Number, 2, Time, 0, 0};
  return Status;
}

EFI_STATUS Model::CheckEvent(UINT64 Number) {
  EFI_STATUS Status;
  if (!Fails(Call::CheckEvent, &Status)) {
    Event &Timer = Events_[Number - 1];
    if (Timer.Armed && Timer.Due <= Now_) {
      // Disarming makes the signal visible once; the next check waits until SetTimer arms the
      // event again.
      Timer.Armed = false;
      Status = EFI_SUCCESS;
    } else {
      // Polling is what lets time pass. Even if this reaches the due moment, the check still
      // reports no signal, so the caller reads the keyboard once more before it sees the tick.
      AdvanceClock();
      Status = Fw_.CheckEventErrorStatus;
    }
  }
  Add(Call::CheckEvent, Status).Args[0] = Number;
  return Status;
}

EFI_STATUS Model::CloseEvent(UINT64 Number) {
  EFI_STATUS Status;
  if (!Fails(Call::CloseEvent, &Status)) {
    // A close that fails as planned skips this, so the event stays open and, if armed, still
    // counts in AdvanceClock.
    Events_[Number - 1].Open = false;
    Events_[Number - 1].Armed = false;
    Status = Reported(Call::CloseEvent);
  }
  Add(Call::CloseEvent, Status).Args[0] = Number;
  return Status;
}

EFI_STATUS Model::SetVariable() {
  EFI_STATUS Status;
  if (!Fails(Call::SetVariable, &Status)) {
    // A failing SetVariableStatus takes precedence and does not add to ErrorReports.
    Status = EFI_ERROR(Fw_.SetVariableStatus) ? Fw_.SetVariableStatus : Reported(Call::SetVariable);
  }
  sim::TracedCall &Traced = Add(Call::SetVariable, Status);
  Traced.Args = {6, 2, 0, 0, 0};
  Traced.Data = GuidBytes(LOGIN_TYPE_VENDOR_GUID);
  // Each name character is stored low byte first, so 0x0041 becomes 41 00; the terminating zero is
  // left out.
  for (const CHAR16 *C = HalvexLoginTypeVar; *C != 0; C++) {
    Traced.Data.push_back(static_cast<UINT8>(*C));
    Traced.Data.push_back(static_cast<UINT8>(*C >> 8));
  }
  Traced.Data.insert(Traced.Data.end(), {0, 0, 1, 0});
  return Status;
}

EFI_STATUS Model::Reset() {
  EFI_STATUS Status;
  if (!Fails(Call::InputReset, &Status)) {
    // Keys typed before this moment are gone; later ones stay.
    while (!Keys_.empty() && Keys_.front().At < Now_) {
      // A key due exactly now survives the reset and can be read at once. Only the front is
      // examined, so keys must be queued in time order.
      Keys_.pop_front();
    }
    Status = Reported(Call::InputReset);
  }
  Add(Call::InputReset, Status);
  return Status;
}

EFI_STATUS Model::ReadKeyStroke(EFI_INPUT_KEY *Key) {
  EFI_STATUS Status;
  // A planned failure leaves the key in the queue for a later read and does not move the clock.
  if (Fails(Call::ReadKeyStroke, &Status)) {
    Add(Call::ReadKeyStroke, Status);
    return Status;
  }
  if (!Keys_.empty() && Keys_.front().At <= Now_) {
    Key->ScanCode = Keys_.front().ScanCode;
    Key->UnicodeChar = Keys_.front().UnicodeChar;
    Keys_.pop_front();
    sim::TracedCall &Traced = Add(Call::ReadKeyStroke, EFI_SUCCESS);
    Traced.Args[0] = Key->ScanCode;
    Traced.Args[1] = Key->UnicodeChar;
    return EFI_SUCCESS;
  }
  // With an event open, CheckEvent moves the clock; without one, this read must do it, or the wait
  // would never reach the next key. The key itself is returned by a later read.
  if (!AnyEventOpen()) {
    AdvanceClock();
  }
  Add(Call::ReadKeyStroke, EFI_NOT_READY);
  return EFI_NOT_READY;
}

EFI_STATUS Model::EnableCursor(bool Visible) {
  EFI_STATUS Status;
  if (!Fails(Call::EnableCursor, &Status)) {
    Status = Reported(Call::EnableCursor);
  }
  Add(Call::EnableCursor, Status).Args[0] = Visible;
  return Status;
}

EFI_STATUS Model::SetCursorPosition(INT32 Column, INT32 Row) {
  EFI_STATUS Status;
  if (!Fails(Call::SetCursorPosition, &Status)) {
    CursorColumn_ = Column;
    CursorRow_ = Row;
    Status = Reported(Call::SetCursorPosition);
  }
  // The position travels as an unsigned natural-width integer.
  sim::TracedCall &Traced = Add(Call::SetCursorPosition, Status);
  // Widened with its sign: -1 is traced as 0xFFFFFFFFFFFFFFFF.
  Traced.Args[0] = static_cast<UINT64>(static_cast<int64_t>(Column));
  Traced.Args[1] = static_cast<UINT64>(static_cast<int64_t>(Row));
  return Status;
}

EFI_STATUS Model::SetAttribute(INT32 Attribute) {
  EFI_STATUS Status;
  if (!Fails(Call::SetAttribute, &Status)) {
    Attribute_ = Attribute;
    Status = Reported(Call::SetAttribute);
  }
  Add(Call::SetAttribute, Status).Args[0] = static_cast<UINT64>(static_cast<int64_t>(Attribute));
  return Status;
}

EFI_STATUS Model::OutputString(const std::vector<CHAR16> &Text) {
  EFI_STATUS Status;
  if (!Fails(Call::OutputString, &Status)) {
    // The column simply grows by the text length, without wrapping: two characters written at
    // column 77 leave it at 79.
    CursorColumn_ += static_cast<INT32>(Text.size());
    Status = Reported(Call::OutputString);
  }
  sim::TracedCall &Traced = Add(Call::OutputString, Status);
  for (CHAR16 C : Text) {
    Traced.Data.push_back(static_cast<UINT8>(C));
    Traced.Data.push_back(static_cast<UINT8>(C >> 8));
  }
  return Status;
}

EFI_STATUS Model::DigestService(const std::array<UINT8, 64> &Data, std::array<UINT8, 32> *Output) {
  EFI_STATUS Status;
  if (!Fails(Call::Digest, &Status)) {
    const std::array<UINT8, 32> Full = Fw_.DigestOf(Data.data());
    // Bytes beyond DigestBytesWritten keep what the caller put there: with 10, Digest gets 10 hash
    // bytes followed by 22 zeros.
    std::copy(Full.begin(), Full.begin() + std::min<size_t>(Fw_.DigestBytesWritten, 32),
              Output->begin());
    Status = Reported(Call::Digest);
  }
  sim::TracedCall &Traced = Add(Call::Digest, Status);
  Traced.Args = {64, 1, 0, 0, 0};
  Traced.Data.assign(Data.begin(), Data.end());
  return Status;
}

EFI_STATUS Model::Update(UINT32 Kind, UINT32 Value) {
  EFI_STATUS Status;
  if (!Fails(Call::Update, &Status)) {
    Status = Reported(Call::Update);
  }
  Add(Call::Update, Status).Args = {Kind, 0, 0, Value, 0};
  return Status;
}

EFI_STATUS Model::AlertService(UINT32 Value) {
  EFI_STATUS Status;
  if (!Fails(Call::Alert, &Status)) {
    Status = Reported(Call::Alert);
  }
  Add(Call::Alert, Status).Args[0] = Value;
  return Status;
}

EFI_STATUS Model::ConvertString(const std::array<UINT8, 64> &Input, std::array<UINT8, 64> *Output) {
  EFI_STATUS Status;
  if (!Fails(Call::ConvertString, &Status)) {
    // All 64 bytes go through the table, padding included, so StringTable[0] decides what the
    // padding becomes.
    for (size_t Index = 0; Index < Input.size(); Index++) {
      (*Output)[Index] = Fw_.StringTable[Input[Index]];
    }
    Status = Reported(Call::ConvertString);
  }
  sim::TracedCall &Traced = Add(Call::ConvertString, Status);
  Traced.Args = {64, 1, 0, 0, 0};
  Traced.Data.assign(Input.begin(), Input.end());
  return Status;
}

EFI_STATUS Model::ConvertKey(UINT8 Input, UINT8 *Output) {
  EFI_STATUS Status;
  // Taken before the table value is written, because the trace records what the driver passed in.
  const UINT8 Before = *Output;
  if (!Fails(Call::ConvertKey, &Status)) {
    if (Fw_.ConvertKeyWrites) {
      *Output = Fw_.KeyTable[Input];
    }
    Status = Reported(Call::ConvertKey);
  }
  sim::TracedCall &Traced = Add(Call::ConvertKey, Status);
  Traced.Args = {1, Before, 0, 0, 0};
  Traced.Data = {Input};
  return Status;
}

EFI_STATUS Model::SelectLayout(UINT32 LanguageId) {
  EFI_STATUS Status;
  if (!Fails(Call::SelectLayout, &Status)) {
    Status = Reported(Call::SelectLayout);
  }
  Add(Call::SelectLayout, Status).Args = {LanguageId, 1, 0, 0, 0};
  return Status;
}

EFI_STATUS Model::ReadByte(UINT32 Offset, UINT8 *Value) {
  EFI_STATUS Status;
  UINT8 Read = 0;
  if (!Fails(Call::ReadByte, &Status)) {
    auto Failure = Fw_.StoreFailures.find(Offset);
    auto Found = Fw_.StoreBytes.find(Offset);
    // A planned store failure wins over a stored byte at the same offset, and an offset in neither
    // map is EFI_NOT_FOUND. Value is written only when a byte is found.
    if (Failure != Fw_.StoreFailures.end()) {
      Status = Failure->second;
    } else if (Found == Fw_.StoreBytes.end()) {
      Status = EFI_NOT_FOUND;
    } else {
      Read = Found->second;
      *Value = Read;
      Status = EFI_SUCCESS;
    }
  }
  Add(Call::ReadByte, Status).Args = {0x57, Offset, EFI_ERROR(Status) ? 0u : Read, 0, 0};
  return Status;
}

}  // namespace model

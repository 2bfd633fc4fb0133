#include "tests/sim/sim_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {
// Boot and runtime services are called without a pointer to the firmware object, and the console
// functions ignore theirs, so they find the object here.
SimFirmware *CurrentFirmware = nullptr;

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Aborts instead of returning a status: a polling driver could ignore the status and loop on, and
// the test would not end.
[[noreturn]] void Hang(const char *Why) {
  std::fprintf(stderr, "simulated firmware: the driver hangs: %s\n", Why);
  std::abort();
}
}  // namespace

SimFirmware &Current() {
  if (CurrentFirmware == nullptr) {
    Hang("called with no simulated firmware in place");
  }
  return *CurrentFirmware;
}

// A key can be read once the clock reaches At. Character keys carry scan code 0 and special keys
// character 0; Enter and Backspace count as characters, F1 as a scan code.
ScriptedKey Char(CHAR16 UnicodeChar, UINT64 At) { return {At, 0, UnicodeChar}; }
ScriptedKey Scan(UINT16 ScanCode, UINT64 At) { return {At, ScanCode, 0}; }
ScriptedKey Enter(UINT64 At) { return {At, 0, u'\r'}; }
ScriptedKey Backspace(UINT64 At) { return {At, 0, u'\b'}; }
ScriptedKey F1(UINT64 At) { return {At, 0x0B, 0}; }

// The keys share one time, so the text arrives as a burst, in string order, without the clock
// having to move in between.
std::vector<ScriptedKey> Type(const std::u16string &Text, UINT64 At) {
  std::vector<ScriptedKey> Keys;
  for (CHAR16 C : Text) {
    Keys.push_back(Char(C, At));
  }
  return Keys;
}

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return std::memcmp(&A, &B, sizeof A) < 0;
}
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// A call that a test planned to fail (FailCall) returns its status at once.
#define RETURN_IF_FAILING(Fw, Which)       \
  do {                                     \
    EFI_STATUS Injected_;                  \
    if ((Fw).Failing(Which, &Injected_)) { \
      return Injected_;                    \
    }                                      \
  } while (0)

// The EFIAPI functions that fill the firmware tables. Each forwards to the current firmware.
struct Thunks {
  static SimFirmware &F() { return Current(); }

  // --- Boot services ---
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, void *Registration,
                                          void **Interface) {
    SimFirmware &Fw = F();
    // A planned failure returns before the call has any effect: Lookups gets no entry, and CallLog
    // only the line that Failing writes.
    RETURN_IF_FAILING(Fw, Call::LocateProtocol);
    Fw.Lookups.push_back(*Protocol);
    Fw.CallLog.push_back(std::string("LocateProtocol") + (Registration ? "(key)" : ""));
    // A status set by FailLocate wins over a published interface and applies to each lookup of
    // that GUID, where FailCall hits a single call. *Interface is written on success only.
    auto Failure = Fw.LocateFailures_.find(*Protocol);
    if (Failure != Fw.LocateFailures_.end()) {
      return Failure->second;
    }
    auto Found = Fw.Protocols_.find(*Protocol);
    if (Found == Fw.Protocols_.end()) {
      return EFI_NOT_FOUND;
    }
    *Interface = Found->second;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    void *Interface) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::InstallProtocolInterface);
    Fw.CallLog.push_back("InstallProtocolInterface");
    // Recorded before the status is tested, so a refused installation shows too; the status kept
    // with it lets Installed pass over it.
    Fw.Installations.push_back({*Handle == nullptr, *Protocol, InterfaceType, Interface,
                                Fw.InstallStatus});
    if (EFI_ERROR(Fw.InstallStatus)) {
      return Fw.InstallStatus;
    }
    if (*Handle == nullptr) {
      Fw.Handles_.push_back(std::make_unique<int>(0));
      *Handle = Fw.Handles_.back().get();
    }
    Fw.Protocols_[*Protocol] = Interface;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, void * /*Context*/,
                                       EFI_EVENT *Event) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::CreateEvent);
    Fw.CallLog.push_back("CreateEvent(" + Hex(Type) + "," + std::to_string(NotifyTpl) +
                         (NotifyFunction ? ",notify)" : ")"));
    if (EFI_ERROR(Fw.CreateEventStatus)) {
      return Fw.CreateEventStatus;
    }
    Fw.Events.emplace_back();
    SimEvent &Created = Fw.Events.back();
    Created.Type = Type;
    Created.NotifyTpl = NotifyTpl;
    Created.NotifyFunction = NotifyFunction != nullptr;
    *Event = SimFirmware::EventHandle(Fw.Events.size() - 1);
    Fw.MaxOpenEvents = std::max(Fw.MaxOpenEvents, Fw.OpenEvents());
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::SetTimer);
    Fw.CallLog.push_back("SetTimer(" + std::to_string(Type) + "," + std::to_string(TriggerTime) +
                         ")");
    Fw.SetTimerValues.push_back(TriggerTime);
    Fw.SetTimerTypes.push_back(Type);
    SimEvent *Timer = Fw.FindEvent(Event);
    if (Timer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Type == TimerCancel) {
      Timer->Armed = false;
    } else {
      Timer->Armed = true;
      // Due times count from the present moment: at Now 500, a TriggerTime of 100 falls due at
      // 600. Setting an armed timer again replaces its due time.
      Timer->Due = Fw.Now + TriggerTime;
    }
    // The timer has already changed here, so the status picked now undoes nothing, unlike a
    // failure planned with FailCall, which returns before any effect.
    return Fw.Reported(Call::SetTimer);
  }

  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::CheckEvent);
    SimEvent *Timer = Fw.FindEvent(Event);
    if (Timer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The tick is tested before the clock moves. With Now 100, a key at 450 and the timer due at
    // 600, the first poll moves to 450 and reports no tick. Once the key is read, the next poll
    // moves to 600, and the one after it reports the tick.
    if (Timer->Armed && Timer->Due <= Fw.Now) {
      // A relative timer signals once; checking clears the signal.
      Timer->Armed = false;
      Fw.Ticks++;
      Fw.TickTimes.push_back(Fw.Now);
      Fw.CallLog.push_back("Tick");
      return EFI_SUCCESS;
    }
    Fw.AdvanceClock();
    return Fw.CheckEventErrorStatus;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::CloseEvent);
    Fw.CallLog.push_back("CloseEvent");
    SimEvent *Timer = Fw.FindEvent(Event);
    if (Timer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The entry stays in Events because handles are numbered by position. A later use of the
    // handle, such as a second close, is then recognised by FindEvent.
    Timer->Open = false;
    Timer->Armed = false;
    return Fw.Reported(Call::CloseEvent);
  }

  // --- Runtime services ---
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const void *Data) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::SetVariable);
    Fw.CallLog.push_back("SetVariable");
    const auto *Bytes = static_cast<const UINT8 *>(Data);
    Variable Written{VariableName, *VendorGuid, Attributes,
                     std::vector<UINT8>(Bytes, Bytes + DataSize)};
    // This list holds the writes as the driver asked for them, including those that
    // SetVariableStatus refuses; Variables holds the resulting store.
    Fw.SetVariableCalls.push_back(Written);
    if (EFI_ERROR(Fw.SetVariableStatus)) {
      return Fw.SetVariableStatus;
    }
    auto Same = [&](const Variable &V) {
      return V.Name == Written.Name && SameGuid(V.Vendor, Written.Vendor);
    };
    // A write replaces the variable of the same name and vendor, so the old entry goes first. With
    // DataSize 0 nothing is added back, which deletes the variable.
    Fw.Variables.erase(std::remove_if(Fw.Variables.begin(), Fw.Variables.end(), Same),
                       Fw.Variables.end());
    if (DataSize != 0) {
      Fw.Variables.push_back(Written);
    }
    return Fw.Reported(Call::SetVariable);
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, void *Data) {
    SimFirmware &Fw = F();
    for (const Variable &V : Fw.Variables) {
      if (V.Name == VariableName && SameGuid(V.Vendor, *VendorGuid)) {
        // A short buffer gets the needed size and no data: for a 32-byte variable and *DataSize
        // 16, the caller reads back 32.
        if (*DataSize < V.Data.size()) {
          *DataSize = V.Data.size();
          return EFI_BUFFER_TOO_SMALL;
        }
        *DataSize = V.Data.size();
        std::memcpy(Data, V.Data.data(), V.Data.size());
        if (Attributes != nullptr) {
          *Attributes = V.Attributes;
        }
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // --- Console input ---
  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL * /*This*/,
                                      BOOLEAN ExtendedVerification) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::InputReset);
    Fw.CallLog.push_back(std::string("Reset(") + (ExtendedVerification ? "TRUE" : "FALSE") + ")");
    Fw.InputResets++;
    Fw.InputResetTimes.push_back(Fw.Now);
    // Keys typed before this moment are discarded; keys from now on stay in the script.
    while (!Fw.Keys.empty() && Fw.Keys.front().At < Fw.Now) {
      Fw.Keys.pop_front();
    }
    return Fw.Reported(Call::InputReset);
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL * /*This*/,
                                         EFI_INPUT_KEY *Key) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::ReadKeyStroke);
    Fw.ReadKeyStrokeCalls++;
    if (EFI_ERROR(Fw.ReadKeyStatus)) {
      // While an event is open, time moves in CheckEvent. With none open the driver may poll
      // nothing but keys, so the clock has to move here or it would stand still.
      if (Fw.OpenEvents() == 0) {
        Fw.AdvanceClock();
      }
      return Fw.ReadKeyStatus;
    }
    if (!Fw.Keys.empty() && Fw.Keys.front().At <= Fw.Now) {
      const ScriptedKey Next = Fw.Keys.front();
      Fw.Keys.pop_front();
      Key->ScanCode = Next.ScanCode;
      Key->UnicodeChar = Next.UnicodeChar;
      Fw.KeysRead.push_back({Fw.Now, Next.ScanCode, Next.UnicodeChar});
      Fw.CallLog.push_back("Key");
      return EFI_SUCCESS;
    }
    // The clock moves after the answer is settled. With no event open, Now 0 and a key at 300,
    // this call returns EFI_NOT_READY and the next one delivers the key at 300.
    if (Fw.OpenEvents() == 0) {
      Fw.AdvanceClock();
    }
    return EFI_NOT_READY;
  }

  // --- Console output ---
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        const CHAR16 *String) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::OutputString);
    std::u16string Text(String);
    // Position and colour are taken before the cursor moves, so an entry tells where its text
    // began.
    Fw.Outputs.push_back({Text, Fw.OutputMode.CursorColumn, Fw.OutputMode.CursorRow,
                          Fw.OutputMode.Attribute});
    std::string Narrow(Text.begin(), Text.end());
    Fw.OutputLog.push_back("OutputString(" + Narrow + ")");
    Fw.CallLog.push_back("OutputString(" + Narrow + ")");
    // The column grows by the number of 16-bit units: five written at column 10 leave it at 15.
    Fw.OutputMode.CursorColumn += static_cast<INT32>(Text.size());
    return Fw.Reported(Call::OutputString);
  }

  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        UINTN Attribute) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::SetAttribute);
    Fw.OutputMode.Attribute = static_cast<INT32>(Attribute);
    Fw.OutputLog.push_back("SetAttribute(" + Hex(Attribute) + ")");
    Fw.CallLog.push_back(Fw.OutputLog.back());
    return Fw.Reported(Call::SetAttribute);
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                             UINTN Column, UINTN Row) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::SetCursorPosition);
    Fw.OutputMode.CursorColumn = static_cast<INT32>(Column);
    Fw.OutputMode.CursorRow = static_cast<INT32>(Row);
    Fw.OutputLog.push_back("SetCursorPosition(" + std::to_string(Column) + "," +
                           std::to_string(Row) + ")");
    Fw.CallLog.push_back(Fw.OutputLog.back());
    return Fw.Reported(Call::SetCursorPosition);
  }

  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        BOOLEAN Visible) {
    SimFirmware &Fw = F();
    RETURN_IF_FAILING(Fw, Call::EnableCursor);
    Fw.CursorCalls.push_back(Visible);
    Fw.OutputMode.CursorVisible = Visible;
    Fw.CallLog.push_back(std::string("EnableCursor(") + (Visible ? "TRUE" : "FALSE") + ")");
    return Fw.Reported(Call::EnableCursor);
  }

  // --- Service stand-ins ---
  static EFI_STATUS EFIAPI Digest(PASSWORD_DIGEST_PROTOCOL *This, const UINT8 *Data,
                                  UINTN DataLength, UINT8 *Output) {
    SimFirmware &Fw = *reinterpret_cast<DigestStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::Digest);
    Fw.CallLog.push_back("Digest(" + std::to_string(DataLength) + ")");
    // Recorded straight into the firmware's records: a copy on this stack (the driver's, when
    // the firmware is called without the traced face) would hold the password's converted
    // form after the call, where it would count as residue of the driver.
    Fw.DigestInputs.emplace_back();
    // The copy stops at 64 bytes, while DigestLengths keeps the length as given, so an unexpected
    // length still shows there.
    std::memcpy(Fw.DigestInputs.back().data(), Data, std::min<UINTN>(DataLength, 64));
    Fw.DigestLengths.push_back(DataLength);
    const std::array<UINT8, 32> Hash =
        SimFirmware::ReferenceDigest(Fw.DigestInputs.back().data());
    // With DigestBytesWritten below 32, the tail of Output keeps what the caller had in it, as
    // with a service that writes too little.
    std::memcpy(Output, Hash.data(), std::min<UINTN>(Fw.DigestBytesWritten, 32));
    return Fw.Reported(Call::Digest);
  }

  static EFI_STATUS EFIAPI Update(PASSWORD_PROMPT_PROTOCOL *This, UINT32 Kind, UINTN Reserved1,
                                  UINTN Reserved2, UINT32 Value) {
    SimFirmware &Fw = *reinterpret_cast<PromptStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::Update);
    Fw.PromptUpdates.push_back({Kind, Reserved1, Reserved2, Value});
    Fw.CallLog.push_back("Update(" + std::to_string(Kind) + "," + std::to_string(Value) + ")");
    return Fw.Reported(Call::Update);
  }

  static EFI_STATUS EFIAPI Alert(KEY_ALERT_PROTOCOL *This, UINT32 Value) {
    SimFirmware &Fw = *reinterpret_cast<AlertStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::Alert);
    Fw.Alerts.push_back(Value);
    Fw.CallLog.push_back("Alert(" + std::to_string(Value) + ")");
    return Fw.Reported(Call::Alert);
  }

  static EFI_STATUS EFIAPI ConvertString(KEYBOARD_LAYOUT_PROTOCOL *This, const UINT8 *Input,
                                         UINT8 *Output, UINTN Length) {
    SimFirmware &Fw = *reinterpret_cast<LayoutStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::ConvertString);
    Fw.CallLog.push_back("ConvertString(" + std::to_string(Length) + ")");
    // Recorded without a copy on this stack, as in Digest: this is the narrow form.
    Fw.ConvertStringInputs.emplace_back();
    std::memcpy(Fw.ConvertStringInputs.back().data(), Input, std::min<UINTN>(Length, 64));
    Fw.ConvertStringLengths.push_back(Length);
    // Each input byte is read before its output byte is written, so the conversion also works when
    // Input and Output are the same buffer.
    for (UINTN Index = 0; Index < Length; Index++) {
      Output[Index] = Fw.StringTable[Input[Index]];
    }
    return Fw.Reported(Call::ConvertString);
  }

  static EFI_STATUS EFIAPI ConvertKey(KEYBOARD_LAYOUT_PROTOCOL *This, const UINT8 *Input,
                                      UINT8 *Output, UINTN Length) {
    SimFirmware &Fw = *reinterpret_cast<LayoutStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::ConvertKey);
    // Two hex digits whatever the byte, so that the line takes the same memory for every key
    // and twin runs with different passwords keep the same heap.
    char Byte[8];
    std::snprintf(Byte, sizeof Byte, "0x%02X", *Input);
    Fw.CallLog.push_back("ConvertKey(" + std::string(Byte) + "," + std::to_string(Length) + ")");
    Fw.ConvertKeyInputs.push_back(*Input);
    Fw.ConvertKeyLengths.push_back(Length);
    // The byte found in Output is noted before the write, because with ConvertKeyWrites off it is
    // what the caller gets back. One byte is converted, whatever Length says.
    Fw.ConvertKeyOutputsFound.push_back(*Output);
    if (Fw.ConvertKeyWrites) {
      *Output = Fw.KeyTable[*Input];
    }
    return Fw.Reported(Call::ConvertKey);
  }

  static EFI_STATUS EFIAPI SelectLayout(KEYBOARD_LAYOUT_PROTOCOL *This, UINT32 LanguageId,
                                        UINT32 One, UINT32 Reserved1, UINTN Reserved2) {
    SimFirmware &Fw = *reinterpret_cast<LayoutStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::SelectLayout);
    Fw.SelectLayoutCalls.push_back({LanguageId, One, Reserved1, Reserved2});
    Fw.CallLog.push_back("SelectLayout(" + Hex(LanguageId) + ")");
    return Fw.Reported(Call::SelectLayout);
  }

  static EFI_STATUS EFIAPI ReadByte(LAYOUT_STORE_PROTOCOL *This, UINT32 Selector, UINT32 Offset,
                                    UINT8 *Value) {
    SimFirmware &Fw = *reinterpret_cast<StoreStandIn *>(This)->Firmware;
    RETURN_IF_FAILING(Fw, Call::ReadByte);
    Fw.StoreReads.push_back({Selector, Offset});
    Fw.CallLog.push_back("ReadByte(" + Hex(Selector) + "," + Hex(Offset) + ")");
    // A failure planted for an offset comes first, whatever the selector. After that, a byte is
    // found only under LAYOUT_STORE_SELECTOR, and *Value is written only on success.
    auto Failure = Fw.StoreFailures.find(Offset);
    if (Failure != Fw.StoreFailures.end()) {
      return Failure->second;
    }
    auto Found = Fw.StoreBytes.find(Offset);
    if (Selector != LAYOUT_STORE_SELECTOR || Found == Fw.StoreBytes.end()) {
      return EFI_NOT_FOUND;
    }
    *Value = Found->second;
    return EFI_SUCCESS;
  }
};

SimFirmware::SimFirmware() {
  // Two live objects would share one CurrentFirmware, and the destructor of either would clear it
  // for both.
  if (CurrentFirmware != nullptr) {
    Hang("two simulated firmwares at once");
  }
  CurrentFirmware = this;

  BootServices_.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  BootServices_.LocateProtocol = Thunks::LocateProtocol;
  BootServices_.InstallProtocolInterface = Thunks::InstallProtocolInterface;
  BootServices_.CreateEvent = Thunks::CreateEvent;
  BootServices_.SetTimer = Thunks::SetTimer;
  BootServices_.CheckEvent = Thunks::CheckEvent;
  BootServices_.CloseEvent = Thunks::CloseEvent;

  RuntimeServices_.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  RuntimeServices_.SetVariable = Thunks::SetVariable;
  RuntimeServices_.GetVariable = Thunks::GetVariable;

  ConIn_.Reset = Thunks::InputReset;
  ConIn_.ReadKeyStroke = Thunks::ReadKeyStroke;
  ConOut_.OutputString = Thunks::OutputString;
  ConOut_.SetAttribute = Thunks::SetAttribute;
  ConOut_.SetCursorPosition = Thunks::SetCursorPosition;
  ConOut_.EnableCursor = Thunks::EnableCursor;
  // The driver sees cursor and colour changes through this pointer, since the console functions
  // write them to OutputMode.
  ConOut_.Mode = &OutputMode;
  OutputMode.MaxMode = 1;
  OutputMode.Attribute = EFI_LIGHTGRAY;

  SystemTable_.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  SystemTable_.ConIn = &ConIn_;
  SystemTable_.ConOut = &ConOut_;
  SystemTable_.StdErr = &ConOut_;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;

  Digest.Protocol.Digest = Thunks::Digest;
  Digest.Firmware = this;
  Prompt.Protocol.Update = Thunks::Update;
  Prompt.Firmware = this;
  Alert.Protocol.Alert = Thunks::Alert;
  Alert.Firmware = this;
  Layout.Protocol.ConvertString = Thunks::ConvertString;
  Layout.Protocol.ConvertKey = Thunks::ConvertKey;
  Layout.Protocol.SelectLayout = Thunks::SelectLayout;
  Layout.Firmware = this;
  Store.Protocol.ReadByte = Thunks::ReadByte;
  Store.Firmware = this;
  // Both tables start as the identity, so conversion leaves bytes as they are until a test changes
  // an entry.
  for (UINTN Index = 0; Index < 256; Index++) {
    KeyTable[Index] = static_cast<UINT8>(Index);
    StringTable[Index] = static_cast<UINT8>(Index);
  }

  Publish(PASSWORD_DIGEST_PROTOCOL_GUID, &Digest.Protocol);
  Publish(PASSWORD_PROMPT_PROTOCOL_GUID, &Prompt.Protocol);
  Publish(KEY_ALERT_PROTOCOL_GUID, &Alert.Protocol);
  Publish(KEYBOARD_LAYOUT_PROTOCOL_GUID, &Layout.Protocol);
  Publish(LAYOUT_STORE_PROTOCOL_GUID, &Store.Protocol);
}

SimFirmware::~SimFirmware() { CurrentFirmware = nullptr; }

// Only the pointer is stored, so Interface has to outlive its entry. Publishing a GUID again
// replaces the earlier interface, as an installation by the driver does.
void SimFirmware::Publish(const EFI_GUID &Guid, void *Interface) { Protocols_[Guid] = Interface; }
void SimFirmware::Remove(const EFI_GUID &Guid) { Protocols_.erase(Guid); }
void SimFirmware::FailLocate(const EFI_GUID &Guid, EFI_STATUS Status) {
  LocateFailures_[Guid] = Status;
}

// Gives the first successful installation of the GUID, even when a later one has replaced it in
// Protocols_; null when there is none.
void *SimFirmware::Installed(const EFI_GUID &Guid) const {
  for (const Installation &Done : Installations) {
    if (SameGuid(Done.Protocol, Guid) && !EFI_ERROR(Done.Status)) {
      return Done.Interface;
    }
  }
  return nullptr;
}

const char *CallName(Call Which) {
  // Indexed by the value of Call, so the order must match the enumeration. A name missing at the
  // end would leave a null pointer, from which Failing would build a string.
  static const char *const Names[CALL_KINDS] = {
      "LocateProtocol", "InstallProtocolInterface", "CreateEvent", "SetTimer", "CheckEvent",
      "CloseEvent", "SetVariable", "Reset", "ReadKeyStroke", "EnableCursor",
      "SetCursorPosition", "SetAttribute", "OutputString", "Digest", "Update", "Alert",
      "ConvertString", "ConvertKey", "SelectLayout", "ReadByte"};
  return Names[static_cast<size_t>(Which)];
}

// Occurrence starts at 1 and includes calls made before the plan. After FailCall(Call::SetTimer,
// 2, Status) on a new firmware, the first SetTimer works, the second returns Status and the third
// works again.
void SimFirmware::FailCall(Call Which, UINTN Occurrence, EFI_STATUS Status) {
  Failures_.push_back({Which, Occurrence, Status});
}

void SimFirmware::ReturnError(Call Which, EFI_STATUS Status) {
  Errors_[static_cast<size_t>(Which)] = Status;
}

bool SimFirmware::Failing(Call Which, EFI_STATUS *Status) {
  // Asking also counts, so a service must ask once per call; a second question would shift the
  // occurrences that later plans refer to.
  const UINTN Occurrence = ++CallCounts_[static_cast<size_t>(Which)];
  for (const PlannedFailure &Planned : Failures_) {
    if (Planned.Which == Which && Planned.Occurrence == Occurrence) {
      CallLog.push_back(std::string(CallName(Which)) + " failed");
      *Status = Planned.Status;
      return true;
    }
  }
  return false;
}

void SimFirmware::Script(const std::vector<ScriptedKey> &Script) {
  for (const ScriptedKey &Key : Script) {
    // Keys are appended without sorting. ReadKeyStroke, InputReset and NextMoment look only at the
    // front, so times must not decrease from one key to the next, across several scripts too.
    Keys.push_back(Key);
  }
}

UINTN SimFirmware::OpenEvents() const {
  return static_cast<UINTN>(
      std::count_if(Events.begin(), Events.end(), [](const SimEvent &E) { return E.Open; }));
}

// An event is known to the driver by a number of its own, not by where the firmware keeps it:
// where that is depends on everything allocated before, and twin runs must hand the driver the
// same handles.
EFI_EVENT SimFirmware::EventHandle(size_t Index) {
  return reinterpret_cast<EFI_EVENT>(EVENT_HANDLE_BASE + 16 * (Index + 1));
}

SimEvent *SimFirmware::FindEvent(EFI_EVENT Event) {
  const auto Value = reinterpret_cast<uintptr_t>(Event);
  // Reverses EventHandle: base + 32 gives 2, which is Events[1]. Below the base the subtraction
  // wraps, but the next test turns such a value away before it looks at Index.
  const size_t Index = (Value - EVENT_HANDLE_BASE) / 16;
  // The test on 16 needs EVENT_HANDLE_BASE to be a multiple of 16 itself. BadEventUse keeps the
  // misuse visible to the test even if the driver ignores the status.
  if (Value <= EVENT_HANDLE_BASE || Value % 16 != 0 || Index > Events.size()) {
    BadEventUse = true;
    return nullptr;
  }
  SimEvent &Found = Events[Index - 1];
  if (!Found.Open) {
    BadEventUse = true;
    return nullptr;
  }
  return &Found;
}

UINT64 SimFirmware::NextMoment() const {
  // UINT64_MAX means there is nothing to wait for. The result can lie before Now, when a key or
  // timer is overdue.
  UINT64 Next = UINT64_MAX;
  if (!Keys.empty()) {
    Next = std::min(Next, Keys.front().At);
  }
  for (const SimEvent &E : Events) {
    if (E.Open && E.Armed) {
      Next = std::min(Next, E.Due);
    }
  }
  return Next;
}

void SimFirmware::AdvanceClock() {
  const UINT64 Next = NextMoment();
  if (Next == UINT64_MAX) {
    Hang("it waits for a key that the script does not have, with no timer running");
  }
  // The clock only goes forward. If Next is not later than Now, something is already due; a
  // million such polls are allowed until the clock next moves, and one more ends the process.
  if (Next > Now) {
    Now = Next;
    StalledPolls_ = 0;
  } else if (++StalledPolls_ > 1000000) {
    // A key or a timer is due and the driver does not take it (a key read that keeps failing,
    // an event left open): the clock cannot move, and the test would spin for ever.
    Hang("it polls on without taking the key or the tick that is due");
  }
  // A driver that keeps arming its timer again always has a next moment, so neither check above
  // would stop it.
  if (Now > Horizon) {
    Hang("it is still waiting past the horizon of the virtual clock");
  }
}

std::array<UINT8, 32> SimFirmware::ReferenceDigest(const UINT8 *Form) {
  // Not a real hash: a deterministic mix that depends on every byte and its position.
  std::array<UINT8, 32> Hash{};
  UINT64 State = 0xcbf29ce484222325ULL;
  for (UINTN Round = 0; Round < 4; Round++) {
    for (UINTN Index = 0; Index < 64; Index++) {
      // The index is shifted above the byte, so equal bytes at different places mix in different
      // values: in round 0, 0x41 at index 3 enters as 0x341. State carries over between rounds.
      State = (State ^ Form[Index] ^ (Index << 8) ^ Round) * 0x100000001b3ULL;
    }
    for (UINTN Index = 0; Index < 8; Index++) {
      // Round 2, for example, fills Hash[16] to Hash[23], low byte of State first.
      Hash[Round * 8 + Index] = static_cast<UINT8>(State >> (Index * 8));
    }
  }
  return Hash;
}

}  // namespace sim

/*
 * Puts a recording layer between a driver and a simulated firmware. The TracedFirmware constructor
 * copies the firmware's tables, points the traced entries at trampolines and publishes service
 * records of its own in the firmware's protocol database. A driver's call then goes through a
 * trampoline onto the service stack, to the TracedThunks function of that name, on to the
 * simulated firmware's own function, and leaves a TracedCall in Trace. The thunks find their
 * object through one global pointer, so only one TracedFirmware may exist at a time, and it must
 * exist while a driver calls in.
 */
#include "tests/sim/traced_firmware.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tests/sim/driver_stack.h"
#include "tests/sim/memcheck.h"
#include "tests/sim/traced_calls.h"

namespace sim {

namespace {

// Set by the constructor and cleared by the destructor. A global is needed because boot and
// runtime service calls carry no pointer that could lead back to the object.
TracedFirmware *CurrentTraced = nullptr;

// Buffers that the trace copies are bounded, so a wild length cannot run off.
constexpr size_t MAX_COPY = 64;
// How much of the dead stack below a caller PaintDeadStack paints.
constexpr size_t DEAD_STACK_PAINTED = 4096;
// Counted in CHAR16 units, so a traced string takes at most 512 bytes of Data.
constexpr size_t MAX_STRING = 256;

// Sets no bound of its own: callers pass a sizeof or a length already cut to MAX_COPY.
void AppendBytes(std::vector<UINT8> *Data, const void *Bytes, size_t Length) {
  const auto *From = static_cast<const UINT8 *>(Bytes);
  Data->insert(Data->end(), From, From + Length);
}

// Stores each character low byte first, so 0x20AC becomes AC 20. The terminator is not stored, and
// a string without one is cut after MAX_STRING characters.
void AppendString(std::vector<UINT8> *Data, const CHAR16 *Text) {
  for (size_t Index = 0; Index < MAX_STRING && Text[Index] != 0; Index++) {
    Data->push_back(static_cast<UINT8>(Text[Index]));
    Data->push_back(static_cast<UINT8>(Text[Index] >> 8));
  }
}

// True for a Length of 0, since there is no byte to contradict it.
bool AllZero(const UINT8 *Bytes, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Declared ahead of its definition because BeforeWork reads it.
extern "C" __attribute__((visibility("hidden"))) UINT8 *TracedServiceStackTop;

// The work of each traced call, run on the service stack by its trampoline (below).
struct TracedThunks {
  // Stops the process when no TracedFirmware exists, for example when a driver still calls through
  // a trampoline after the destructor has run.
  static TracedFirmware &T() {
    if (CurrentTraced == nullptr) {
      std::fprintf(stderr, "traced firmware: called with none in place\n");
      std::abort();
    }
    return *CurrentTraced;
  }
  static SimFirmware &Fw() { return T().Fw_; }
  // This and the three accessors below lead to the simulated firmware's own tables, not to the
  // traced copies. Forwarding through the copies would enter a trampoline again from the service
  // stack, and trampolines do not nest.
  static EFI_BOOT_SERVICES &Boot() { return *Fw().SystemTable()->BootServices; }
  static EFI_RUNTIME_SERVICES &Runtime() { return *Fw().SystemTable()->RuntimeServices; }
  static EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return Fw().SystemTable()->ConIn; }
  static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return Fw().SystemTable()->ConOut; }

  // The trampoline leaves the caller's stack pointer in the top word of the service stack
  // (tests/sim/traced_calls.h); below it the driver's stack is dead.
  static void BeforeWork() {
    // Painting works only because this code runs on the service stack. On the driver's stack, its
    // own frames would lie in the very area being painted.
    if (T().PaintDeadStack) {
      const void *CallerStack = *reinterpret_cast<void *const *>(TracedServiceStackTop - 8);
      DriverStack::PaintBelow(CallerStack, DEAD_STACK_PAINTED);
    }
    DriverStack::AtFirmwareCall();
  }

  // Called after the forwarded call, when the status is known. Args and Data start zeroed and
  // empty, so a thunk fills in only what it has. Use the reference at once, before another record
  // is added.
  static TracedCall &Add(Call What, EFI_STATUS Status) {
    TracedFirmware &Traced = T();
    Traced.Trace.push_back({What, Status, {}, {}});
    return Traced.Trace.back();
  }

  // --- Boot services ---
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, void *Registration,
                                          void **Interface) {
    BeforeWork();
    const EFI_STATUS Status = Boot().LocateProtocol(Protocol, Registration, Interface);
    TracedCall &Traced = Add(Call::LocateProtocol, Status);
    // Only whether a registration was given is kept; the protocol's identity goes into Data as the
    // GUID's bytes in memory order.
    Traced.Args[0] = Registration != nullptr;
    AppendBytes(&Traced.Data, Protocol, sizeof *Protocol);
    return Status;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    void *Interface) {
    BeforeWork();
    // Must be read before the call, because a successful installation on a null handle writes the
    // new handle there.
    const bool HandleWasNull = *Handle == nullptr;
    const EFI_STATUS Status =
        Boot().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
    TracedCall &Traced = Add(Call::InstallProtocolInterface, Status);
    Traced.Args = {HandleWasNull, InterfaceType, reinterpret_cast<UINT64>(Interface), 0, 0};
    AppendBytes(&Traced.Data, Protocol, sizeof *Protocol);
    return Status;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext,
                                       EFI_EVENT *Event) {
    BeforeWork();
    const EFI_STATUS Status =
        Boot().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
    TracedFirmware &Traced = T();
    UINT64 Number = 0;
    // Events are numbered 1, 2, 3 in order of successful creation, which keeps 0 free for a failed
    // creation or an unknown handle. The size is taken before the insertion, so the first event
    // gets 0 + 1 = 1. On failure the handle is not read, as nothing need have been stored in it.
    if (!EFI_ERROR(Status)) {
      Number = Traced.Events_.size() + 1;
      Traced.Events_[*Event] = Number;
    }
    Add(Call::CreateEvent, Status).Args = {Type, NotifyTpl, NotifyFunction != nullptr,
                                           NotifyContext != nullptr, Number};
    return Status;
  }

  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
    BeforeWork();
    const EFI_STATUS Status = Boot().SetTimer(Event, Type, TriggerTime);
    // The trace names events by number rather than by handle, so records do not depend on handle
    // values.
    Add(Call::SetTimer, Status).Args = {T().EventNumber(Event), Type, TriggerTime, 0, 0};
    return Status;
  }

  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
    BeforeWork();
    const EFI_STATUS Status = Boot().CheckEvent(Event);
    // Polls that find the timer not yet due are recorded too, so one wait can fill many records;
    // the status tells them from a tick.
    Add(Call::CheckEvent, Status).Args[0] = T().EventNumber(Event);
    return Status;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    BeforeWork();
    // The entry stays in Events_ after the close, so a later call on the closed handle still shows
    // which event it was, and the map's size keeps growing for the next number.
    const UINT64 Number = T().EventNumber(Event);
    const EFI_STATUS Status = Boot().CloseEvent(Event);
    Add(Call::CloseEvent, Status).Args[0] = Number;
    return Status;
  }

  // --- Runtime services ---
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const void *Data) {
    BeforeWork();
    const EFI_STATUS Status =
        Runtime().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
    TracedCall &Traced = Add(Call::SetVariable, Status);
    Traced.Args[0] = Attributes;
    // The full size is kept even when Data holds less: with 100 bytes written, this is 100 and
    // only the first 64 are copied.
    Traced.Args[1] = DataSize;
    // Data is laid out as GUID, name, two zero bytes, contents. A two-character name with 3 bytes
    // of contents gives 16 + 4 + 2 + 3 = 25 bytes.
    AppendBytes(&Traced.Data, VendorGuid, sizeof *VendorGuid);
    AppendString(&Traced.Data, VariableName);
    // Stands for the terminator that AppendString leaves off, and marks where the name ends and
    // the contents begin.
    Traced.Data.push_back(0);
    Traced.Data.push_back(0);
    AppendBytes(&Traced.Data, Data, DataSize < MAX_COPY ? DataSize : MAX_COPY);
    return Status;
  }

  // --- Console input ---
  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL * /*This*/,
                                      BOOLEAN ExtendedVerification) {
    BeforeWork();
    // The driver's pointer refers to the traced copy, so the simulated firmware's own record is
    // passed on instead. The output thunks do the same.
    const EFI_STATUS Status = In()->Reset(In(), ExtendedVerification);
    Add(Call::InputReset, Status).Args[0] = ExtendedVerification;
    return Status;
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL * /*This*/,
                                         EFI_INPUT_KEY *Key) {
    BeforeWork();
    const EFI_STATUS Status = In()->ReadKeyStroke(In(), Key);
    TracedCall &Traced = Add(Call::ReadKeyStroke, Status);
    // Key is meaningful only after a successful read. A poll that finds no key is still recorded,
    // with both arguments 0.
    if (!EFI_ERROR(Status)) {
      Traced.Args[0] = Key->ScanCode;
      Traced.Args[1] = Key->UnicodeChar;
    }
    return Status;
  }

  // --- Console output ---
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        const CHAR16 *String) {
    BeforeWork();
    const EFI_STATUS Status = Out()->OutputString(Out(), String);
    AppendString(&Add(Call::OutputString, Status).Data, String);
    return Status;
  }

  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        UINTN Attribute) {
    BeforeWork();
    const EFI_STATUS Status = Out()->SetAttribute(Out(), Attribute);
    Add(Call::SetAttribute, Status).Args[0] = Attribute;
    return Status;
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                             UINTN Column, UINTN Row) {
    BeforeWork();
    const EFI_STATUS Status = Out()->SetCursorPosition(Out(), Column, Row);
    Add(Call::SetCursorPosition, Status).Args = {Column, Row, 0, 0, 0};
    return Status;
  }

  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                        BOOLEAN Visible) {
    BeforeWork();
    const EFI_STATUS Status = Out()->EnableCursor(Out(), Visible);
    Add(Call::EnableCursor, Status).Args[0] = Visible;
    return Status;
  }

  // --- Services: each record passed on is the stand-in's own ---
  static EFI_STATUS EFIAPI Digest(PASSWORD_DIGEST_PROTOCOL * /*This*/, const UINT8 *Data,
                                  UINTN DataLength, UINT8 *Output) {
    BeforeWork();
    // Built before the call, because the service overwrites Output: the second argument is 1 when
    // the whole digest area was zero as the driver handed it in. The status 0 is only filler until
    // the call returns.
    TracedCall Traced{Call::Digest, 0, {DataLength, AllZero(Output, DIGEST_AREA_SIZE)}, {}};
    AppendBytes(&Traced.Data, Data, DataLength < MAX_COPY ? DataLength : MAX_COPY);
    PASSWORD_DIGEST_PROTOCOL *Real = &Fw().Digest.Protocol;
    Traced.Status = Real->Digest(Real, Data, DataLength, Output);
    T().Trace.push_back(Traced);
    return Traced.Status;
  }

  static EFI_STATUS EFIAPI Update(PASSWORD_PROMPT_PROTOCOL * /*This*/, UINT32 Kind, UINTN Reserved1,
                                  UINTN Reserved2, UINT32 Value) {
    BeforeWork();
    PASSWORD_PROMPT_PROTOCOL *Real = &Fw().Prompt.Protocol;
    const EFI_STATUS Status = Real->Update(Real, Kind, Reserved1, Reserved2, Value);
    Add(Call::Update, Status).Args = {Kind, Reserved1, Reserved2, Value, 0};
    return Status;
  }

  static EFI_STATUS EFIAPI Alert(KEY_ALERT_PROTOCOL * /*This*/, UINT32 Value) {
    BeforeWork();
    KEY_ALERT_PROTOCOL *Real = &Fw().Alert.Protocol;
    const EFI_STATUS Status = Real->Alert(Real, Value);
    Add(Call::Alert, Status).Args[0] = Value;
    return Status;
  }

  static EFI_STATUS EFIAPI ConvertString(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, const UINT8 *Input,
                                         UINT8 *Output, UINTN Length) {
    BeforeWork();
    // Bounds both the copy of Input and the zero check of Output. For a Length of 100, bytes 64 to
    // 99 of either are not looked at, while the first argument still says 100.
    const size_t Copied = Length < MAX_COPY ? Length : MAX_COPY;
    TracedCall Traced{Call::ConvertString, 0, {Length, AllZero(Output, Copied)}, {}};
    // Copied before the conversion, so the record holds the input as given even if the driver
    // passes one buffer for both.
    AppendBytes(&Traced.Data, Input, Copied);
    KEYBOARD_LAYOUT_PROTOCOL *Real = &Fw().Layout.Protocol;
    Traced.Status = Real->ConvertString(Real, Input, Output, Length);
    T().Trace.push_back(Traced);
    return Traced.Status;
  }

  static EFI_STATUS EFIAPI ConvertKey(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, const UINT8 *Input,
                                      UINT8 *Output, UINTN Length) {
    BeforeWork();
    // Takes the output byte as it stood before the call, which shows what the driver left there.
    // The braces around the input make Data a list of that one byte, not a vector of that length.
    // One byte of each is read whatever Length says.
    TracedCall Traced{Call::ConvertKey, 0, {Length, *Output}, {*Input}};
    KEYBOARD_LAYOUT_PROTOCOL *Real = &Fw().Layout.Protocol;
    Traced.Status = Real->ConvertKey(Real, Input, Output, Length);
    T().Trace.push_back(Traced);
    return Traced.Status;
  }

  static EFI_STATUS EFIAPI SelectLayout(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, UINT32 LanguageId,
                                        UINT32 One, UINT32 Reserved1, UINTN Reserved2) {
    BeforeWork();
    KEYBOARD_LAYOUT_PROTOCOL *Real = &Fw().Layout.Protocol;
    const EFI_STATUS Status = Real->SelectLayout(Real, LanguageId, One, Reserved1, Reserved2);
    Add(Call::SelectLayout, Status).Args = {LanguageId, One, Reserved1, Reserved2, 0};
    return Status;
  }

  static EFI_STATUS EFIAPI ReadByte(LAYOUT_STORE_PROTOCOL * /*This*/, UINT32 Selector,
                                    UINT32 Offset, UINT8 *Value) {
    BeforeWork();
    LAYOUT_STORE_PROTOCOL *Real = &Fw().Store.Protocol;
    const EFI_STATUS Status = Real->ReadByte(Real, Selector, Offset, Value);
    // The byte is read only on success, since a failed read may leave it unset. A recorded 0 is
    // therefore a real byte only when the status is a success.
    Add(Call::ReadByte, Status).Args = {Selector, Offset, EFI_ERROR(Status) ? 0u : *Value, 0, 0};
    return Status;
  }
};

extern "C" {
// The top of the service stack, 16-byte aligned.
UINT8 *TracedServiceStackTop = nullptr;
// The trampolines are the processor's (tests/sim/x64/, tests/sim/aarch64/); each calls its work
// through a pointer of its name.
#define DECLARE_TRAMPOLINE(Name, Type)                                                      \
  __attribute__((visibility("hidden"))) std::remove_pointer_t<Type> TracedTrampoline##Name; \
  __attribute__((visibility("hidden"))) Type TracedWork##Name = TracedThunks::Name;
// For Digest this declares TracedTrampolineDigest and defines TracedWorkDigest, pointing to
// TracedThunks::Digest. A new entry in the list thus needs a thunk of the same name and exact
// type, a trampoline for each processor, and a line in the constructor that installs it.
TRACED_CALLS(DECLARE_TRAMPOLINE)
#undef DECLARE_TRAMPOLINE
}

namespace {

// The usable size; the guard page comes on top of it.
constexpr size_t SERVICE_STACK_SIZE = 1024 * 1024;

// Made once and kept: the simulated firmware's work, sanitizers and all, runs on it.
void MakeServiceStack() {
  if (TracedServiceStackTop != nullptr) {
    return;
  }
  // One page more than the stack needs. The stack grows down, so the lowest page is made
  // inaccessible and an overflow faults there instead of overwriting other memory.
  void *Mapping = mmap(nullptr, SERVICE_STACK_SIZE + 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED || mprotect(Mapping, 4096, PROT_NONE) != 0) {
    std::fprintf(stderr, "traced firmware: cannot map the service stack\n");
    std::abort();
  }
  // One past the last usable byte. The mapping starts on a page boundary and both added sizes are
  // multiples of 16, which gives the alignment the trampolines expect.
  TracedServiceStackTop = static_cast<UINT8 *>(Mapping) + 4096 + SERVICE_STACK_SIZE;
  // So that memcheck takes each trampoline's move for a change of stacks.
  (void)VALGRIND_STACK_REGISTER(TracedServiceStackTop - SERVICE_STACK_SIZE, TracedServiceStackTop);
}

}  // namespace

TracedFirmware::TracedFirmware(SimFirmware &Fw) : Fw_(Fw) {
  // A second object would take over the thunks, and calls through the first one's tables would
  // then land in the wrong trace.
  if (CurrentTraced != nullptr) {
    std::fprintf(stderr, "traced firmware: two at once\n");
    std::abort();
  }
  CurrentTraced = this;
  MakeServiceStack();

  // The copies are taken while SystemTable_ still points to the firmware's tables; only then are
  // its pointers turned to the copies. The simulated firmware's own tables stay unchanged, which
  // is what lets the thunks forward to them.
  SystemTable_ = *Fw.SystemTable();
  BootServices_ = *SystemTable_.BootServices;
  RuntimeServices_ = *SystemTable_.RuntimeServices;
  ConIn_ = *SystemTable_.ConIn;
  ConOut_ = *SystemTable_.ConOut;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  SystemTable_.ConIn = &ConIn_;
  SystemTable_.ConOut = &ConOut_;
  // Text sent to StdErr is traced and forwarded as ordinary console output.
  SystemTable_.StdErr = &ConOut_;

  // An entry not replaced here keeps the simulated firmware's pointer, so a call through it would
  // bypass both the trace and the service stack.
  BootServices_.LocateProtocol = TracedTrampolineLocateProtocol;
  BootServices_.InstallProtocolInterface = TracedTrampolineInstallProtocolInterface;
  BootServices_.CreateEvent = TracedTrampolineCreateEvent;
  BootServices_.SetTimer = TracedTrampolineSetTimer;
  BootServices_.CheckEvent = TracedTrampolineCheckEvent;
  BootServices_.CloseEvent = TracedTrampolineCloseEvent;
  RuntimeServices_.SetVariable = TracedTrampolineSetVariable;
  ConIn_.Reset = TracedTrampolineInputReset;
  ConIn_.ReadKeyStroke = TracedTrampolineReadKeyStroke;
  ConOut_.OutputString = TracedTrampolineOutputString;
  ConOut_.SetAttribute = TracedTrampolineSetAttribute;
  ConOut_.SetCursorPosition = TracedTrampolineSetCursorPosition;
  ConOut_.EnableCursor = TracedTrampolineEnableCursor;

  Digest_.Digest = TracedTrampolineDigest;
  Prompt_.Update = TracedTrampolineUpdate;
  Alert_.Alert = TracedTrampolineAlert;
  Layout_.ConvertString = TracedTrampolineConvertString;
  Layout_.ConvertKey = TracedTrampolineConvertKey;
  Layout_.SelectLayout = TracedTrampolineSelectLayout;
  Store_.ReadByte = TracedTrampolineReadByte;
  // LocateProtocol is forwarded to the simulated firmware, so publishing there is what makes a
  // driver's lookup yield the traced records. Their addresses point into this object, which must
  // therefore outlive their use.
  Fw.Publish(PASSWORD_DIGEST_PROTOCOL_GUID, &Digest_);
  Fw.Publish(PASSWORD_PROMPT_PROTOCOL_GUID, &Prompt_);
  Fw.Publish(KEY_ALERT_PROTOCOL_GUID, &Alert_);
  Fw.Publish(KEYBOARD_LAYOUT_PROTOCOL_GUID, &Layout_);
  Fw.Publish(LAYOUT_STORE_PROTOCOL_GUID, &Store_);
}

TracedFirmware::~TracedFirmware() {
  // Lets the next TracedFirmware be constructed and makes a late call stop in T(). The service
  // stack stays mapped for reuse.
  CurrentTraced = nullptr;
}

// Answers from the records themselves, without a lookup: nothing is added to Trace, and a protocol
// removed from the database is still returned. Null for a GUID other than the five.
void *TracedFirmware::Service(const EFI_GUID &Guid) {
  if (SameGuid(Guid, PASSWORD_DIGEST_PROTOCOL_GUID)) return &Digest_;
  if (SameGuid(Guid, PASSWORD_PROMPT_PROTOCOL_GUID)) return &Prompt_;
  if (SameGuid(Guid, KEY_ALERT_PROTOCOL_GUID)) return &Alert_;
  if (SameGuid(Guid, KEYBOARD_LAYOUT_PROTOCOL_GUID)) return &Layout_;
  if (SameGuid(Guid, LAYOUT_STORE_PROTOCOL_GUID)) return &Store_;
  return nullptr;
}

UINT64 TracedFirmware::EventNumber(EFI_EVENT Event) const {
  // Uses find because indexing would insert an unknown handle, and the grown map would then skew
  // the number of the next event.
  auto Found = Events_.find(Event);
  return Found == Events_.end() ? 0 : Found->second;
}

// Gives one line per record, unused arguments included. Arguments starting 1, 0 with the data byte
// 1E and status 0 read, after the call's name, "(0x1,0x0,...) [1E] -> 0x0". The brackets are left
// out when there is no data.
std::string Describe(const TracedCall &Traced) {
  std::string Line = CallName(Traced.What);
  char Text[64];
  Line += "(";
  for (size_t Index = 0; Index < Traced.Args.size(); Index++) {
    std::snprintf(Text, sizeof Text, "%s0x%llX", Index == 0 ? "" : ",",
                  static_cast<unsigned long long>(Traced.Args[Index]));
    Line += Text;
  }
  Line += ")";
  if (!Traced.Data.empty()) {
    Line += " [";
    for (UINT8 Byte : Traced.Data) {
      std::snprintf(Text, sizeof Text, "%02X", Byte);
      Line += Text;
    }
    Line += "]";
  }
  std::snprintf(Text, sizeof Text, " -> 0x%llX", static_cast<unsigned long long>(Traced.Status));
  return Line + Text;
}

}  // namespace sim

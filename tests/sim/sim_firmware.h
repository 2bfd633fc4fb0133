// A simulated UEFI firmware for host tests: real system, boot-services, runtime-services and
// console tables filled with EFIAPI functions, a protocol database, a variable store, a key
// script on a virtual clock, timer events on that clock, a recording console and recording
// stand-ins for the five services the driver consumes.
//
// Time is virtual, in the timer's 100 ns units. It passes only while the driver waits: a
// CheckEvent that finds its timer not yet due moves the clock to the next moment something
// happens (a scripted key arrives or a timer falls due); with no timer open, a ReadKeyStroke
// that finds nothing does the same. A ten-second time-out thus runs in microseconds, and a
// key that arrives together with a tick is seen by the next ReadKeyStroke before the tick.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"

namespace sim {

constexpr UINT64 MS = 10000;  // one millisecond in 100 ns units
constexpr UINT64 SECOND = 1000 * MS;

struct ScriptedKey {
  UINT64 At;  // virtual time at which the key becomes readable
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// Shorthands for key scripts.
ScriptedKey Char(CHAR16 UnicodeChar, UINT64 At = 0);
ScriptedKey Scan(UINT16 ScanCode, UINT64 At = 0);
ScriptedKey Enter(UINT64 At = 0);
ScriptedKey Backspace(UINT64 At = 0);
ScriptedKey F1(UINT64 At = 0);
// One key per character of Text, all readable from At.
std::vector<ScriptedKey> Type(const std::u16string &Text, UINT64 At = 0);

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

struct SimEvent {
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  bool NotifyFunction = false;
  bool Open = true;
  bool Armed = false;
  UINT64 Due = 0;
};

struct Variable {
  std::u16string Name;
  EFI_GUID Vendor;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

struct Installation {
  bool HandleWasNull;
  EFI_GUID Protocol;
  EFI_INTERFACE_TYPE InterfaceType;
  void *Interface;
  EFI_STATUS Status;
};

struct PromptUpdate {
  UINT32 Kind;
  UINTN Reserved1;
  UINTN Reserved2;
  UINT32 Value;
  bool operator==(const PromptUpdate &Other) const {
    return Kind == Other.Kind && Reserved1 == Other.Reserved1 && Reserved2 == Other.Reserved2 &&
           Value == Other.Value;
  }
};

struct SelectLayoutCall {
  UINT32 LanguageId;
  UINT32 One;
  UINT32 Reserved1;
  UINTN Reserved2;
};

struct StoreRead {
  UINT32 Selector;
  UINT32 Offset;
};

struct TextOutput {
  std::u16string Text;
  INT32 Column;
  INT32 Row;
  INT32 Attribute;
};

// The calls into the firmware and the services that a test can make fail (FailCall,
// ReturnError), and that SimFirmware counts (CallCount).
enum class Call : UINT8 {
  LocateProtocol,
  InstallProtocolInterface,
  CreateEvent,
  SetTimer,
  CheckEvent,
  CloseEvent,
  SetVariable,
  InputReset,
  ReadKeyStroke,
  EnableCursor,
  SetCursorPosition,
  SetAttribute,
  OutputString,
  Digest,
  Update,
  Alert,
  ConvertString,
  ConvertKey,
  SelectLayout,
  ReadByte,
};
constexpr size_t CALL_KINDS = static_cast<size_t>(Call::ReadByte) + 1;
const char *CallName(Call Which);

class SimFirmware;

// Each stand-in starts with its protocol record, so the record pointer that the driver
// passes back leads to the stand-in and its firmware.
struct DigestStandIn {
  PASSWORD_DIGEST_PROTOCOL Protocol;
  SimFirmware *Firmware;
};
struct PromptStandIn {
  PASSWORD_PROMPT_PROTOCOL Protocol;
  SimFirmware *Firmware;
};
struct AlertStandIn {
  KEY_ALERT_PROTOCOL Protocol;
  SimFirmware *Firmware;
};
struct LayoutStandIn {
  KEYBOARD_LAYOUT_PROTOCOL Protocol;
  SimFirmware *Firmware;
};
struct StoreStandIn {
  LAYOUT_STORE_PROTOCOL Protocol;
  SimFirmware *Firmware;
};

class SimFirmware {
 public:
  SimFirmware();
  ~SimFirmware();
  SimFirmware(const SimFirmware &) = delete;
  SimFirmware &operator=(const SimFirmware &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }

  // --- Protocol database -------------------------------------------------------------
  // The five stand-ins are published by default; Remove takes one out.
  void Publish(const EFI_GUID &Guid, void *Interface);
  void Remove(const EFI_GUID &Guid);
  // LocateProtocol for this GUID returns Status and leaves the pointer null.
  void FailLocate(const EFI_GUID &Guid, EFI_STATUS Status);
  EFI_STATUS InstallStatus = EFI_SUCCESS;  // what InstallProtocolInterface returns
  std::vector<EFI_GUID> Lookups;           // every LocateProtocol, in order
  std::vector<Installation> Installations;
  // The interface installed under Guid by the driver, or null.
  void *Installed(const EFI_GUID &Guid) const;

  // --- Variables ---------------------------------------------------------------------
  EFI_STATUS SetVariableStatus = EFI_SUCCESS;
  std::vector<Variable> SetVariableCalls;  // every call, also the failed ones
  std::vector<Variable> Variables;         // the store

  // --- Console input and the clock ---------------------------------------------------
  UINT64 Now = 0;
  std::deque<ScriptedKey> Keys;
  void Script(const std::vector<ScriptedKey> &Script);
  EFI_STATUS ReadKeyStatus = EFI_SUCCESS;  // an error here makes every read fail
  UINTN ReadKeyStrokeCalls = 0;
  UINTN InputResets = 0;
  std::vector<UINT64> InputResetTimes;
  std::vector<ScriptedKey> KeysRead;  // every key the driver took, with its read time
  // Beyond this virtual time a driver that still waits is taken to hang, and the test
  // process stops with a message rather than spinning for ever.
  UINT64 Horizon = 24ULL * 3600 * SECOND;

  // --- Events ------------------------------------------------------------------------
  EFI_STATUS CreateEventStatus = EFI_SUCCESS;
  EFI_STATUS CheckEventErrorStatus = EFI_NOT_READY;  // what CheckEvent says while not due
  std::deque<SimEvent> Events;                       // every event ever created
  UINTN OpenEvents() const;
  UINTN MaxOpenEvents = 0;
  UINTN Ticks = 0;            // CheckEvent calls that found their timer due
  std::vector<UINT64> TickTimes;
  std::vector<UINT64> SetTimerValues;  // TriggerTime of every SetTimer
  std::vector<EFI_TIMER_DELAY> SetTimerTypes;
  bool BadEventUse = false;  // a call on an event that is not open

  // --- Console output ----------------------------------------------------------------
  SIMPLE_TEXT_OUTPUT_MODE OutputMode{};
  std::vector<BOOLEAN> CursorCalls;  // every EnableCursor argument, in order
  std::vector<TextOutput> Outputs;
  std::vector<std::string> OutputLog;  // SetCursorPosition / SetAttribute / OutputString

  // --- Service stand-ins -------------------------------------------------------------
  DigestStandIn Digest;
  PromptStandIn Prompt;
  AlertStandIn Alert;
  LayoutStandIn Layout;
  StoreStandIn Store;

  std::vector<std::array<UINT8, 64>> DigestInputs;
  std::vector<UINTN> DigestLengths;
  UINTN DigestBytesWritten = 32;  // the stand-in writes this many bytes of its digest
  std::vector<PromptUpdate> PromptUpdates;
  std::vector<UINT32> Alerts;
  std::vector<std::array<UINT8, 64>> ConvertStringInputs;
  std::vector<UINTN> ConvertStringLengths;
  std::vector<UINT8> ConvertKeyInputs;
  std::vector<UINTN> ConvertKeyLengths;
  std::vector<UINT8> ConvertKeyOutputsFound;  // the output byte as the driver handed it in
  std::array<UINT8, 256> KeyTable;  // ConvertKey answer per input byte; identity by default
  bool ConvertKeyWrites = true;     // false: a service that leaves its output byte alone
  std::array<UINT8, 256> StringTable;  // ConvertString, byte by byte; identity by default
  std::vector<SelectLayoutCall> SelectLayoutCalls;
  std::map<UINT32, UINT8> StoreBytes;          // offset -> byte, under selector 0x57
  std::map<UINT32, EFI_STATUS> StoreFailures;  // offset -> status
  std::vector<StoreRead> StoreReads;

  // The digest the stand-in computes for a 64-byte form (32 bytes, deterministic).
  static std::array<UINT8, 32> ReferenceDigest(const UINT8 *Form);

  // --- Fault injection -------------------------------------------------------------
  // The Occurrence-th call of Which (counted from 1 over this firmware's life) fails with
  // Status and does nothing else: no key is taken, no event made, no byte written, the clock
  // does not move. Meant for the results the driver examines.
  void FailCall(Call Which, UINTN Occurrence, EFI_STATUS Status);
  // From now on every call of Which does its work as usual and then returns Status. Meant for
  // the results the driver ignores; the calls whose result it examines are left alone.
  void ReturnError(Call Which, EFI_STATUS Status);
  UINTN CallCount(Call Which) const { return CallCounts_[static_cast<size_t>(Which)]; }

  // A chronological log of the calls the driver makes into the firmware and the services,
  // one short line each ("ReadKeyStroke" polls and failing CheckEvents are left out).
  std::vector<std::string> CallLog;

 private:
  friend struct Thunks;
  SimEvent *FindEvent(EFI_EVENT Event);
  static EFI_EVENT EventHandle(size_t Index);
  static constexpr uintptr_t EVENT_HANDLE_BASE = 0xE7E70000;
  UINT64 NextMoment() const;
  void AdvanceClock();
  UINT64 StalledPolls_ = 0;  // polls in a row that found something due and the clock stuck

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_{};
  std::map<EFI_GUID, void *, GuidLess> Protocols_;
  std::map<EFI_GUID, EFI_STATUS, GuidLess> LocateFailures_;
  std::vector<std::unique_ptr<int>> Handles_;

  // Counts the call; true, with the status to return, when this occurrence is to fail.
  bool Failing(Call Which, EFI_STATUS *Status);
  // What a call whose result the driver ignores returns after doing its work.
  EFI_STATUS Reported(Call Which) const { return Errors_[static_cast<size_t>(Which)]; }
  struct PlannedFailure {
    Call Which;
    UINTN Occurrence;
    EFI_STATUS Status;
  };
  std::array<UINTN, CALL_KINDS> CallCounts_{};
  std::vector<PlannedFailure> Failures_;
  std::array<EFI_STATUS, CALL_KINDS> Errors_{};
};

// The firmware that the current test runs on: the table thunks reach it through this.
SimFirmware &Current();

}  // namespace sim

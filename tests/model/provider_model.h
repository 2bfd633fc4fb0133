// An independent statement of what the driver must do, for checking it: given the firmware
// around it (which services answer, what the layout store holds, which calls fail and how the
// services behave) and a timed key script, the model says which calls the driver makes into
// the firmware, in which order and with which arguments, what each call returns, and what
// every operation of the provider record hands back to its consumer.
//
// It is written from the description of the driver, step by step as each operation is
// described there, with plain containers and no attention to speed or memory; it shares no
// code with the driver. The firmware side (the virtual clock, the key queue, the timer
// events, the stand-in services and the injected faults) restates the rules that
// tests/sim/sim_firmware.h documents, so that the model also knows when each key is read and
// what every call returns.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "platform/efi_base.h"
#include "tests/sim/sim_firmware.h"
#include "tests/sim/traced_firmware.h"

namespace model {

enum Service : size_t { DIGEST, PROMPT, ALERT, LAYOUT, STORE, SERVICE_COUNT };

struct Fault {
  sim::Call What;
  UINTN Occurrence;  // counted from 1 over the firmware's life
  EFI_STATUS Status;
};

// The firmware around the driver, as SimFirmware is set up for one run.
struct Setup {
  // Per service: EFI_SUCCESS when it is published, otherwise what its lookup returns.
  std::array<EFI_STATUS, SERVICE_COUNT> Lookup{};
  EFI_STATUS InstallStatus = EFI_SUCCESS;
  std::map<UINT32, UINT8> StoreBytes;  // offset -> byte under selector 0x57
  std::map<UINT32, EFI_STATUS> StoreFailures;
  std::vector<Fault> Failures;             // SimFirmware::FailCall
  std::map<sim::Call, EFI_STATUS> Errors;  // SimFirmware::ReturnError
  EFI_STATUS CreateEventStatus = EFI_SUCCESS;
  EFI_STATUS CheckEventErrorStatus = EFI_NOT_READY;
  EFI_STATUS SetVariableStatus = EFI_SUCCESS;
  std::array<UINT8, 256> KeyTable{};     // ConvertKey, per input byte
  std::array<UINT8, 256> StringTable{};  // ConvertString, byte by byte
  bool ConvertKeyWrites = true;
  size_t DigestBytesWritten = 32;
  std::array<UINT8, 32> (*DigestOf)(const UINT8 *Form) = nullptr;
  INT32 Attribute = 0;
  INT32 CursorColumn = 0;
  INT32 CursorRow = 0;

  Setup();  // every service present, identity tables, the stand-in digest
};

// What a ReadPassword call hands back, and the password material it held on the way.
struct ReadOutcome {
  UINT32 Result = 0;
  UINT32 Mode = 0;
  std::vector<UINT8> DigestArea;  // DigestSize bytes when a digest area was given
  // The password buffer after every accepted character, in order.
  std::vector<std::vector<CHAR16>> Buffers;
  // Present when a digest was computed: the 64-byte form, the converted form that went to
  // the digest service and the 32-byte digest area of that service.
  bool Digested = false;
  std::array<UINT8, 64> Narrow{};
  std::array<UINT8, 64> Converted{};
  std::array<UINT8, 32> Hash{};
};

class Model {
 public:
  explicit Model(const Setup &Firmware);

  // --- The consumer's side -------------------------------------------------------------
  EFI_STATUS Start(UINT64 RecordAddress);
  UINT32 Initialize();  // also Terminate
  UINT32 End();
  UINT32 Reserved();
  // Status receives StatusValue; Block is written (with 16 zero bytes) only when armed.
  UINT32 GetStatus(UINT32 *Status, bool *BlockWritten);
  UINT32 Begin(UINT32 Timeout);  // Block always receives 16 zero bytes
  ReadOutcome ReadPassword(UINT32 Mode, bool DigestGiven, UINT32 DigestSize);

  // --- The console and its clock -------------------------------------------------------
  void Type(const sim::ScriptedKey &Key) { Keys_.push_back(Key); }
  void Pass(UINT64 Time) { Now_ += Time; }
  UINT64 Now() const { return Now_; }
  size_t KeysLeft() const { return Keys_.size(); }

  // Every call the driver must have made so far, as TracedFirmware records it.
  std::vector<sim::TracedCall> Trace;

  bool LayoutActive() const { return LayoutActive_; }
  bool Hangs() const { return Hangs_; }

  // How many calls failed as planned (FailCall), and how many ignored results came back as
  // errors (ReturnError), so far.
  UINT64 FailedCalls = 0;
  UINT64 ErrorReports = 0;

 private:
  // The driver's state, as the description names it.
  bool Armed_ = false;
  UINT32 StatusValue_ = 0;
  UINT64 TimeoutSeconds_ = 0;
  bool LayoutActive_ = false;
  UINT16 LayoutId_ = 0;
  std::array<bool, SERVICE_COUNT> Present_{};

  // One key wait; false when it timed out.
  bool WaitForKey(EFI_INPUT_KEY *Key);
  void Digest(const std::vector<CHAR16> &Buffer, ReadOutcome *Outcome);
  void ShowLayoutIndicator();
  void Prompt(UINT32 Kind, UINT32 Value);
  void Alert();

  // --- The firmware's side: each call as the simulated firmware answers it ---------------
  struct Event {
    bool Open = true;
    bool Armed = false;
    UINT64 Due = 0;
  };
  bool Fails(sim::Call What, EFI_STATUS *Status);
  EFI_STATUS Reported(sim::Call What);
  sim::TracedCall &Add(sim::Call What, EFI_STATUS Status);
  void AdvanceClock();
  bool AnyEventOpen() const;

  EFI_STATUS LocateProtocol(Service Which);
  EFI_STATUS InstallProtocolInterface(UINT64 RecordAddress);
  EFI_STATUS CreateEvent(UINT64 *Number);
  EFI_STATUS SetTimer(UINT64 Number, UINT64 Time);
  EFI_STATUS CheckEvent(UINT64 Number);
  EFI_STATUS CloseEvent(UINT64 Number);
  EFI_STATUS SetVariable();
  EFI_STATUS Reset();
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *Key);
  EFI_STATUS EnableCursor(bool Visible);
  EFI_STATUS SetCursorPosition(INT32 Column, INT32 Row);
  EFI_STATUS SetAttribute(INT32 Attribute);
  EFI_STATUS OutputString(const std::vector<CHAR16> &Text);
  EFI_STATUS DigestService(const std::array<UINT8, 64> &Data, std::array<UINT8, 32> *Output);
  EFI_STATUS Update(UINT32 Kind, UINT32 Value);
  EFI_STATUS AlertService(UINT32 Value);
  EFI_STATUS ConvertString(const std::array<UINT8, 64> &Input, std::array<UINT8, 64> *Output);
  EFI_STATUS ConvertKey(UINT8 Input, UINT8 *Output);
  EFI_STATUS SelectLayout(UINT32 LanguageId);
  EFI_STATUS ReadByte(UINT32 Offset, UINT8 *Value);

  Setup Fw_;
  UINT64 Now_ = 0;
  std::deque<sim::ScriptedKey> Keys_;
  std::vector<Event> Events_;  // every event made; the number of an event is its index + 1
  std::map<sim::Call, UINTN> Counts_;
  INT32 Attribute_;
  INT32 CursorColumn_;
  INT32 CursorRow_;
  bool Hangs_ = false;
};

}  // namespace model

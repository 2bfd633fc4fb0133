// Faults, as tables. Every result the driver examines fails at each point where it is called,
// and the driver does what its failure handling says: here the creation of the timer event, key
// reads and timer checks; the five lookups, the installation and each store read are the rows
// of start_up_test.cpp's table. Every result it
// ignores (SetTimer, EnableCursor, CloseEvent, Reset, SetVariable, the console output calls
// and the services' statuses) comes back as an error, and nothing that the consumer, the
// services or the console see changes. Services that fail without doing their work leave what
// the description says they leave.
#include <functional>

#include "tests/unit/test_support.h"

namespace {

using sim::Call;
using support::Read;
using support::TICK;

constexpr EFI_STATUS WARNING = 1;  // a status without the error bit, as some firmware returns

struct Observed;

class FaultInjectionTest : public TableTest {
 protected:
  Observed RunEveryCall();
};

// --- The key wait: CreateEvent, ReadKeyStroke and CheckEvent -----------------------------

// What a clean run of the same case did, for faults placed relative to it.
struct CleanRun {
  UINTN KeyReads;  // ReadKeyStroke calls
  UINTN Checks;    // CheckEvent calls
};

struct WaitFault {
  const char *Name;
  UINT32 TimeoutSeconds;
  std::vector<sim::ScriptedKey> Script;
  std::function<void(sim::SimFirmware &, const CleanRun &)> Inject;
  UINT32 Result;
  UINTN Ticks;
  UINTN Events;                 // timer events made
  std::vector<BOOLEAN> Cursor;  // EnableCursor calls, when the case fixes them
};

// One second of time-out is three ticks; a key due exactly on the third is read first.
const UINT64 DECIDING_TICK = 3 * TICK;
const std::vector<sim::ScriptedKey> TooLate = {sim::Char(u'a', 2 * sim::SECOND),
                                               sim::Enter(2 * sim::SECOND)};
const std::vector<sim::ScriptedKey> OnTheTick = {sim::Char(u'a', DECIDING_TICK),
                                                 sim::Enter(DECIDING_TICK)};
const std::vector<sim::ScriptedKey> Early = {sim::Char(u'a', 500 * sim::MS),
                                             sim::Enter(5 * sim::SECOND)};

void Nothing(sim::SimFirmware &, const CleanRun &) {}

// clang-format off
const WaitFault WaitFaults[] = {
    {"too late, nothing fails", 1, TooLate, Nothing, PROVIDER_TIMEOUT, 3, 1,
     {TRUE, FALSE, TRUE, FALSE}},
    {"too late, no timer for the first wait", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.FailCall(Call::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
     },
     PROVIDER_SUCCESS, 0, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, no timer for any wait", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) { Fw.CreateEventStatus = EFI_UNSUPPORTED; },
     PROVIDER_SUCCESS, 0, 0, {TRUE, FALSE, TRUE, FALSE}},
    // A timer that is never armed never signals: no time-out and no blinking.
    {"too late, the timer is never armed", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.FailCall(Call::SetTimer, 1, EFI_DEVICE_ERROR);
     },
     PROVIDER_SUCCESS, 0, 2, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, odd errors while the timer is not due", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) { Fw.CheckEventErrorStatus = EFI_DEVICE_ERROR; },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, invalid-parameter while the timer is not due", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.CheckEventErrorStatus = EFI_INVALID_PARAMETER;
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, the first CheckEvent fails", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.FailCall(Call::CheckEvent, 1, EFI_DEVICE_ERROR);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, the check of the first tick fails", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.FailCall(Call::CheckEvent, 2, EFI_DEVICE_ERROR);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, the check of the deciding tick fails", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       Fw.FailCall(Call::CheckEvent, Clean.Checks, EFI_NOT_READY);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, every key read fails", 1, {},
     [](sim::SimFirmware &Fw, const CleanRun &) { Fw.ReadKeyStatus = EFI_DEVICE_ERROR; },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, the first key read fails", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &) {
       Fw.FailCall(Call::ReadKeyStroke, 1, EFI_DEVICE_ERROR);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"too late, the last key read fails", 1, TooLate,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       Fw.FailCall(Call::ReadKeyStroke, Clean.KeyReads, EFI_UNSUPPORTED);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},

    {"on the tick, nothing fails", 1, OnTheTick, Nothing, PROVIDER_SUCCESS, 2, 2,
     {TRUE, FALSE, TRUE, FALSE, TRUE, FALSE}},
    // The key is there, but the read that would take it fails: no key has come yet, and the
    // deciding tick is seen first.
    {"on the tick, the read that brings the key fails", 1, OnTheTick,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       // The clean run's last read took the Enter, at once in the second wait.
       Fw.FailCall(Call::ReadKeyStroke, Clean.KeyReads - 1, EFI_DEVICE_ERROR);
     },
     PROVIDER_TIMEOUT, 3, 1, {TRUE, FALSE, TRUE, FALSE}},
    {"on the tick, the read before it fails", 1, OnTheTick,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       Fw.FailCall(Call::ReadKeyStroke, Clean.KeyReads - 2, EFI_NOT_READY);
     },
     PROVIDER_SUCCESS, 2, 2, {TRUE, FALSE, TRUE, FALSE, TRUE, FALSE}},
    {"on the tick, the check before it fails", 1, OnTheTick,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       Fw.FailCall(Call::CheckEvent, Clean.Checks, EFI_DEVICE_ERROR);
     },
     PROVIDER_SUCCESS, 2, 2, {TRUE, FALSE, TRUE, FALSE, TRUE, FALSE}},

    // After the first key the time-out is gone; faults in later waits change nothing.
    {"early key, nothing fails", 1, Early, Nothing, PROVIDER_SUCCESS, 14, 2, {}},
    {"early key, no timer for the second wait", 1, Early,
     [](sim::SimFirmware &Fw, const CleanRun &) { Fw.FailCall(Call::CreateEvent, 2, EFI_ERROR_BIT); },
     PROVIDER_SUCCESS, 1, 1, {TRUE, FALSE, FALSE, TRUE, FALSE}},
    {"early key, a key read in the second wait fails", 1, Early,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       Fw.FailCall(Call::ReadKeyStroke, Clean.KeyReads, EFI_DEVICE_ERROR);
     },
     PROVIDER_SUCCESS, 14, 2, {}},
    // Failing checks take no time: the ticks resume once the checks work again.
    {"early key, every check of the second wait fails for a while", 1, Early,
     [](sim::SimFirmware &Fw, const CleanRun &Clean) {
       for (UINTN Check = 4; Check <= Clean.Checks; Check++) {
         Fw.FailCall(Call::CheckEvent, Check, EFI_DEVICE_ERROR);
       }
     },
     PROVIDER_SUCCESS, 14, 2, {}},
};
// clang-format on

TEST_P(FaultInjectionTest, KeyWaitFaultsAtEachPoint) {
  for (const WaitFault &Case : WaitFaults) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Fw.Script(Case.Script);
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(Case.TimeoutSeconds);
    (void)Read(Record);
    const CleanRun Clean{Fw.CallCount(Call::ReadKeyStroke), Fw.CallCount(Call::CheckEvent)};

    Fresh();
    Case.Inject(Fw, Clean);
    Fw.Script(Case.Script);
    Record = Armed(Case.TimeoutSeconds);
    const support::ReadOutcome Outcome = Read(Record);
    EXPECT_EQ(Outcome.Result, Case.Result);
    EXPECT_EQ(Fw.Ticks, Case.Ticks);
    EXPECT_EQ(Fw.Events.size(), Case.Events);
    if (!Case.Cursor.empty()) {
      EXPECT_EQ(Fw.CursorCalls, Case.Cursor);
    }
    if (Case.Result == PROVIDER_SUCCESS) {
      EXPECT_EQ(Outcome.Digest, support::DigestOf(support::NarrowForm(u"a")));
    } else {
      EXPECT_EQ(Outcome.Digest, support::NO_DIGEST);
      EXPECT_TRUE(Fw.KeysRead.empty());
    }
    support::ExpectWaitsTidy(Fw);
  }
}

// --- Services that fail without doing their work ------------------------------------------

struct ServiceFault {
  const char *Name;
  bool SpecialLayout;
  std::function<void(sim::SimFirmware &)> Inject;
  UINT32 Result;
  std::array<UINT8, 16> Digest;
  size_t Alerts;
};

const std::array<UINT8, 16> DigestOfAb = support::DigestOf(support::NarrowForm(u"ab"));

// clang-format off
const ServiceFault ServiceFaults[] = {
    {"digest service writes nothing", false,
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::Digest, 1, EFI_DEVICE_ERROR); },
     PROVIDER_SUCCESS, support::NO_DIGEST, 0},
    {"digest service writes only 16 bytes", false,
     [](sim::SimFirmware &Fw) { Fw.DigestBytesWritten = 16; }, PROVIDER_SUCCESS, DigestOfAb, 0},
    {"digest service writes 8 bytes", false,
     [](sim::SimFirmware &Fw) { Fw.DigestBytesWritten = 8; }, PROVIDER_SUCCESS,
     [] {
       std::array<UINT8, 16> First8{};
       std::copy(DigestOfAb.begin(), DigestOfAb.begin() + 8, First8.begin());
       return First8;
     }(),
     0},
    {"layout service converts nothing", false,
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::ConvertString, 1, EFI_UNSUPPORTED); },
     PROVIDER_SUCCESS, support::DigestOf({}), 0},
    {"special layout, first key not converted", true,
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::ConvertKey, 1, EFI_DEVICE_ERROR); },
     PROVIDER_SUCCESS, support::DigestOf(support::NarrowForm(u"b")), 1},
    {"special layout, no key ever converted", true,
     [](sim::SimFirmware &Fw) { Fw.ConvertKeyWrites = false; }, PROVIDER_EMPTY_INPUT,
     support::NO_DIGEST, 2},
    {"special layout, digest service writes nothing", true,
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::Digest, 1, EFI_DEVICE_ERROR); },
     PROVIDER_SUCCESS, support::NO_DIGEST, 0},
};
// clang-format on

TEST_P(FaultInjectionTest, ServicesThatDoNotDoTheirWork) {
  for (const ServiceFault &Case : ServiceFaults) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    if (Case.SpecialLayout) {
      support::SpecialLayoutStore(Fw);
    }
    Case.Inject(Fw);
    Fw.Script(sim::Type(u"ab\r"));
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
    const support::ReadOutcome Outcome = Read(Record);
    EXPECT_EQ(Outcome.Result, Case.Result);
    EXPECT_EQ(Outcome.Digest, Case.Digest);
    EXPECT_EQ(Fw.Alerts.size(), Case.Alerts);
  }
}

// --- Results the driver ignores ------------------------------------------------------------

// Everything of a run that the consumer, the services and the console see.
struct Observed {
  UINT32 BeginResult;
  UINT32 Result;
  UINT32 Mode;
  std::array<UINT8, 16> Digest;
  std::vector<std::string> CallLog;
  std::vector<sim::PromptUpdate> PromptUpdates;
  std::vector<UINT32> Alerts;
  std::vector<std::array<UINT8, 64>> DigestInputs;
  std::vector<std::array<UINT8, 64>> ConvertStringInputs;
  std::vector<UINT8> ConvertKeyInputs;
  std::vector<BOOLEAN> CursorCalls;
  std::vector<std::string> OutputLog;
  std::vector<UINT64> TickTimes;
  UINTN SetVariableCalls;
  UINT64 Now;

  bool operator==(const Observed &Other) const {
    return BeginResult == Other.BeginResult && Result == Other.Result && Mode == Other.Mode &&
           Digest == Other.Digest && CallLog == Other.CallLog &&
           PromptUpdates == Other.PromptUpdates && Alerts == Other.Alerts &&
           DigestInputs == Other.DigestInputs && ConvertStringInputs == Other.ConvertStringInputs &&
           ConvertKeyInputs == Other.ConvertKeyInputs && CursorCalls == Other.CursorCalls &&
           OutputLog == Other.OutputLog && TickTimes == Other.TickTimes &&
           SetVariableCalls == Other.SetVariableCalls && Now == Other.Now;
  }
};

const Call IgnoredResults[] = {
    Call::SetTimer,     Call::EnableCursor, Call::CloseEvent,
    Call::InputReset,   Call::SetVariable,  Call::SetCursorPosition,
    Call::SetAttribute, Call::OutputString, Call::Digest,
    Call::Update,       Call::Alert,        Call::ConvertString,
    Call::ConvertKey,   Call::SelectLayout,
};
const EFI_STATUS IgnoredStatuses[] = {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER,
                                      WARNING};

// An entry that makes every one of those calls: a rejected Backspace, F1 after a blink, two
// characters, a correction and Enter, under either layout, with a time-out armed.
Observed FaultInjectionTest::RunEveryCall() {
  PASSWORD_PROVIDER_PROTOCOL *Record = Started();
  Observed Seen{};
  UINT8 Block[16];
  Seen.BeginResult = Record->Begin(Record, 10, 0, 0, Block);
  Fw.Script({sim::Backspace(100 * sim::MS), sim::F1(400 * sim::MS), sim::Char(u'a', 500 * sim::MS),
             sim::Char(u'b', 600 * sim::MS), sim::Backspace(700 * sim::MS),
             sim::Char(u'c', 800 * sim::MS), sim::Enter(1200 * sim::MS)});
  const support::ReadOutcome Outcome = Read(Record, 3);
  Seen.Result = Outcome.Result;
  Seen.Mode = Outcome.Mode;
  Seen.Digest = Outcome.Digest;
  Seen.CallLog = Fw.CallLog;
  Seen.PromptUpdates = Fw.PromptUpdates;
  Seen.Alerts = Fw.Alerts;
  Seen.DigestInputs = Fw.DigestInputs;
  Seen.ConvertStringInputs = Fw.ConvertStringInputs;
  Seen.ConvertKeyInputs = Fw.ConvertKeyInputs;
  Seen.CursorCalls = Fw.CursorCalls;
  Seen.OutputLog = Fw.OutputLog;
  Seen.TickTimes = Fw.TickTimes;
  Seen.SetVariableCalls = Fw.SetVariableCalls.size();
  Seen.Now = Fw.Now;
  return Seen;
}

TEST_P(FaultInjectionTest, IgnoredResultsChangeNothing) {
  for (const bool SpecialLayout : {false, true}) {
    Fresh();
    if (SpecialLayout) support::SpecialLayoutStore(Fw);
    const Observed Clean = RunEveryCall();
    ASSERT_EQ(Clean.Result, PROVIDER_SUCCESS);
    ASSERT_EQ(Clean.Mode, 2u);
    ASSERT_FALSE(Clean.TickTimes.empty());

    for (const Call Which : IgnoredResults) {
      for (const EFI_STATUS Status : IgnoredStatuses) {
        SCOPED_TRACE(std::string(sim::CallName(Which)) + " returns " + std::to_string(Status) +
                     (SpecialLayout ? ", special layout" : ", normal layout"));
        Fresh();
        if (SpecialLayout) support::SpecialLayoutStore(Fw);
        Fw.ReturnError(Which, Status);
        EXPECT_TRUE(RunEveryCall() == Clean);
      }
    }
  }
}

// SetVariable that fails without storing anything: arming succeeds all the same.
TEST_P(FaultInjectionTest, ArmingSucceedsWhenTheVariableCannotBeWritten) {
  for (const EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(Status);
    Fresh();
    Fw.SetVariableStatus = Status;
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
    EXPECT_TRUE(Fw.Variables.empty());
    Fw.Script(sim::Type(u"a\r"));
    EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  }
}

INSTANTIATE_ON_BOTH_BUILDS(FaultInjectionTest);

}  // namespace

// The timed key wait, seen through ReadPassword on the virtual clock: the tick limit to the
// tick, the timer and its re-arming, the blinking cursor, what clears the time-out and what
// does not, and the wait without a timer.
#include "tests/unit/test_support.h"

namespace {

using support::Read;
using support::TICK;

struct TimeoutCase {
  UINT32 Seconds;
  UINT64 Ticks;  // Seconds * 1000 / 333, truncated
};

// Seconds * 3 and Seconds * 1000 / 330 would give other counts for 34 s (102, 103), 333 s
// (999, 1009), 1000 s (3000, 3030) and 3600 s (10800, 10909).
// clang-format off
const TimeoutCase TimeoutCases[] = {
    {1, 3},     {2, 6},       {5, 15},      {10, 30},     {30, 90},
    {34, 102},  {333, 1000},  {1000, 3003}, {3600, 10810},
};
// clang-format on

using KeyWaitTest = TableTest;

TEST_P(KeyWaitTest, TimesOutOnTheTickTheLimitFallsOn) {
  for (const TimeoutCase &Case : TimeoutCases) {
    SCOPED_TRACE(Case.Seconds);
    Fresh();
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(Case.Seconds);
    // A key one moment after the time-out is never read.
    Fw.Script({sim::Char(u'a', Case.Ticks * TICK + 1)});

    const support::ReadOutcome Outcome = Read(Record, 3);

    EXPECT_EQ(Outcome.Result, PROVIDER_TIMEOUT);
    EXPECT_EQ(Fw.Ticks, Case.Ticks);
    ASSERT_FALSE(Fw.TickTimes.empty());
    EXPECT_EQ(Fw.TickTimes.back(), Case.Ticks * TICK);
    EXPECT_EQ(Fw.Now, Case.Ticks * TICK) << "nothing happens after the deciding tick";
    EXPECT_TRUE(Fw.KeysRead.empty());
    EXPECT_EQ(Outcome.Mode, 1u);
    EXPECT_EQ(Outcome.Digest, support::NO_DIGEST);
    EXPECT_EQ(Fw.PromptUpdates, (std::vector<sim::PromptUpdate>{support::Count(0)}));
    EXPECT_EQ(Fw.InputResets, 1u) << "a time-out makes no second reset";

    // Armed once, then again after every tick but the deciding one; always relative 333 ms.
    EXPECT_EQ(Fw.SetTimerValues, std::vector<UINT64>(Case.Ticks, TICK));
    EXPECT_EQ(Fw.SetTimerTypes, std::vector<EFI_TIMER_DELAY>(Case.Ticks, TimerRelative));
    // Shown, toggled on every tick but the deciding one, hidden.
    std::vector<BOOLEAN> Cursor = {TRUE};
    for (UINT64 Tick = 1; Tick < Case.Ticks; Tick++) Cursor.push_back(Tick % 2 ? FALSE : TRUE);
    Cursor.push_back(FALSE);
    EXPECT_EQ(Fw.CursorCalls, Cursor);
    EXPECT_EQ(Fw.Events.size(), 1u);
    support::ExpectWaitsTidy(Fw);
  }
}

// The keyboard is polled before the timer, so a key due together with a tick is read first:
// here with the tick that would have ended the wait.
TEST_P(KeyWaitTest, AKeyDueWithTheDecidingTickWins) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
  Fw.Script({sim::Char(u'a', 3 * TICK), sim::Enter(3 * TICK)});
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.Ticks, 2u);
  EXPECT_EQ(Fw.KeysRead.front().At, 3 * TICK);
  EXPECT_EQ(Fw.CursorCalls, (std::vector<BOOLEAN>{TRUE, FALSE, TRUE, FALSE, TRUE, FALSE}));
  support::ExpectWaitsTidy(Fw);
}

TEST_P(KeyWaitTest, AKeyDueWithAnOrdinaryTickIsReadBeforeIt) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
  Fw.Script({sim::Char(u'a', TICK), sim::Enter(TICK)});
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.Ticks, 0u);
  EXPECT_EQ(Fw.CursorCalls, (std::vector<BOOLEAN>{TRUE, FALSE, TRUE, FALSE}));
}

// The whole conversation of two waits, one of them with a tick: timer created, armed, cursor
// shown; on the tick the cursor toggled before the timer is re-armed; at the key the cursor
// hidden before the event is closed.
TEST_P(KeyWaitTest, StepsOfAWaitInOrder) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
  Fw.Script({sim::Char(u'a', TICK + 1), sim::Enter(TICK + 1)});
  Fw.CallLog.clear();
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  const std::vector<std::string> Expected = {
      "Reset(FALSE)",
      "Update(2,0)",
      "CreateEvent(0x80000000,0)",
      "SetTimer(2,3330000)",
      "EnableCursor(TRUE)",
      "Tick",
      "EnableCursor(FALSE)",
      "SetTimer(2,3330000)",
      "Key",
      "EnableCursor(FALSE)",
      "CloseEvent",
      "Update(2,1)",
      "CreateEvent(0x80000000,0)",
      "SetTimer(2,3330000)",
      "EnableCursor(TRUE)",
      "Key",
      "EnableCursor(FALSE)",
      "CloseEvent",
      "ConvertString(64)",
      "Digest(64)",
      "Reset(FALSE)",
      "Update(2,0)",
  };
  EXPECT_EQ(Fw.CallLog, Expected);
}

// Records the order of the two polls through the firmware tables: 'R' for ReadKeyStroke, 'C'
// for CheckEvent, 'T' for a CheckEvent that found the tick.
class PollOrder {
 public:
  explicit PollOrder(sim::SimFirmware &Fw)
      : ConIn_(Fw.SystemTable()->ConIn), BootServices_(Fw.SystemTable()->BootServices) {
    Polls.clear();
    ForwardRead = ConIn_->ReadKeyStroke;
    ForwardCheck = BootServices_->CheckEvent;
    ConIn_->ReadKeyStroke = &Read;
    BootServices_->CheckEvent = &Check;
  }
  ~PollOrder() {
    ConIn_->ReadKeyStroke = ForwardRead;
    BootServices_->CheckEvent = ForwardCheck;
  }
  static inline std::string Polls;

 private:
  static EFI_STATUS EFIAPI Read(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
    Polls += 'R';
    return ForwardRead(This, Key);
  }
  static EFI_STATUS EFIAPI Check(EFI_EVENT Event) {
    const EFI_STATUS Status = ForwardCheck(Event);
    Polls += EFI_ERROR(Status) ? 'C' : 'T';
    return Status;
  }
  static inline EFI_INPUT_READ_KEY ForwardRead = nullptr;
  static inline EFI_CHECK_EVENT ForwardCheck = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn_;
  EFI_BOOT_SERVICES *BootServices_;
};

// Every pass of the loop reads the keyboard first and checks the timer only when no key came,
// so a key that is waiting is never passed over for a tick.
TEST_P(KeyWaitTest, EveryPassReadsTheKeyboardBeforeTheTimer) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
  Fw.Script({sim::Char(u'a', 2 * TICK + TICK / 2), sim::Enter(2 * TICK + TICK / 2)});
  PollOrder Order(Fw);
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  // Two ticks, then the key; the second wait finds Enter on its first read.
  EXPECT_EQ(PollOrder::Polls, "RCRTRCRTRCRR");
}

TEST_P(KeyWaitTest, ZeroTimeoutNeverTimesOutAndStillBlinks) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
  Fw.Script({sim::Char(u'a', 3600 * sim::SECOND), sim::Enter(3600 * sim::SECOND)});
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.Ticks, 3600 * sim::SECOND / TICK);
  EXPECT_GT(Fw.CursorCalls.size(), 10000u);
  support::ExpectWaitsTidy(Fw);
}

TEST_P(KeyWaitTest, ATimeoutLeavesTheTimeoutForTheNextWait) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
  EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
  EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
  EXPECT_EQ(Fw.TickTimes.back(), 6 * TICK) << "the second call waits a full time-out again";
  EXPECT_EQ(Fw.Events.size(), 2u);
  support::ExpectWaitsTidy(Fw);
}

// Any key clears the time-out for good, until the next Begin: the rest of this entry and the
// next ReadPassword wait without limit.
TEST_P(KeyWaitTest, AnyKeyClearsTheTimeoutUntilTheNextBegin) {
  for (const sim::ScriptedKey First : {sim::Char(u'a'), sim::Char(u'-'), sim::F1()}) {
    SCOPED_TRACE(First.UnicodeChar);
    Fresh();
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
    sim::ScriptedKey Early = First;
    Early.At = 100 * sim::MS;
    Fw.Script({Early, sim::Enter(60 * sim::SECOND)});
    EXPECT_NE(Read(Record).Result, PROVIDER_TIMEOUT);
    EXPECT_EQ(Fw.KeysRead.size(), 2u);

    Fw.Script({sim::Char(u'b', Fw.Now + 60 * sim::SECOND), sim::Enter(Fw.Now + 60 * sim::SECOND)});
    EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);

    UINT8 Block[16];
    ASSERT_EQ(Record->Begin(Record, 1, 0, 0, Block), PROVIDER_SUCCESS);
    const UINT64 Start = Fw.Now;
    EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
    EXPECT_EQ(Fw.Now - Start, 3 * TICK);
    support::ExpectWaitsTidy(Fw);
  }
}

// Without a timer event the wait polls the keyboard alone: no time-out, no blinking, no timer
// calls, and the keys still come through.
TEST_P(KeyWaitTest, WithoutATimerEventKeysAreStillRead) {
  Fw.CreateEventStatus = EFI_OUT_OF_RESOURCES;
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
  Fw.Script({sim::Char(u'a', 10 * sim::SECOND), sim::Enter(20 * sim::SECOND)});
  Fw.CallLog.clear();
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.Now, 20 * sim::SECOND);
  EXPECT_EQ(Fw.Ticks, 0u);
  EXPECT_TRUE(Fw.SetTimerValues.empty());
  EXPECT_TRUE(Fw.Events.empty());
  EXPECT_EQ(Fw.CursorCalls, (std::vector<BOOLEAN>{TRUE, FALSE, TRUE, FALSE}));
  for (const std::string &Call : Fw.CallLog) EXPECT_NE(Call, "CloseEvent");
  EXPECT_EQ(Fw.DigestInputs.size(), 1u);

  // The key cleared the time-out here too: with timers back, the next entry waits on.
  Fw.CreateEventStatus = EFI_SUCCESS;
  Fw.Script({sim::Char(u'b', Fw.Now + 10 * sim::SECOND), sim::Enter(Fw.Now + 10 * sim::SECOND)});
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  support::ExpectWaitsTidy(Fw);
}

// A keyboard whose reads fail, whatever the error, is a keyboard with no key.
TEST_P(KeyWaitTest, FailingKeyReadsAreNoKey) {
  for (const EFI_STATUS Failure : {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_NOT_READY}) {
    SCOPED_TRACE(Failure);
    Fresh();
    Fw.ReadKeyStatus = Failure;
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
    EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
    EXPECT_EQ(Fw.Ticks, 3u);
    support::ExpectWaitsTidy(Fw);
  }
}

// One event per wait, each closed before the next is made, over a long entry.
TEST_P(KeyWaitTest, EveryWaitClosesItsEvent) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  std::vector<sim::ScriptedKey> Script;
  for (UINT64 Index = 0; Index < 40; Index++) {
    Script.push_back(sim::Char(u'a' + Index % 26, Index * 500 * sim::MS));
  }
  Script.push_back(sim::Enter(40 * 500 * sim::MS));
  Fw.Script(Script);
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.Events.size(), 41u);
  EXPECT_EQ(Fw.MaxOpenEvents, 1u);
  support::ExpectWaitsTidy(Fw);
}

INSTANTIATE_ON_BOTH_BUILDS(KeyWaitTest);

}  // namespace

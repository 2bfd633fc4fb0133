// Password entry: key scripts replayed through ReadPassword, every character value judged
// against the accepted set, the caller's digest area, typed-ahead keys and the order of the
// steps at Enter.
#include <algorithm>
#include <cstdio>

#include "tests/unit/test_support.h"

namespace {

using sim::ScriptedKey;
using support::Count;
using support::Keys;
using support::ModeShown;
using support::Read;

// Replays scripted keys through ReadPassword on a simulated firmware and compares the result, the
// mode, the prompt updates, the alerts and the digest with expected values. Table cases go through
// CheckCase, which judges the end state first and then walks the call log key by key; the other
// tests script their keys and read the firmware's records themselves. Those records, the key queue
// and the clock all live in Fw, so the order is set up, script, call, inspect. The table loops
// call Fresh before each case to keep one case's records out of the next, while the character
// sweep reuses one record and clears the logs by hand.
struct EntryCase {
  const char *Name;
  UINT32 Timeout;  // Begin's time-out, in seconds
  std::vector<ScriptedKey> Script;
  UINT32 ModeIn;
  UINT32 ModeOut;
  UINT32 Result;
  // The complete sequence in order, from the 0 shown before the first key to the 0 at Enter. A
  // time-out has just the opening 0.
  std::vector<sim::PromptUpdate> Updates;
  size_t Alerts;
  std::u16string Password;  // what reaches the digest; empty: no digest is computed
  // Defaults to true, so a row names it only to run without the alert service.
  bool AlertService = true;
};

// Counts({0, 1, 0}) reads as the opening count, one accepted character, then Enter.
std::vector<sim::PromptUpdate> Counts(std::initializer_list<UINT32> Values) {
  std::vector<sim::PromptUpdate> Updates;
  for (UINT32 Value : Values) Updates.push_back(Count(Value));
  return Updates;
}

// Counts 0, 1, ..., Last, then the 0 of Enter.
std::vector<sim::PromptUpdate> CountUpTo(UINT32 Last) {
  // For Last = 64 this gives 66 updates: 65 counts from 0 to 64, and the closing 0.
  std::vector<sim::PromptUpdate> Updates;
  for (UINT32 Value = 0; Value <= Last; Value++) Updates.push_back(Count(Value));
  Updates.push_back(Count(0));
  return Updates;
}

// The table relies on exactly 64 characters, a full buffer: typing ALL brings the count to 64, and
// ALL.substr(0, 63) leaves room for one more.
const std::u16string ALL = support::AcceptedCharacters();

// Scripts are either empty, to run into the time-out, or end with Enter; CheckCase depends on
// that. In the mode rows an incoming 3 starts as 1 and F1 toggles it while the buffer is empty:
// three presses go 2, 1, 2, shown as ModeShown 1, 0, 1. A value with both low bits set collapses
// to 1, whereas 0xFFFFFFFE comes back unchanged.
std::vector<EntryCase> EntryCases() {
  using sim::Char;
  using sim::Enter;
  using sim::F1;
  using sim::Scan;
  using sim::Type;
  // Key times are written in this unit. With a 1 s time-out, Char(u'a', S / 10) arrives in time
  // and Enter(60 * S) a minute in, which shows that the time-out covers the wait for the first key
  // alone.
  const UINT64 S = sim::SECOND;
  std::vector<sim::PromptUpdate> FullThenZ = CountUpTo(64);
  // Inserted before the closing 0: Backspace takes the count from 64 to 63, and Z brings it back
  // to 64, so the end reads 64, 63, 64, 0.
  FullThenZ.insert(FullThenZ.end() - 1, {Count(63), Count(64)});
  // clang-format off
  return {
      {"Enter at once", 10, Type(u"\r"), 1, 1, PROVIDER_EMPTY_INPUT, Counts({0, 0}), 0, u""},
      {"one letter", 10, Type(u"a\r"), 3, 1, PROVIDER_SUCCESS, Counts({0, 1, 0}), 0, u"a"},
      {"all 64 accepted characters, then a 65th", 10, Type(ALL + u"a\r"), 1, 1, PROVIDER_SUCCESS,
       CountUpTo(64), 1, ALL},
      {"a full buffer edited at its end", 10, Type(ALL + u"\bZ\r"), 1, 1, PROVIDER_SUCCESS,
       FullThenZ, 0, ALL.substr(0, 63) + u"Z"},
      {"Backspace on an empty buffer", 10, Type(u"\b\r"), 1, 1, PROVIDER_EMPTY_INPUT,
       Counts({0, 0}), 1, u""},
      {"Backspace edits the end", 10, Type(u"ab\bc\r"), 1, 1, PROVIDER_SUCCESS,
       Counts({0, 1, 2, 1, 2, 0}), 0, u"ac"},
      {"everything deleted, then Enter", 10, Type(u"a\b\b\r"), 1, 1, PROVIDER_EMPTY_INPUT,
       Counts({0, 1, 0, 0}), 1, u""},
      {"mode 3: F1 switches to 2 and back", 10, Keys({{F1(), F1(), F1()}, Type(u"\r")}), 3, 2,
       PROVIDER_EMPTY_INPUT, {Count(0), ModeShown(1), ModeShown(0), ModeShown(1), Count(0)}, 0,
       u""},
      {"mode 3: F1 after a character does nothing", 10, Keys({Type(u"a"), {F1()}, Type(u"\r")}),
       3, 1, PROVIDER_SUCCESS, Counts({0, 1, 0}), 0, u"a"},
      {"mode 3: F1 once the character is deleted switches", 10,
       Keys({Type(u"a\b"), {F1()}, Type(u"b\r")}), 3, 2, PROVIDER_SUCCESS,
       {Count(0), Count(1), Count(0), ModeShown(1), Count(1), Count(0)}, 0, u"b"},
      {"mode 1 alone: F1 ignored", 10, Keys({{F1()}, Type(u"\r")}), 1, 1, PROVIDER_EMPTY_INPUT,
       Counts({0, 0}), 0, u""},
      {"mode 2 alone: F1 ignored", 10, Keys({{F1()}, Type(u"\r")}), 2, 2, PROVIDER_EMPTY_INPUT,
       Counts({0, 0}), 0, u""},
      {"mode 0: untouched", 10, Keys({{F1()}, Type(u"\r")}), 0, 0, PROVIDER_EMPTY_INPUT,
       Counts({0, 0}), 0, u""},
      {"both bits among others: the whole value becomes 1", 10, Type(u"\r"), 0xFFFFFFFF, 1,
       PROVIDER_EMPTY_INPUT, Counts({0, 0}), 0, u""},
      {"bit 1 among others, bit 0 clear: untouched", 10, Keys({{F1()}, Type(u"\r")}), 0xFFFFFFFE,
       0xFFFFFFFE, PROVIDER_EMPTY_INPUT, Counts({0, 0}), 0, u""},
      {"colon, hyphen and e-acute rejected, semicolon accepted", 10, Type(u":-\u00e9;\r"), 1, 1,
       PROVIDER_SUCCESS, Counts({0, 1, 0}), 3, u";"},
      {"line feed and NUL are characters, and rejected", 10,
       Keys({Type(u"a\n"), {Char(0)}, Type(u"\r")}), 1, 1, PROVIDER_SUCCESS, Counts({0, 1, 0}), 2,
       u"a"},
      {"Escape, arrows, Delete and F2 rejected", 10,
       Keys({{Scan(SCAN_ESC), Scan(0x01), Scan(0x04), Scan(SCAN_DELETE), Scan(0x0C)},
             Type(u"\r")}),
       1, 1, PROVIDER_EMPTY_INPUT, Counts({0, 0}), 5, u""},
      {"F1 is known by its scan code alone", 10,
       Keys({{ScriptedKey{0, SCAN_F1, u'a'}}, Type(u"\r")}), 3, 2, PROVIDER_EMPTY_INPUT,
       {Count(0), ModeShown(1), Count(0)}, 0, u""},
      {"other keys are judged by their character alone", 10,
       {ScriptedKey{0, 0x01, u'a'}, ScriptedKey{0, SCAN_DELETE, u'b'},
        ScriptedKey{0, SCAN_ESC, u'\b'}, ScriptedKey{0, 0x02, u'\r'}},
       1, 1, PROVIDER_SUCCESS, Counts({0, 1, 2, 1, 0}), 0, u"a"},
      {"no key within 5 s", 5, {}, 3, 1, PROVIDER_TIMEOUT, Counts({0}), 0, u""},
      {"no key, mode 2 alone stays", 5, {}, 2, 2, PROVIDER_TIMEOUT, Counts({0}), 0, u""},
      {"a key before the time-out, then a long pause", 1, {Char(u'a', S / 10), Enter(60 * S)}, 1,
       1, PROVIDER_SUCCESS, Counts({0, 1, 0}), 0, u"a"},
      {"a rejected first key also ends the time-out", 1, {Char(u'-', S / 10), Enter(60 * S)}, 1,
       1, PROVIDER_EMPTY_INPUT, Counts({0, 0}), 1, u""},
      {"no time-out: keys after an hour", 0, {Char(u'Q', 3600 * S), Enter(3601 * S)}, 1, 1,
       PROVIDER_SUCCESS, Counts({0, 1, 0}), 0, u"Q"},
      {"no alert service: rejected keys are silent", 10, Type(u"\b-:a\r"), 1, 1, PROVIDER_SUCCESS,
       Counts({0, 1, 0}), 0, u"a", false},
  };
  // clang-format on
}

// Replays one case and checks, besides its expectations, what holds after every key: a key
// answers with at most one prompt update or one alert, never both, and the count moves by one.
void CheckCase(const EntryCase &Case, sim::SimFirmware &Fw, PASSWORD_PROVIDER_PROTOCOL *Record) {
  Fw.Script(Case.Script);
  // Drops what was logged while the record was set up, so the walk below sees this call's lines
  // alone.
  Fw.CallLog.clear();

  const support::ReadOutcome Outcome = Read(Record, Case.ModeIn);

  EXPECT_EQ(Outcome.Result, Case.Result);
  EXPECT_EQ(Outcome.Mode, Case.ModeOut);
  EXPECT_EQ(Fw.PromptUpdates, Case.Updates);
  // Compares the count and the kind together: the list must hold Case.Alerts entries, all of the
  // rejected-key kind.
  EXPECT_EQ(Fw.Alerts, std::vector<UINT32>(Case.Alerts, KEY_ALERT_REJECTED_KEY));
  // A key scripted after Enter would stay unread and fail here, which is why Enter has to come
  // last in a script.
  EXPECT_EQ(Fw.KeysRead.size(), Case.Script.size()) << "every scripted key is read";

  // An empty password covers both Enter on an empty buffer and a time-out; in neither may the
  // converter or the digest service be called.
  if (Case.Password.empty()) {
    EXPECT_TRUE(Fw.ConvertStringInputs.empty());
    EXPECT_TRUE(Fw.DigestInputs.empty());
    EXPECT_EQ(Outcome.Digest, support::NO_DIGEST);
  } else {
    // The digest is taken over a fixed 64-byte form, whatever the length typed. Comparing with
    // one-element lists also proves that each service was called exactly once.
    const std::array<UINT8, 64> Form = support::NarrowForm(Case.Password);
    EXPECT_EQ(Fw.ConvertStringInputs, (std::vector<std::array<UINT8, 64>>{Form}));
    EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{Form}));
    EXPECT_EQ(Outcome.Digest, support::DigestOf(Form));
  }

  const bool EndedByEnter = Case.Result != PROVIDER_TIMEOUT;
  // One reset comes at the start of the call and a second at Enter; a time-out ends without the
  // second.
  EXPECT_EQ(Fw.InputResets, EndedByEnter ? 2u : 1u);
  support::ExpectWaitsTidy(Fw);

  // After each key but Enter, the lines up to the next key.
  UINT32 LastCount = 0;
  size_t Answers = 0;
  size_t KeysSeen = 0;
  for (const std::string &Line : Fw.CallLog) {
    if (Line == "Key") {
      // Judges the previous key, since its answers are complete once the next key is logged. At
      // the first key the tally is still 0.
      EXPECT_LE(Answers, 1u) << "key " << KeysSeen;
      Answers = 0;
      KeysSeen++;
      continue;
    }
    const bool IsUpdate = Line.rfind("Update(", 0) == 0;
    // Skips the opening update, logged before any key, and what follows the last key, where
    // Enter's drop to 0 may be more than one step. With an empty script nothing is tallied.
    if (KeysSeen == 0 || KeysSeen == Case.Script.size() || !(IsUpdate || Line == "Alert(8)")) {
      continue;
    }
    Answers++;
    // An update of another kind, such as a mode change, still counts as an answer but leaves
    // LastCount as it was.
    unsigned Kind = 0, Value = 0;
    if (IsUpdate && std::sscanf(Line.c_str(), "Update(%u,%u)", &Kind, &Value) == 2 &&
        Kind == PROMPT_SHOW_COUNT) {
      // Subtracts the smaller from the larger because the values are unsigned: 1 - 2 would wrap to
      // 0xFFFFFFFF instead of giving a distance of 1.
      EXPECT_EQ(Value > LastCount ? Value - LastCount : LastCount - Value, 1u)
          << "key " << KeysSeen << ": count " << LastCount << " -> " << Value;
      EXPECT_LE(Value, 64u);
      LastCount = Value;
    }
  }
}

using PasswordEntryTest = TableTest;

TEST_P(PasswordEntryTest, KeyScripts) {
  for (const EntryCase &Case : EntryCases()) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    // Done before the record is armed, so the provider runs without the service from the start of
    // the case.
    if (!Case.AlertService) Fw.Remove(KEY_ALERT_PROTOCOL_GUID);
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(Case.Timeout);
    CheckCase(Case, Fw, Record);
  }
}

// Every UnicodeChar from 0 to 0xFFFF, each typed and followed by Backspace, 256 values to a
// ReadPassword call: an accepted value answers with the counts 1 and 0, a rejected one with
// two alerts. (0x08 and 0x0D are Backspace and Enter, tested above.)
TEST_P(PasswordEntryTest, EveryCharacterValueJudgedAgainstTheAcceptedSet) {
  // Time-out 0 means no time-out. The same armed record serves all 256 calls.
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(0);
  std::u16string Accepted;
  // The counters are 32 bits wide because a CHAR16 could not reach 0x10000 and the loop would not
  // end.
  for (UINT32 First = 0; First < 0x10000; First += 256) {
    std::vector<ScriptedKey> Script;
    for (UINT32 Value = First; Value < First + 256; Value++) {
      // A carriage return would end the call with the rest of the block unread. Both values fall
      // in the first block, which thus has 254 pairs and Enter, 509 keys, against 513 in the
      // others.
      if (Value == CHAR_BACKSPACE || Value == CHAR_CARRIAGE_RETURN) continue;
      // Stamped with the current simulated time, because keys older than the call's first reset
      // are discarded.
      Script.push_back(sim::Char(static_cast<CHAR16>(Value), Fw.Now));
      Script.push_back(sim::Backspace(Fw.Now));
    }
    Script.push_back(sim::Enter(Fw.Now));
    Fw.Script(Script);
    // Only this call's records are kept, so that the firmware's bookkeeping stays small.
    Fw.CallLog.clear();
    // Also keeps KeysRead[Index] in line with Answers[Index], which are paired up below.
    Fw.KeysRead.clear();
    Fw.Events.clear();

    // Each pair leaves the buffer empty, whether the Backspace deletes a character or is itself
    // rejected, so Enter finds no input.
    ASSERT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT) << "block " << First;
    ASSERT_EQ(Fw.KeysRead.size(), Script.size());

    std::vector<std::string> Answers;  // the first answer after each key
    // Set by a key and cleared by its first answer, so the opening update, logged before any key,
    // is not taken for one.
    bool Waiting = false;
    for (const std::string &Line : Fw.CallLog) {
      if (Line == "Key") {
        Waiting = true;
      } else if (Waiting && (Line.rfind("Update(", 0) == 0 || Line == "Alert(8)")) {
        Answers.push_back(Line);
        Waiting = false;
      }
    }
    // Enter is answered too, by its count 0, so there is one answer per key. A missing answer
    // would shift all later pairs, hence the ASSERT.
    ASSERT_EQ(Answers.size(), Script.size());
    // Steps over pairs of value and Backspace; the bound leaves out the unpaired Enter at the end.
    for (size_t Index = 0; Index + 1 < Script.size(); Index += 2) {
      const CHAR16 Typed = Fw.KeysRead[Index].UnicodeChar;
      if (Answers[Index] == "Update(2,1)") {
        EXPECT_EQ(Answers[Index + 1], "Update(2,0)") << std::hex << Typed;
        Accepted += Typed;
      } else {
        EXPECT_EQ(Answers[Index], "Alert(8)") << std::hex << Typed;
        // The rejected value left the buffer empty, so the Backspace after it is refused as well.
        EXPECT_EQ(Answers[Index + 1], "Alert(8)") << std::hex << Typed;
      }
    }
    support::ExpectWaitsTidy(Fw);
  }
  std::u16string Expected = ALL;
  // Accepted was gathered in ascending order, so the reference has to be sorted before the two can
  // be compared.
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Accepted, Expected);
}

// The caller's area is zeroed over DigestSize bytes and never past it. An area too small for
// the 16-byte digest, or none at all, is refused before the keyboard is touched.
struct DigestAreaCase {
  const char *Name;
  // False leaves out Begin; the result is then PROVIDER_NOT_READY whatever the area.
  bool ArmedFirst;
  bool NullArea;
  UINT32 DigestSize;
  UINT32 Result;
};

// clang-format off
const DigestAreaCase DigestAreaCases[] = {
    {"no room", true, false, 0, PROVIDER_UNSUPPORTED},
    {"one byte", true, false, 1, PROVIDER_UNSUPPORTED},
    {"one byte short", true, false, 15, PROVIDER_UNSUPPORTED},
    {"exactly the digest", true, false, 16, PROVIDER_SUCCESS},
    {"one byte more", true, false, 17, PROVIDER_SUCCESS},
    {"a large area", true, false, 48, PROVIDER_SUCCESS},
    {"no area, with a size", true, true, 16, PROVIDER_UNSUPPORTED},
    {"no area, no size", true, true, 0, PROVIDER_UNSUPPORTED},
    {"not armed, small area", false, false, 8, PROVIDER_NOT_READY},
    {"not armed, large area", false, false, 48, PROVIDER_NOT_READY},
    {"not armed, no area", false, true, 16, PROVIDER_NOT_READY},
};
// clang-format on

TEST_P(PasswordEntryTest, TheDigestAreaIsZeroedAndNeverOverrun) {
  for (const DigestAreaCase &Case : DigestAreaCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    PASSWORD_PROVIDER_PROTOCOL *Record = Case.ArmedFirst ? Armed(10) : Started();
    Fw.Script(sim::Type(u"a\r"));
    // The area sits inside a guard region that must keep its fill.
    std::array<UINT8, 64> Region;
    // The fill differs from 0, so a zeroed byte can be told from an untouched one. The region's 64
    // bytes exceed the largest DigestSize in the table, 48, leaving guard bytes behind the area.
    Region.fill(0xA5);
    // A call that went ahead would turn 3 into 1, so a 3 afterwards shows that a refused call left
    // the mode alone.
    UINT32 Mode = 3;

    const UINT32 Result = support::CallReadPassword(
        Record, &Mode, Case.NullArea ? nullptr : Region.data(), Case.DigestSize);

    EXPECT_EQ(Result, Case.Result);
    const bool Proceeded = Result == PROVIDER_SUCCESS;
    // Refused calls zero the area too, armed or not: size 15 gives 15 zero bytes and then the
    // fill. With a null area the whole region must keep its fill.
    const UINT32 Zeroed = Case.NullArea ? 0 : Case.DigestSize;
    const std::array<UINT8, 16> Digest = support::DigestOf(support::NarrowForm(u"a"));
    for (UINT32 Index = 0; Index < Region.size(); Index++) {
      // For a successful size of 17, bytes 0 to 15 hold the digest, byte 16 is 0 and bytes 17 to
      // 63 are still 0xA5.
      const UINT8 Expected = Index >= Zeroed ? 0xA5 : (Proceeded && Index < 16 ? Digest[Index] : 0);
      EXPECT_EQ(Region[Index], Expected) << "byte " << Index;
    }
    if (!Proceeded) {
      EXPECT_EQ(Fw.InputResets, 0u) << "the keyboard is not touched";
      EXPECT_EQ(Fw.ReadKeyStrokeCalls, 0u);
      EXPECT_TRUE(Fw.Events.empty());
      EXPECT_TRUE(Fw.PromptUpdates.empty());
      EXPECT_EQ(Mode, 3u);
    }
  }
}

// Keys typed before ReadPassword are discarded by its first reset.
TEST_P(PasswordEntryTest, TypedAheadKeysAreDiscarded) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(sim::Type(u"old\r", 1 * sim::SECOND));
  Fw.Script({sim::Char(u'b', 6 * sim::SECOND), sim::Enter(7 * sim::SECOND)});
  // Moves the clock past the old keys, typed from 1 s on, but short of the new ones at 6 s and 7
  // s. The old Enter would otherwise end the call.
  Fw.Now = 5 * sim::SECOND;
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Fw.InputResetTimes.front(), 5 * sim::SECOND);
  ASSERT_EQ(Fw.KeysRead.size(), 2u);
  EXPECT_EQ(Fw.KeysRead[0].UnicodeChar, u'b');
  EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{support::NarrowForm(u"b")}));
}

// At Enter: the digest first, then the console reset, then the count 0; nothing after.
TEST_P(PasswordEntryTest, EnterComputesTheDigestThenResetsThenUpdates) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(sim::Type(u"ok\r"));
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  // Seven lines reach back to Enter's own Key line, so an extra call between the steps or after
  // the last update would shift the list and fail.
  const std::vector<std::string> Tail(Fw.CallLog.end() - 7, Fw.CallLog.end());
  EXPECT_EQ(Tail, (std::vector<std::string>{"Key", "EnableCursor(FALSE)", "CloseEvent",
                                            "ConvertString(64)", "Digest(64)", "Reset(FALSE)",
                                            "Update(2,0)"}));
}

// TEST_P bodies run only for an instantiated suite; without this line none of the tests above
// would execute.
INSTANTIATE_ON_BOTH_BUILDS(PasswordEntryTest);

}  // namespace

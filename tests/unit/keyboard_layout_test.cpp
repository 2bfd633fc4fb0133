// The special keyboard layout: its detection from the layout store at start-up, the start
// steps and the "KO" indicator at every entry, the per-key rule, and the digest of the
// stored bytes.
#include <map>

#include "tests/unit/test_support.h"

namespace {

using support::Count;
using support::Read;

// The store bytes that select the Korean layout: high byte at 0x70, low byte at 0x71.
const std::map<UINT32, UINT8> KOREAN = {{0x70, 0x04}, {0x71, 0x12}};

struct DetectionCase {
  const char *Name;
  std::map<UINT32, UINT8> Bytes;
  std::map<UINT32, EFI_STATUS> Failures;
  bool StorePresent;
  EFI_STATUS StoreLookup;  // what LocateProtocol answers for the store, when present
  bool Special;
  std::vector<UINT32> Reads;  // offsets, in order
};

// clang-format off
const DetectionCase DetectionCases[] = {
    {"Korean identifier 0x0412", KOREAN, {}, true, EFI_SUCCESS, true, {0x71, 0x70}},
    {"the same bytes at swapped offsets", {{0x70, 0x12}, {0x71, 0x04}}, {}, true, EFI_SUCCESS,
     false, {0x71, 0x70}},
    {"the low byte cannot be read", KOREAN, {{0x71, EFI_DEVICE_ERROR}}, true, EFI_SUCCESS, false,
     {0x71}},
    {"the high byte cannot be read", KOREAN, {{0x70, EFI_DEVICE_ERROR}}, true, EFI_SUCCESS, false,
     {0x71, 0x70}},
    {"no store", KOREAN, {}, false, EFI_SUCCESS, false, {}},
    {"the store lookup fails otherwise", KOREAN, {}, true, EFI_ACCESS_DENIED, false, {}},
    {"an unknown identifier 0x0409", {{0x70, 0x04}, {0x71, 0x09}}, {}, true, EFI_SUCCESS, false,
     {0x71, 0x70}},
    {"identifier 0x0512", {{0x70, 0x05}, {0x71, 0x12}}, {}, true, EFI_SUCCESS, false,
     {0x71, 0x70}},
    {"identifier 0", {{0x70, 0x00}, {0x71, 0x00}}, {}, true, EFI_SUCCESS, false, {0x71, 0x70}},
};
// clang-format on

using KeyboardLayoutTest = TableTest;

TEST_P(KeyboardLayoutTest, DetectionFromTheLayoutStore) {
  for (const DetectionCase &Case : DetectionCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Fw.StoreBytes = Case.Bytes;
    Fw.StoreFailures = Case.Failures;
    if (!Case.StorePresent) Fw.Remove(LAYOUT_STORE_PROTOCOL_GUID);
    if (EFI_ERROR(Case.StoreLookup)) Fw.FailLocate(LAYOUT_STORE_PROTOCOL_GUID, Case.StoreLookup);

    // Start-up succeeds whatever the detection settles on.
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);

    std::vector<UINT32> Offsets;
    for (const sim::StoreRead &Done : Fw.StoreReads) {
      EXPECT_EQ(Done.Selector, 0x57u);
      Offsets.push_back(Done.Offset);
    }
    EXPECT_EQ(Offsets, Case.Reads);

    // The layout in force shows at the next entry: its selection and the indicator.
    Fw.Script(sim::Type(u"\r"));
    EXPECT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT);
    EXPECT_EQ(Fw.SelectLayoutCalls.size(), Case.Special ? 1u : 0u);
    EXPECT_EQ(Fw.Outputs.size(), Case.Special ? 1u : 0u);
  }
}

// A store that hands out the Korean bytes even from a read that it reports as failed: the
// status decides, not whatever byte the read left behind.
struct ReportingStore {
  LAYOUT_STORE_PROTOCOL Protocol{&ReadByte};
  static inline UINT32 FailingOffset = 0;
  static EFI_STATUS EFIAPI ReadByte(LAYOUT_STORE_PROTOCOL * /*This*/, UINT32 /*Selector*/,
                                    UINT32 Offset, UINT8 *Value) {
    *Value = Offset == 0x70 ? 0x04 : 0x12;
    return Offset == FailingOffset ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
};

TEST_P(KeyboardLayoutTest, AReadReportedAsFailedSettlesOnTheNormalLayout) {
  for (const UINT32 Failing : {0u, 0x71u, 0x70u}) {
    SCOPED_TRACE(Failing);
    Fresh();
    ReportingStore Store;
    ReportingStore::FailingOffset = Failing;
    Fw.Publish(LAYOUT_STORE_PROTOCOL_GUID, &Store.Protocol);
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
    Fw.Script(sim::Type(u"\r"));
    EXPECT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT);
    EXPECT_EQ(Fw.SelectLayoutCalls.size(), Failing == 0 ? 1u : 0u);
  }
}

// The start steps in their order: the layout selected, the indicator drawn at column 77 of
// row 24 in light grey on blue, then the cursor and the attribute put back, in that order.
TEST_P(KeyboardLayoutTest, StartStepsAndIndicatorAtEveryEntry) {
  Fw.StoreBytes = KOREAN;
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  for (int Entry = 1; Entry <= 2; Entry++) {
    SCOPED_TRACE(Entry);
    Fw.OutputMode.CursorColumn = 10;
    Fw.OutputMode.CursorRow = 5;
    Fw.OutputMode.Attribute = EFI_WHITE;
    Fw.CallLog.clear();
    Fw.Script(sim::Type(u"\r", Fw.Now));

    EXPECT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT);

    const std::vector<std::string> Head(Fw.CallLog.begin(), Fw.CallLog.begin() + 9);
    EXPECT_EQ(Head, (std::vector<std::string>{
                        "Reset(FALSE)", "SelectLayout(0x412)", "SetCursorPosition(77,24)",
                        "SetAttribute(0x17)", "OutputString(KO)", "SetCursorPosition(10,5)",
                        "SetAttribute(0xF)", "Update(2,0)", "CreateEvent(0x80000000,0)"}));
    ASSERT_EQ(Fw.SelectLayoutCalls.size(), static_cast<size_t>(Entry));
    const sim::SelectLayoutCall &Select = Fw.SelectLayoutCalls.back();
    EXPECT_EQ(Select.LanguageId, 0x0412u);
    EXPECT_EQ(Select.One, 1u);
    EXPECT_EQ(Select.Reserved1, 0u);
    EXPECT_EQ(Select.Reserved2, 0u);
    ASSERT_EQ(Fw.Outputs.size(), static_cast<size_t>(Entry)) << "drawn once per entry";
    const sim::TextOutput &Drawn = Fw.Outputs.back();
    EXPECT_EQ(Drawn.Text, u"KO");
    EXPECT_EQ(Drawn.Column, 77);
    EXPECT_EQ(Drawn.Row, 24);
    EXPECT_EQ(Drawn.Attribute, 0x17);
    EXPECT_EQ(Fw.OutputMode.CursorColumn, 10);
    EXPECT_EQ(Fw.OutputMode.CursorRow, 5);
    EXPECT_EQ(Fw.OutputMode.Attribute, EFI_WHITE);
  }
}

struct KeyRuleCase {
  const char *Name;
  sim::ScriptedKey Key;
  UINT8 In;   // the byte ConvertKey receives
  UINT8 Out;  // what the layout service converts it to
  bool Accepted;
};

// clang-format off
const KeyRuleCase KeyRuleCases[] = {
    {"converted to 0x1F", sim::Char(u'a'), 0x61, 0x1F, false},
    {"converted to 0x20", sim::Char(u'a'), 0x61, 0x20, true},
    {"converted to 0x7F", sim::Char(u'a'), 0x61, 0x7F, true},
    {"converted to 0x80", sim::Char(u'a'), 0x61, 0x80, false},
    {"converted to 0xFF", sim::Char(u'a'), 0x61, 0xFF, false},
    {"converted to 0", sim::Char(u'a'), 0x61, 0x00, false},
    {"a colon converted to 0x3A", sim::Char(u':'), 0x3A, 0x3A, true},
    {"a character above 0xFF passes its low byte", sim::Char(0x0141), 0x41, 0x62, true},
    {"a Hangul syllable passes its low byte 0", sim::Char(0xAC00), 0x00, 0x41, true},
    {"e-acute converted to e", sim::Char(0x00E9), 0xE9, 0x65, true},
    {"Escape goes through the conversion as 0", sim::Scan(SCAN_ESC), 0x00, 0x00, false},
};
// clang-format on

TEST_P(KeyboardLayoutTest, SpecialLayoutKeyRule) {
  for (const KeyRuleCase &Case : KeyRuleCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Fw.StoreBytes = KOREAN;
    Fw.KeyTable[Case.In] = Case.Out;
    // A string conversion that changed bytes would show, had it been used.
    Fw.StringTable = support::ScrambledTable();
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
    Fw.Script({Case.Key, sim::Enter()});

    const support::ReadOutcome Outcome = Read(Record);

    EXPECT_EQ(Fw.ConvertKeyInputs, std::vector<UINT8>{Case.In});
    EXPECT_EQ(Fw.ConvertKeyLengths, std::vector<UINTN>{1});
    EXPECT_TRUE(Fw.ConvertStringInputs.empty());
    if (Case.Accepted) {
      EXPECT_EQ(Outcome.Result, PROVIDER_SUCCESS);
      EXPECT_EQ(Fw.PromptUpdates, (std::vector<sim::PromptUpdate>{Count(0), Count(1), Count(0)}));
      EXPECT_TRUE(Fw.Alerts.empty());
      std::array<UINT8, 64> Stored{};
      Stored[0] = Case.Out;
      EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{Stored}));
      EXPECT_EQ(Outcome.Digest, support::DigestOf(Stored));
    } else {
      EXPECT_EQ(Outcome.Result, PROVIDER_EMPTY_INPUT);
      EXPECT_EQ(Fw.PromptUpdates, (std::vector<sim::PromptUpdate>{Count(0), Count(0)}));
      EXPECT_EQ(Fw.Alerts, std::vector<UINT32>{KEY_ALERT_REJECTED_KEY});
      EXPECT_TRUE(Fw.DigestInputs.empty());
    }
  }
}

// F1, Backspace and Enter keep their meaning and never reach the conversion.
TEST_P(KeyboardLayoutTest, EditingKeysAreNotConverted) {
  Fw.StoreBytes = KOREAN;
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(support::Keys({{sim::F1()}, sim::Type(u"ab\b\r")}));
  const support::ReadOutcome Outcome = Read(Record, 3);
  EXPECT_EQ(Outcome.Result, PROVIDER_SUCCESS);
  EXPECT_EQ(Outcome.Mode, 2u);
  EXPECT_EQ(Fw.ConvertKeyInputs, (std::vector<UINT8>{0x61, 0x62}));
  EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{support::NarrowForm(u"a")}));
}

TEST_P(KeyboardLayoutTest, AFullBufferStillConvertsThenRejects) {
  Fw.StoreBytes = KOREAN;
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  const std::u16string Full(64, u'q');
  Fw.Script(sim::Type(Full + u"w\r"));
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  ASSERT_EQ(Fw.ConvertKeyInputs.size(), 65u);
  EXPECT_EQ(Fw.ConvertKeyInputs.back(), 'w');
  EXPECT_EQ(Fw.Alerts, std::vector<UINT32>{KEY_ALERT_REJECTED_KEY});
  EXPECT_EQ(Fw.PromptUpdates.size(), 66u);
  EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{support::NarrowForm(Full)}));
}

// A layout service that never writes its output byte: the driver sets the byte to 0 before
// the call, which the rule rejects, so no stale byte can be taken for a converted key.
TEST_P(KeyboardLayoutTest, AConversionThatWritesNothingRejects) {
  Fw.StoreBytes = KOREAN;
  Fw.ConvertKeyWrites = false;
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(sim::Type(u"abc\r"));
  EXPECT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT);
  EXPECT_EQ(Fw.ConvertKeyOutputsFound, (std::vector<UINT8>{0, 0, 0}));
  EXPECT_EQ(Fw.Alerts.size(), 3u);
  EXPECT_TRUE(Fw.DigestInputs.empty());
}

// Under the special layout the digest gets the bytes as they were converted and stored, with
// no string conversion.
TEST_P(KeyboardLayoutTest, TheDigestTakesTheStoredBytes) {
  Fw.StoreBytes = KOREAN;
  for (UINTN Letter = 0; Letter < 26; Letter++) {
    Fw.KeyTable['a' + Letter] = static_cast<UINT8>('A' + Letter);
    Fw.KeyTable['A' + Letter] = static_cast<UINT8>('a' + Letter);
  }
  Fw.StringTable = support::ScrambledTable();
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(sim::Type(u"Hello World;\r"));
  const support::ReadOutcome Outcome = Read(Record);
  ASSERT_EQ(Outcome.Result, PROVIDER_SUCCESS);
  EXPECT_TRUE(Fw.ConvertStringInputs.empty());
  const std::array<UINT8, 64> Stored = support::NarrowForm(u"hELLO wORLD;");
  EXPECT_EQ(Fw.DigestInputs, (std::vector<std::array<UINT8, 64>>{Stored}));
  EXPECT_EQ(Outcome.Digest, support::DigestOf(Stored));
}

INSTANTIATE_ON_BOTH_BUILDS(KeyboardLayoutTest);

}  // namespace

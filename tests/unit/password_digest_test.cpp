// The password digest under the normal layout: the 64-byte narrow form goes through the
// layout service's string conversion, the converted form through the digest service, and
// the first 16 bytes of the result reach the caller.
#include "tests/unit/test_support.h"

namespace {

using support::NarrowForm;
using support::Read;
using support::Through;

using PasswordDigestTest = TableTest;

TEST_P(PasswordDigestTest, ConvertStringGetsTheNarrowFormAndTheDigestItsOutput) {
  const std::array<UINT8, 256> Table = support::ScrambledTable();
  const std::u16string Password = u"Secret 42;";
  for (const std::u16string &Typed : {Password, support::AcceptedCharacters()}) {
    SCOPED_TRACE(std::string(Typed.begin(), Typed.end()));
    Fresh();
    Fw.StringTable = Table;
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
    Fw.Script(sim::Type(Typed + u"\r"));

    const support::ReadOutcome Outcome = Read(Record);

    ASSERT_EQ(Outcome.Result, PROVIDER_SUCCESS);
    // The narrow form: one byte per character, zero bytes up to 64.
    const std::array<UINT8, 64> Narrow = NarrowForm(Typed);
    ASSERT_EQ(Fw.ConvertStringInputs.size(), 1u);
    EXPECT_EQ(Fw.ConvertStringInputs[0], Narrow);
    EXPECT_EQ(Fw.ConvertStringLengths, std::vector<UINTN>{64});
    // The trailing zero bytes are converted too, so they reach the digest as Table[0].
    const std::array<UINT8, 64> Converted = Through(Table, Narrow);
    ASSERT_EQ(Fw.DigestInputs.size(), 1u);
    EXPECT_EQ(Fw.DigestInputs[0], Converted);
    EXPECT_EQ(Fw.DigestLengths, std::vector<UINTN>{64});
    EXPECT_EQ(Outcome.Digest, support::DigestOf(Converted));
  }
}

TEST_P(PasswordDigestTest, AFullBufferFillsTheWholeForm) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  const std::u16string All = support::AcceptedCharacters();
  Fw.Script(sim::Type(All + u"\r"));
  ASSERT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  ASSERT_EQ(Fw.DigestInputs.size(), 1u);
  for (size_t Index = 0; Index < 64; Index++) {
    EXPECT_EQ(Fw.DigestInputs[0][Index], static_cast<UINT8>(All[Index])) << Index;
    EXPECT_NE(Fw.DigestInputs[0][Index], 0) << Index;
  }
}

// How much of its 32-byte area the digest service fills does not matter beyond the first 16
// bytes; what it leaves unwritten is zero, since the area is zeroed before the call.
TEST_P(PasswordDigestTest, OnlyTheFirstSixteenBytesOfTheServiceAreaCount) {
  const std::array<UINT8, 16> Full = support::DigestOf(NarrowForm(u"abc"));
  struct {
    UINTN Written;
    std::array<UINT8, 16> Expected;
  } Cases[] = {{32, Full}, {16, Full}, {0, support::NO_DIGEST}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Written);
    Fresh();
    Fw.DigestBytesWritten = Case.Written;
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
    Fw.Script(sim::Type(u"abc\r"));
    // A 32-byte area shows that only 16 bytes of the service's 32 are handed on.
    std::array<UINT8, 32> Area;
    Area.fill(0xCC);
    UINT32 Mode = 1;
    ASSERT_EQ(support::CallReadPassword(Record, &Mode, Area.data(), Area.size()), PROVIDER_SUCCESS);
    for (size_t Index = 0; Index < Area.size(); Index++) {
      EXPECT_EQ(Area[Index], Index < 16 ? Case.Expected[Index] : 0) << "byte " << Index;
    }
  }
}

// Each entry is digested on its own: nothing of an earlier, longer password is left in the
// form of a later one.
TEST_P(PasswordDigestTest, ALaterShorterPasswordGetsAFreshForm) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  Fw.Script(sim::Type(u"a much longer password\r"));
  ASSERT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  Fw.Script(sim::Type(u"ab\r", Fw.Now));
  const support::ReadOutcome Second = Read(Record);
  ASSERT_EQ(Second.Result, PROVIDER_SUCCESS);
  ASSERT_EQ(Fw.DigestInputs.size(), 2u);
  EXPECT_EQ(Fw.DigestInputs[1], NarrowForm(u"ab"));
  EXPECT_EQ(Second.Digest, support::DigestOf(NarrowForm(u"ab")));
}

INSTANTIATE_ON_BOTH_BUILDS(PasswordDigestTest);

}  // namespace

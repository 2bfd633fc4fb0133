// The login's verifier record and the choice between its two stored copies: a whole record
// is told from one cut short, and every power cut of the three-step write, with the variable
// being written left whole, missing, or cut short, leaves the old verifier or the new one in
// force, never none and never one that matches nothing.
#include "login/verifier_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

VERIFIER_RECORD RecordFor(UINT8 Fill, UINT32 Generation) {
  UINT8 Verifier[PROVIDER_DIGEST_SIZE];
  std::memset(Verifier, Fill, sizeof Verifier);
  return MakeVerifierRecord(Verifier, Generation);
}

STORED_COPY Absent() {
  return STORED_COPY{StoredCopyAbsent, 0, {}};
}

STORED_COPY Holding(const void *Data, UINTN Size) {
  STORED_COPY Copy = {StoredCopyPresent, Size, {}};
  std::memcpy(Copy.Data, Data, Size < sizeof Copy.Data ? Size : sizeof Copy.Data);
  return Copy;
}

STORED_COPY Holding(const VERIFIER_RECORD &Record) {
  return Holding(&Record, sizeof Record);
}

STORED_COPY CutShort(const VERIFIER_RECORD &Record, UINTN Size) {
  return Holding(&Record, Size);
}

STORED_COPY Unreadable() {
  return STORED_COPY{StoredCopyUnreadable, 0, {}};
}

TEST(VerifierRecordTest, WholeRecordsAndTheFirstFormDecodeAndNothingElseDoes) {
  const VERIFIER_RECORD Record = RecordFor(0x5A, 7);
  VERIFIER_RECORD Out;
  ASSERT_TRUE(DecodeVerifierRecord(reinterpret_cast<const UINT8 *>(&Record), sizeof Record, &Out));
  EXPECT_EQ(0, std::memcmp(&Out, &Record, sizeof Record));

  const UINT8 FirstForm[VERIFIER_FIRST_FORM_SIZE] = {1, 2, 3};
  ASSERT_TRUE(DecodeVerifierRecord(FirstForm, sizeof FirstForm, &Out));
  EXPECT_EQ(Out.Generation, 0U);
  EXPECT_EQ(0, std::memcmp(Out.Verifier, FirstForm, sizeof FirstForm));

  // Every byte changed in turn, and every shorter length but the first form's, is refused.
  for (UINTN Index = 0; Index < sizeof Record; Index++) {
    VERIFIER_RECORD Changed = Record;
    reinterpret_cast<UINT8 *>(&Changed)[Index] ^= 0x01;
    EXPECT_FALSE(DecodeVerifierRecord(reinterpret_cast<const UINT8 *>(&Changed), sizeof Changed,
                                      &Out))
        << "byte " << Index << " changed";
  }
  for (UINTN Size = 0; Size < sizeof Record; Size++) {
    if (Size != VERIFIER_FIRST_FORM_SIZE) {
      EXPECT_FALSE(DecodeVerifierRecord(reinterpret_cast<const UINT8 *>(&Record), Size, &Out))
          << Size << " bytes";
    }
  }
}

TEST(VerifierRecordTest, DecisionByWhatTheTwoCopiesHold) {
  const VERIFIER_RECORD Old = RecordFor(0x11, 1);
  const VERIFIER_RECORD New = RecordFor(0x22, 2);
  const struct {
    const char *Name;
    STORED_COPY Primary;
    STORED_COPY Pending;
    VERIFIER_CHOICE Choice;
    UINT32 Generation;
    BOOLEAN DeletePending;
  } Cases[] = {
      {"nothing stored", Absent(), Absent(), VerifierNone, 0, FALSE},
      {"primary alone", Holding(Old), Absent(), VerifierPrimary, 1, FALSE},
      {"primary and a pending copy", Holding(Old), Holding(New), VerifierPrimary, 1, TRUE},
      {"primary and a pending copy cut short", Holding(Old), CutShort(New, 9), VerifierPrimary, 1,
       TRUE},
      {"primary cut short, pending whole", CutShort(New, 20), Holding(New), VerifierPending, 2,
       TRUE},
      {"primary missing, pending whole", Absent(), Holding(New), VerifierPending, 2, TRUE},
      {"pending cut short at enrolment", Absent(), CutShort(New, 3), VerifierNone, 0, TRUE},
      {"primary cut short alone", CutShort(Old, 20), Absent(), VerifierUnreadable, 0, FALSE},
      {"primary cut short, pending too", CutShort(Old, 20), CutShort(New, 3), VerifierUnreadable,
       0, FALSE},
      {"primary unreadable", Unreadable(), Holding(New), VerifierUnreadable, 0, FALSE},
      {"primary missing, pending unreadable", Absent(), Unreadable(), VerifierUnreadable, 0, FALSE},
      {"primary whole, pending unreadable", Holding(Old), Unreadable(), VerifierPrimary, 1, FALSE},
  };
  for (const auto &Case : Cases) {
    const VERIFIER_DECISION Decision = DecideVerifier(Case.Primary, Case.Pending);
    EXPECT_EQ(Decision.Choice, Case.Choice) << Case.Name;
    EXPECT_EQ(Decision.Record.Generation, Case.Generation) << Case.Name;
    EXPECT_EQ(Decision.DeletePending, Case.DeletePending) << Case.Name;
  }
}

// The three steps of a write (pending written, primary written, pending deleted), cut before
// each step, after each, and in the middle of each with the variable in any state a store
// may leave it in: the old value, none, or a piece of the new.
TEST(VerifierRecordTest, EveryCutOfTheOrderedWriteLeavesTheOldVerifierOrTheNew) {
  const VERIFIER_RECORD New = RecordFor(0x22, 2);
  for (const BOOLEAN Enrolled : {FALSE, TRUE}) {
    const VERIFIER_RECORD Old = RecordFor(0x11, 1);
    const STORED_COPY Before = Enrolled ? Holding(Old) : Absent();
    std::vector<std::pair<STORED_COPY, STORED_COPY>> Cuts;  // primary, pending
    const std::vector<STORED_COPY> PendingMidWrite = {Absent(), CutShort(New, 1),
                                                      CutShort(New, 27), Holding(New)};
    for (const STORED_COPY &Pending : PendingMidWrite) {
      Cuts.emplace_back(Before, Pending);  // cut in or after step 1
    }
    const std::vector<STORED_COPY> PrimaryMidWrite = {Before, Absent(), CutShort(New, 1),
                                                      CutShort(New, 27), Holding(New)};
    for (const STORED_COPY &Primary : PrimaryMidWrite) {
      Cuts.emplace_back(Primary, Holding(New));  // cut in or after step 2
    }
    Cuts.emplace_back(Holding(New), Absent());  // after step 3
    for (UINTN Index = 0; Index < Cuts.size(); Index++) {
      const VERIFIER_DECISION Decision = DecideVerifier(Cuts[Index].first, Cuts[Index].second);
      const BOOLEAN IsNew = Decision.Choice != VerifierNone && Decision.Choice != VerifierUnreadable &&
                            std::memcmp(&Decision.Record, &New, sizeof New) == 0;
      const BOOLEAN IsOld = Enrolled ? (Decision.Choice == VerifierPrimary &&
                                        std::memcmp(&Decision.Record, &Old, sizeof Old) == 0)
                                     : Decision.Choice == VerifierNone;
      EXPECT_TRUE(IsNew || IsOld) << (Enrolled ? "change" : "enrolment") << ", cut " << Index
                                  << ": choice " << Decision.Choice;
    }
  }
}

}  // namespace

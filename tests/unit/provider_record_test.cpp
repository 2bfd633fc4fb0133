// The record's small operations: their result codes, arming and disarming, the status and
// result block they hand out, and the login type variable that Begin writes.
#include "tests/unit/test_support.h"

namespace {

using support::Read;

// The provider is armed exactly when GetStatus returns 1; it writes the status value either way.
bool IsArmed(PASSWORD_PROVIDER_PROTOCOL *Record) {
  UINT32 Status = 0xDEADBEEF;
  UINT8 Block[16];
  const UINT32 Result = Record->GetStatus(Record, &Status, Block);
  EXPECT_EQ(Status, PROVIDER_STATUS_VALUE);
  EXPECT_TRUE(Result == PROVIDER_SUCCESS || Result == PROVIDER_ARMED) << Result;
  return Result == PROVIDER_ARMED;
}

using ProviderRecordTest = TableTest;

TEST_P(ProviderRecordTest, GetStatusBeforeBeginLeavesTheBlockAlone) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Started();
  UINT32 Status = 0xDEADBEEF;
  UINT8 Block[16];
  std::memset(Block, 0x5A, sizeof Block);
  EXPECT_EQ(Record->GetStatus(Record, &Status, Block), PROVIDER_SUCCESS);
  EXPECT_EQ(Status, 2u);
  for (UINT8 Byte : Block) EXPECT_EQ(Byte, 0x5A);
}

TEST_P(ProviderRecordTest, BeginAndGetStatusHandOutSixteenZeroBytes) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Started();
  // The areas are larger than 16 bytes, to show that nothing past the block is written.
  UINT8 Block[32];
  std::memset(Block, 0x5A, sizeof Block);
  EXPECT_EQ(Record->Begin(Record, 30, 0xA3, 0xA4, Block), PROVIDER_SUCCESS);
  for (size_t Index = 0; Index < 32; Index++) EXPECT_EQ(Block[Index], Index < 16 ? 0 : 0x5A);

  UINT32 Status = 0xDEADBEEF;
  std::memset(Block, 0x5A, sizeof Block);
  EXPECT_EQ(Record->GetStatus(Record, &Status, Block), PROVIDER_ARMED);
  EXPECT_EQ(Status, 2u);
  for (size_t Index = 0; Index < 32; Index++) EXPECT_EQ(Block[Index], Index < 16 ? 0 : 0x5A);
}

struct SimpleOperationCase {
  const char *Name;
  PROVIDER_SIMPLE_OPERATION PASSWORD_PROVIDER_PROTOCOL::*Slot;
  UINT32 Result;
  bool Disarms;
};

const SimpleOperationCase SimpleOperations[] = {
    {"Initialize", &PASSWORD_PROVIDER_PROTOCOL::Initialize, PROVIDER_SUCCESS, true},
    {"Terminate", &PASSWORD_PROVIDER_PROTOCOL::Terminate, PROVIDER_SUCCESS, true},
    {"End", &PASSWORD_PROVIDER_PROTOCOL::End, PROVIDER_UNSUPPORTED, true},
    {"Reserved1", &PASSWORD_PROVIDER_PROTOCOL::Reserved1, PROVIDER_UNSUPPORTED, false},
    {"Reserved2", &PASSWORD_PROVIDER_PROTOCOL::Reserved2, PROVIDER_UNSUPPORTED, false},
    {"Reserved3", &PASSWORD_PROVIDER_PROTOCOL::Reserved3, PROVIDER_UNSUPPORTED, false},
};

TEST_P(ProviderRecordTest, SimpleOperationsReturnTheirCodesAndDisarmOrNot) {
  for (const SimpleOperationCase &Case : SimpleOperations) {
    for (const bool ArmedBefore : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (ArmedBefore ? " when armed" : " when not armed"));
      Fresh();
      PASSWORD_PROVIDER_PROTOCOL *Record = ArmedBefore ? Armed(1) : Started();
      const size_t VariableWrites = Fw.SetVariableCalls.size();

      EXPECT_EQ((Record->*Case.Slot)(Record), Case.Result);

      const bool ArmedAfter = ArmedBefore && !Case.Disarms;
      EXPECT_EQ(IsArmed(Record), ArmedAfter);
      EXPECT_EQ(Fw.SetVariableCalls.size(), VariableWrites) << "only Begin writes the variable";
      // ReadPassword agrees: a disarmed provider reads no key; an armed one times out.
      const support::ReadOutcome Outcome = Read(Record);
      EXPECT_EQ(Outcome.Result, ArmedAfter ? PROVIDER_TIMEOUT : PROVIDER_NOT_READY);
      if (!ArmedAfter) {
        EXPECT_EQ(Fw.ReadKeyStrokeCalls, 0u);
      }
    }
  }
}

TEST_P(ProviderRecordTest, BeginWritesTheLoginTypeVariable) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  ASSERT_EQ(Fw.SetVariableCalls.size(), 1u);
  const sim::Variable &Written = Fw.SetVariableCalls[0];
  EXPECT_EQ(Written.Name, HalvexLoginTypeVar);
  EXPECT_TRUE(sim::SameGuid(Written.Vendor, LOGIN_TYPE_VENDOR_GUID));
  EXPECT_EQ(Written.Attributes, 6u) << "boot-service and runtime access, volatile";
  EXPECT_EQ(Written.Data, (std::vector<UINT8>{0x01, 0x00}));
  EXPECT_TRUE(IsArmed(Record));
}

// The second Begin replaces the first time-out (1 s: three ticks, not ninety) and writes the
// variable again with the same value.
TEST_P(ProviderRecordTest, TwoBeginsTheSecondTimeoutRules) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(30);
  UINT8 Block[16];
  EXPECT_EQ(Record->Begin(Record, 1, 0, 0, Block), PROVIDER_SUCCESS);
  ASSERT_EQ(Fw.SetVariableCalls.size(), 2u);
  for (const sim::Variable &Written : Fw.SetVariableCalls) {
    EXPECT_EQ(Written.Name, HalvexLoginTypeVar);
    EXPECT_EQ(Written.Data, (std::vector<UINT8>{0x01, 0x00}));
  }
  EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
  EXPECT_EQ(Fw.Ticks, 3u);
}

TEST_P(ProviderRecordTest, BeginSucceedsWhenTheVariableCannotBeWritten) {
  for (const EFI_STATUS Failure : {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED}) {
    SCOPED_TRACE(Failure);
    Fresh();
    Fw.SetVariableStatus = Failure;
    PASSWORD_PROVIDER_PROTOCOL *Record = Started();
    UINT8 Block[16];
    EXPECT_EQ(Record->Begin(Record, 1, 0, 0, Block), PROVIDER_SUCCESS);
    EXPECT_EQ(Fw.SetVariableCalls.size(), 1u);
    EXPECT_TRUE(Fw.Variables.empty());
    EXPECT_TRUE(IsArmed(Record));
    // The time-out was stored all the same.
    EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
    EXPECT_EQ(Fw.Ticks, 3u);
  }
}

// Armed stays set across any number of ReadPassword calls, whatever they end with.
TEST_P(ProviderRecordTest, ReadPasswordNeverDisarms) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(1);
  EXPECT_EQ(Read(Record).Result, PROVIDER_TIMEOUT);
  EXPECT_TRUE(IsArmed(Record));
  Fw.Script(sim::Type(u"a\r", Fw.Now));
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
  EXPECT_TRUE(IsArmed(Record));
  Fw.Script(sim::Type(u"\r", Fw.Now));
  EXPECT_EQ(Read(Record).Result, PROVIDER_EMPTY_INPUT);
  EXPECT_TRUE(IsArmed(Record));
}

TEST_P(ProviderRecordTest, EndThenReadPasswordIsNotReady) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(30);
  EXPECT_EQ(Record->End(Record), PROVIDER_UNSUPPORTED);
  Fw.Script(sim::Type(u"a\r"));
  EXPECT_EQ(Read(Record).Result, PROVIDER_NOT_READY);
  EXPECT_TRUE(Fw.KeysRead.empty());
  // Begin arms it again.
  UINT8 Block[16];
  EXPECT_EQ(Record->Begin(Record, 30, 0, 0, Block), PROVIDER_SUCCESS);
  EXPECT_EQ(Read(Record).Result, PROVIDER_SUCCESS);
}

INSTANTIATE_ON_BOTH_BUILDS(ProviderRecordTest);

}  // namespace

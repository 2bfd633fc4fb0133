// The contract header seen from C and from C++ alike: the same layout, the same GUIDs, name and
// numbers, and a consumer written in C that drives the record of either build.
#include <cstring>
#include <iterator>
#include <string>

#include "tests/unit/contract_in_c.h"
#include "tests/unit/test_support.h"

namespace {

TEST(ContractTest, CAndCppSeeOneLayout) {
  const UINTN InCpp[] = {CONTRACT_LAYOUT(CONTRACT_LIST_ITEM)};
  static_assert(std::size(InCpp) == CONTRACT_LAYOUT_ENTRIES);
  for (size_t Index = 0; Index < CONTRACT_LAYOUT_ENTRIES; Index++) {
    EXPECT_EQ(ContractLayoutInC[Index], InCpp[Index]) << "entry " << Index;
  }
  // The record as the consumer's table shows it: 112 bytes, slots 8 bytes apart from 40.
  EXPECT_EQ(ContractLayoutInC[0], 112u);
  for (size_t Slot = 0; Slot < 9; Slot++) {
    EXPECT_EQ(ContractLayoutInC[5 + Slot], 40 + 8 * Slot) << "slot " << Slot;
  }
}

TEST(ContractTest, CAndCppSeeOneSetOfGuidsNameAndNumbers) {
  const EFI_GUID *InCpp[CONTRACT_GUIDS] = {
      &PASSWORD_PROVIDER_PROTOCOL_GUID, &PASSWORD_PROVIDER_ID_GUID, &PASSWORD_CREDENTIAL_CLASS_GUID,
      &LOGIN_TYPE_VENDOR_GUID};
  for (size_t Index = 0; Index < CONTRACT_GUIDS; Index++) {
    EXPECT_TRUE(sim::SameGuid(ContractGuidsInC[Index], *InCpp[Index])) << "GUID " << Index;
  }
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(ContractVariableNameInC)),
            std::u16string(HalvexLoginTypeVar));

  const UINT32 InCpp32[] = {CONTRACT_NUMBER_LIST(CONTRACT_LIST_ITEM)};
  static_assert(std::size(InCpp32) == CONTRACT_NUMBERS);
  for (size_t Index = 0; Index < CONTRACT_NUMBERS; Index++) {
    EXPECT_EQ(ContractNumbersInC[Index], InCpp32[Index]) << "number " << Index;
  }
}

// A consumer written in C arms the provider, reads a password and disarms it, on the host build
// and on the shipped image.
using ContractFromCTest = DriverTest;

TEST_P(ContractFromCTest, ACConsumerDrivesTheRecord) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Started();
  UINT32 Status = 0;
  UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
  EXPECT_EQ(CallGetStatusFromC(Record, &Status, Block), PROVIDER_SUCCESS);
  EXPECT_EQ(Status, PROVIDER_STATUS_VALUE);
  EXPECT_EQ(CallBeginFromC(Record, 10, Block), PROVIDER_SUCCESS);
  EXPECT_EQ(CallGetStatusFromC(Record, &Status, Block), PROVIDER_ARMED);

  Fw.Script(sim::Type(u"a\r"));
  UINT32 Mode = ENTRY_MODE_1 | ENTRY_MODE_2;
  UINT8 Digest[PROVIDER_DIGEST_SIZE];
  EXPECT_EQ(CallReadPasswordFromC(Record, &Mode, Digest, sizeof Digest), PROVIDER_SUCCESS);
  EXPECT_EQ(Mode, 1u);
  const std::array<UINT8, 16> Expected = support::DigestOf(support::NarrowForm(u"a"));
  EXPECT_EQ(0, std::memcmp(Digest, Expected.data(), sizeof Digest));

  EXPECT_EQ(CallEndFromC(Record), PROVIDER_UNSUPPORTED);
  EXPECT_EQ(CallReadPasswordFromC(Record, &Mode, Digest, sizeof Digest), PROVIDER_NOT_READY);
}

INSTANTIATE_ON_BOTH_BUILDS(ContractFromCTest);

}  // namespace

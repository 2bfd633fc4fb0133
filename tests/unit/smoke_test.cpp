/*
 * Sends one typed character and Enter through an armed driver, and checks the digest service's
 * input, the digest handed back and that no event stays open.
 */
#include "tests/unit/driver_fixture.h"

using SmokeTest = DriverTest;

TEST_P(SmokeTest, OnePasswordTravelsTheWholeRoad) {
  PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->ProviderCode, 24u);
  Fw.Script({sim::Char(u'a', 1), sim::Enter(2)});
  // Starts at 3, so the 1 expected below must come from the call.
  UINT32 Mode = 3;
  UINT8 Digest[16];
  EXPECT_EQ(Record->ReadPassword(Record, 0, 0, 0, &Mode, Digest, sizeof Digest), 0u);
  EXPECT_EQ(Mode, 1u);
  ASSERT_EQ(Fw.DigestInputs.size(), 1u);
  EXPECT_EQ(Fw.DigestInputs[0][0], 0x61);
  auto Expected = sim::SimFirmware::ReferenceDigest(Fw.DigestInputs[0].data());
  EXPECT_EQ(0, memcmp(Digest, Expected.data(), 16));
  EXPECT_EQ(Fw.OpenEvents(), 0u);
}

INSTANTIATE_ON_BOTH_BUILDS(SmokeTest);

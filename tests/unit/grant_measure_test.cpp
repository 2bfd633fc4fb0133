// The grant's measurement: when the login extends its event, and the event's bytes as the
// firmware's HashLogExtendEvent receives them. The firmware is a fake TCG2 protocol that
// reports a TPM (or none) and records the extend.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "login/tpm/grant_measure.h"
#include "tpm/tcg2_measure.h"

namespace {

struct FAKE_FIRMWARE {
  EFI_TCG2_PROTOCOL Protocol;
  EFI_STATUS CapabilityStatus;
  BOOLEAN Present;
  UINT32 ActiveBanks;
  EFI_STATUS ExtendStatus;
  int Extends;
  UINT64 Flags;
  std::string Hashed;  // the data the firmware was asked to hash
  std::vector<UINT8> Event;
};

FAKE_FIRMWARE *Firmware;

EFI_STATUS EFIAPI FakeGetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *Cap) {
  if (EFI_ERROR(Firmware->CapabilityStatus)) {
    return Firmware->CapabilityStatus;
  }
  Cap->TPMPresentFlag = Firmware->Present;
  Cap->ActivePcrBanks = Firmware->ActiveBanks;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeExtend(EFI_TCG2_PROTOCOL *, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data,
                             UINT64 Size, EFI_TCG2_EVENT *Event) {
  Firmware->Extends++;
  Firmware->Flags = Flags;
  Firmware->Hashed.assign(reinterpret_cast<const char *>(static_cast<UINTN>(Data)), Size);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Event);
  UINT32 Whole;
  std::memcpy(&Whole, Bytes, sizeof Whole);
  Firmware->Event.assign(Bytes, Bytes + Whole);
  return Firmware->ExtendStatus;
}

std::vector<UINT8> Le32(UINT32 Value) {
  return {static_cast<UINT8>(Value), static_cast<UINT8>(Value >> 8),
          static_cast<UINT8>(Value >> 16), static_cast<UINT8>(Value >> 24)};
}

}  // namespace

TEST(GrantMeasure, ExtendsOnlyWhereATpmTakesItAndKnownGoodPcrs) {
  constexpr UINT32 SHA1 = 0x1, SHA256 = EFI_TCG2_BOOT_HASH_ALG_SHA256, ALL = 0xF;
  struct CASE {
    const char *What;
    bool Protocol;
    EFI_STATUS CapabilityStatus;
    BOOLEAN Present;
    UINT32 Banks;
    UINT32 Pcr;
    EFI_STATUS ExtendStatus;
    GRANT_MEASURE_RESULT Expected;
  };
  const CASE Cases[] = {
      {"four banks, PCR 5", true, EFI_SUCCESS, 1, ALL, 5, EFI_SUCCESS, GrantMeasured},
      {"SHA-256 alone", true, EFI_SUCCESS, 1, SHA256, 5, EFI_SUCCESS, GrantMeasured},
      {"no protocol", false, EFI_SUCCESS, 1, ALL, 5, EFI_SUCCESS, GrantNoTpm},
      {"capability refused", true, EFI_DEVICE_ERROR, 1, ALL, 5, EFI_SUCCESS, GrantNoTpm},
      {"no TPM present", true, EFI_SUCCESS, 0, ALL, 5, EFI_SUCCESS, GrantNoTpm},
      {"no bank active", true, EFI_SUCCESS, 1, 0, 5, EFI_SUCCESS, GrantNoTpm},
      {"SHA-1 alone", true, EFI_SUCCESS, 1, SHA1, 5, EFI_SUCCESS, GrantBankInactive},
      {"PCR 15", true, EFI_SUCCESS, 1, ALL, 15, EFI_SUCCESS, GrantMeasured},
      {"PCR 16: the OS resets it", true, EFI_SUCCESS, 1, ALL, 16, EFI_SUCCESS, GrantPcrRefused},
      {"PCR 17: refused, and later measurements off", true, EFI_SUCCESS, 1, ALL, 17, EFI_SUCCESS,
       GrantPcrRefused},
      {"PCR 22", true, EFI_SUCCESS, 1, ALL, 22, EFI_SUCCESS, GrantPcrRefused},
      {"PCR 23", true, EFI_SUCCESS, 1, ALL, 23, EFI_SUCCESS, GrantPcrRefused},
      {"PCR 24", true, EFI_SUCCESS, 1, ALL, 24, EFI_SUCCESS, GrantPcrRefused},
      {"extend refused", true, EFI_SUCCESS, 1, ALL, 5, EFI_DEVICE_ERROR, GrantExtendFailed},
  };
  for (const CASE &Case : Cases) {
    FAKE_FIRMWARE Fake = {{FakeGetCapability, nullptr, FakeExtend, nullptr, nullptr, nullptr,
                           nullptr},
                          Case.CapabilityStatus, Case.Present, Case.Banks, Case.ExtendStatus, 0,
                          0, {}, {}};
    Firmware = &Fake;
    EXPECT_EQ(MeasureGrantWith(Case.Protocol ? &Fake.Protocol : nullptr, Case.Pcr), Case.Expected)
        << Case.What;
    const bool Tried = Case.Expected == GrantMeasured || Case.Expected == GrantExtendFailed;
    EXPECT_EQ(Fake.Extends, Tried ? 1 : 0) << Case.What;
    if (Tried) {
      // Extended and logged (flags 0), the digest that of the fixed string itself.
      EXPECT_EQ(Fake.Flags, 0u) << Case.What;
      EXPECT_EQ(Fake.Hashed, "Power-on password: access granted") << Case.What;
      std::vector<UINT8> Expected = Le32(18 + 33);
      for (const std::vector<UINT8> &Part :
           {Le32(14), std::vector<UINT8>{1, 0}, Le32(Case.Pcr), Le32(0x80000007)}) {
        Expected.insert(Expected.end(), Part.begin(), Part.end());
      }
      Expected.insert(Expected.end(), Fake.Hashed.begin(), Fake.Hashed.end());
      EXPECT_EQ(Fake.Event, Expected) << Case.What;
    }
  }
}

TEST(GrantMeasure, EventTooLargeIsNotFormed) {
  TCG2_EVENT_RECORD Record;
  const UINT8 Data[TCG2_EVENT_DATA_CAPACITY + 1] = {};
  EXPECT_EQ(FormTcg2Event(5, EV_EFI_ACTION, Data, sizeof Data, &Record), 0u);
  EXPECT_EQ(FormTcg2Event(5, EV_EFI_ACTION, Data, TCG2_EVENT_DATA_CAPACITY, &Record),
            18u + TCG2_EVENT_DATA_CAPACITY);
}

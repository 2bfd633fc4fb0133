// Start-up: the service lookups in their order, the failures that stop it, the installation
// of the record on a new handle, and the record's layout as the consumer reads it.
#include <set>

#include "tests/unit/test_support.h"

namespace {

const EFI_GUID &DIGEST = PASSWORD_DIGEST_PROTOCOL_GUID;
const EFI_GUID &PROMPT = PASSWORD_PROMPT_PROTOCOL_GUID;
const EFI_GUID &ALERT = KEY_ALERT_PROTOCOL_GUID;
const EFI_GUID &LAYOUT = KEYBOARD_LAYOUT_PROTOCOL_GUID;
const EFI_GUID &STORE = LAYOUT_STORE_PROTOCOL_GUID;

std::string ServiceName(const EFI_GUID &Guid) {
  if (sim::SameGuid(Guid, DIGEST)) return "digest";
  if (sim::SameGuid(Guid, PROMPT)) return "prompt";
  if (sim::SameGuid(Guid, ALERT)) return "alert";
  if (sim::SameGuid(Guid, LAYOUT)) return "layout";
  if (sim::SameGuid(Guid, STORE)) return "store";
  return "unknown";
}

std::vector<std::string> LookupNames(const sim::SimFirmware &Fw) {
  std::vector<std::string> Names;
  for (const EFI_GUID &Guid : Fw.Lookups) Names.push_back(ServiceName(Guid));
  return Names;
}

struct StartUpCase {
  const char *Name;
  void (*Prepare)(sim::SimFirmware &Fw);
  EFI_STATUS Status;
  std::vector<std::string> Lookups;
  bool Installs;        // InstallProtocolInterface is reached
  UINT32 ProviderCode;  // after start-up
  bool ReadsStore;      // layout detection ran and found the store
};

const std::vector<std::string> ALL = {"digest", "prompt", "alert", "layout", "store"};
const std::vector<std::string> UP_TO_LAYOUT = {"digest", "prompt", "alert", "layout"};

// clang-format off
const StartUpCase StartUpCases[] = {
    {"all five services present", [](sim::SimFirmware &) {}, EFI_SUCCESS, ALL, true, 24, true},
    {"digest service missing", [](sim::SimFirmware &Fw) { Fw.Remove(DIGEST); }, EFI_NOT_FOUND,
     {"digest"}, false, 0, false},
    {"digest lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(DIGEST, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
     {"digest"}, false, 0, false},
    {"prompt service missing", [](sim::SimFirmware &Fw) { Fw.Remove(PROMPT); }, EFI_NOT_FOUND,
     {"digest", "prompt"}, false, 0, false},
    {"prompt lookup fails out of resources",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(PROMPT, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, {"digest", "prompt"}, false, 0, false},
    {"alert service missing", [](sim::SimFirmware &Fw) { Fw.Remove(ALERT); }, EFI_SUCCESS, ALL,
     true, 24, true},
    {"alert lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(ALERT, EFI_DEVICE_ERROR); }, EFI_SUCCESS, ALL, true,
     24, true},
    {"layout service missing", [](sim::SimFirmware &Fw) { Fw.Remove(LAYOUT); }, EFI_NOT_FOUND,
     UP_TO_LAYOUT, false, 0, false},
    {"layout lookup denied", [](sim::SimFirmware &Fw) { Fw.FailLocate(LAYOUT, EFI_ACCESS_DENIED); },
     EFI_ACCESS_DENIED, UP_TO_LAYOUT, false, 0, false},
    {"store service missing", [](sim::SimFirmware &Fw) { Fw.Remove(STORE); }, EFI_SUCCESS, ALL,
     true, 24, false},
    {"store lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(STORE, EFI_DEVICE_ERROR); }, EFI_SUCCESS, ALL, true,
     24, false},
    {"installation out of resources",
     [](sim::SimFirmware &Fw) { Fw.InstallStatus = EFI_OUT_OF_RESOURCES; }, EFI_OUT_OF_RESOURCES,
     UP_TO_LAYOUT, true, 24, false},
    {"installation refused as a bad parameter",
     [](sim::SimFirmware &Fw) { Fw.InstallStatus = EFI_INVALID_PARAMETER; },
     EFI_INVALID_PARAMETER, UP_TO_LAYOUT, true, 24, false},
};
// clang-format on

using StartUpTest = TableTest;

TEST_P(StartUpTest, LooksUpInOrderAndStopsAtTheFirstNeededFailure) {
  for (const StartUpCase &Case : StartUpCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Case.Prepare(Fw);
    EXPECT_EQ(Driver->Record()->ProviderCode, 0u);

    EXPECT_EQ(Start(), Case.Status);

    EXPECT_EQ(LookupNames(Fw), Case.Lookups);
    for (const std::string &Call : Fw.CallLog) {
      EXPECT_NE(Call, "LocateProtocol(key)") << "lookups pass no registration key";
    }
    EXPECT_EQ(Driver->Record()->ProviderCode, Case.ProviderCode);
    if (Case.Installs) {
      ASSERT_EQ(Fw.Installations.size(), 1u);
      const sim::Installation &Done = Fw.Installations[0];
      EXPECT_TRUE(Done.HandleWasNull) << "the record goes onto a new handle";
      EXPECT_TRUE(sim::SameGuid(Done.Protocol, PASSWORD_PROVIDER_PROTOCOL_GUID));
      EXPECT_EQ(Done.InterfaceType, EFI_NATIVE_INTERFACE);
      EXPECT_EQ(Done.Interface, Driver->Record()) << "the record itself, never a copy";
    } else {
      EXPECT_TRUE(Fw.Installations.empty());
    }
    const bool Started = !EFI_ERROR(Case.Status);
    EXPECT_EQ(Fw.Installed(PASSWORD_PROVIDER_PROTOCOL_GUID), Started ? Driver->Record() : nullptr);
    // Layout detection runs only after a successful installation.
    EXPECT_EQ(!Fw.StoreReads.empty(), Case.ReadsStore);
  }
}

// Calling DriverEntry a second time shows what a lookup does with its field: it is cleared
// before the call, so a failed lookup cannot leave the pointer of an earlier one behind, and
// the store, once found, is not looked up again.
TEST_P(StartUpTest, ALookupClearsItsFieldAndTheStoreIsLookedUpOnce) {
  Started();
  Fw.FailLocate(ALERT, EFI_NOT_FOUND);
  Fw.Lookups.clear();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(LookupNames(Fw), UP_TO_LAYOUT);

  PASSWORD_PROVIDER_PROTOCOL *Record = Driver->Record();
  UINT8 Block[16];
  ASSERT_EQ(Record->Begin(Record, 0, 0, 0, Block), PROVIDER_SUCCESS);
  Fw.Script(sim::Type(u"-\r"));
  EXPECT_EQ(support::Read(Record).Result, PROVIDER_EMPTY_INPUT);
  EXPECT_TRUE(Fw.Alerts.empty()) << "the alert service of the first start-up was called";
}

TEST_P(StartUpTest, RecordLayoutAsTheConsumerReadsIt) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Driver->Record());
  ASSERT_NE(Bytes, nullptr);
  auto Word32 = [&](size_t Offset) {
    UINT32 Value;
    std::memcpy(&Value, Bytes + Offset, sizeof Value);
    return Value;
  };
  auto Slot = [&](size_t Index) {
    UINT64 Value;
    std::memcpy(&Value, Bytes + 40 + 8 * Index, sizeof Value);
    return Value;
  };

  // Both GUIDs in EFI byte order: the first three groups little-endian, then the eight bytes.
  auto EfiByteOrder = [](const EFI_GUID &Guid) {
    std::array<UINT8, 16> Order{};
    for (size_t Index = 0; Index < 4; Index++) Order[Index] = (Guid.Data1 >> (8 * Index)) & 0xFF;
    for (size_t Index = 0; Index < 2; Index++) {
      Order[4 + Index] = (Guid.Data2 >> (8 * Index)) & 0xFF;
      Order[6 + Index] = (Guid.Data3 >> (8 * Index)) & 0xFF;
    }
    std::memcpy(&Order[8], Guid.Data4, 8);
    return Order;
  };
  EXPECT_EQ(0, std::memcmp(Bytes + 0, EfiByteOrder(PASSWORD_PROVIDER_ID_GUID).data(), 16));
  EXPECT_EQ(0, std::memcmp(Bytes + 16, EfiByteOrder(PASSWORD_CREDENTIAL_CLASS_GUID).data(), 16));
  EXPECT_EQ(Word32(32), 0u) << "ProviderCode is 0 in the loaded image";
  EXPECT_EQ(Word32(36), 0u);

  Started();
  EXPECT_EQ(Word32(32), 24u);
  EXPECT_EQ(Word32(36), 0u);

  for (size_t Index = 0; Index < 9; Index++) {
    EXPECT_NE(Slot(Index), 0u) << "slot " << Index;
  }
  EXPECT_EQ(Slot(5), Slot(6)) << "the reserved slots share one routine";
  EXPECT_EQ(Slot(5), Slot(7));
  EXPECT_EQ(Slot(0), Slot(8)) << "Terminate is Initialize";
  const std::set<UINT64> Distinct = {Slot(0), Slot(1), Slot(2), Slot(3), Slot(4), Slot(5)};
  EXPECT_EQ(Distinct.size(), 6u) << "the other slots are routines of their own";

  if (Driver->Name() == "image") {
    // The slots were relocated with the image: each points into it.
    const auto [Base, Size] = Driver->ModuleData().front();
    for (size_t Index = 0; Index < 9; Index++) {
      EXPECT_GE(Slot(Index), reinterpret_cast<UINT64>(Base)) << "slot " << Index;
      EXPECT_LT(Slot(Index), reinterpret_cast<UINT64>(Base) + Size) << "slot " << Index;
    }
  }
}

INSTANTIATE_ON_BOTH_BUILDS(StartUpTest);

}  // namespace

// Start-up: the service lookups in their order, the failures that stop it and those that do
// not, the installation of the record on a new handle, and the record's layout as the consumer
// reads it.
#include <functional>
#include <set>

#include "tests/unit/test_support.h"

namespace {

using sim::Call;

// Listed in the order start-up looks them up. Digest, prompt and layout are required, and a failed
// lookup of one ends start-up with that lookup's status. Alert and store are optional. The record
// is installed after the fourth lookup and before the fifth.
const EFI_GUID &DIGEST = PASSWORD_DIGEST_PROTOCOL_GUID;
const EFI_GUID &PROMPT = PASSWORD_PROMPT_PROTOCOL_GUID;
const EFI_GUID &ALERT = KEY_ALERT_PROTOCOL_GUID;
const EFI_GUID &LAYOUT = KEYBOARD_LAYOUT_PROTOCOL_GUID;
const EFI_GUID &STORE = LAYOUT_STORE_PROTOCOL_GUID;

// A GUID outside the five becomes "unknown", which is in none of the expected lists, so a stray
// lookup fails the comparison instead of being dropped.
std::string ServiceName(const EFI_GUID &Guid) {
  if (sim::SameGuid(Guid, DIGEST)) return "digest";
  if (sim::SameGuid(Guid, PROMPT)) return "prompt";
  if (sim::SameGuid(Guid, ALERT)) return "alert";
  if (sim::SameGuid(Guid, LAYOUT)) return "layout";
  if (sim::SameGuid(Guid, STORE)) return "store";
  return "unknown";
}

// Keeps the order of the calls, so comparing the result with an expected list checks order and
// number together.
std::vector<std::string> LookupNames(const sim::SimFirmware &Fw) {
  std::vector<std::string> Names;
  for (const EFI_GUID &Guid : Fw.Lookups) Names.push_back(ServiceName(Guid));
  return Names;
}

// Every result start-up examines fails at each point: each lookup (by the service's GUID or as
// the Nth LocateProtocol call), the installation and each read of the layout store.
struct StartUpCase {
  const char *Name;
  // Applied to fresh firmware that already stores the special layout, and before the driver's
  // entry runs.
  std::function<void(sim::SimFirmware &)> Inject;
  EFI_STATUS Status;                  // what start-up returns
  // Also counts a call failed by its number, which Answered leaves out: when the second
  // LocateProtocol fails, this is 2 while Answered holds only the digest. A service that is
  // removed or failed by GUID appears in both.
  UINTN LocateCalls;                  // LocateProtocol calls made
  std::vector<std::string> Answered;  // the lookups the firmware answered itself, in order
  // Stays true when the installation itself fails, because ProviderCode is expected to be set by
  // then and to keep its value after the error.
  bool ReachesInstall;                // InstallProtocolInterface called, ProviderCode set
  // Offset 0x71 is read first, and a failed read ends detection: a failure there leaves the count
  // at 1, a failure at 0x70 leaves it at 2, and without the store it is 0.
  UINTN StoreReads;                   // ReadByte calls made
  // This field and the next are checked only for cases whose start-up succeeds; in the others
  // their false is a placeholder.
  bool AlertSounds;                   // after start-up, a rejected key reaches the alert service
  bool SpecialLayout;                 // after start-up, the special layout is in force
};

// These lists must stay above StartUpCases: its entries copy them while the namespace's objects
// are initialised, which happens in order of definition.
const std::vector<std::string> NONE = {};
const std::vector<std::string> DIGEST_ONLY = {"digest"};
const std::vector<std::string> UP_TO_PROMPT = {"digest", "prompt"};
const std::vector<std::string> UP_TO_ALERT = {"digest", "prompt", "alert"};
const std::vector<std::string> UP_TO_LAYOUT = {"digest", "prompt", "alert", "layout"};
const std::vector<std::string> ALL = {"digest", "prompt", "alert", "layout", "store"};
// For the case that fails the third call by its number: the alert lookup is made but not recorded,
// and start-up still goes on to the layout and the store.
const std::vector<std::string> ALL_BUT_ALERT = {"digest", "prompt", "layout", "store"};

// clang-format off
const StartUpCase StartUpCases[] = {
    {"all five services present", [](sim::SimFirmware &) {}, EFI_SUCCESS, 5, ALL, true, 2, true,
     true},
    {"digest service missing", [](sim::SimFirmware &Fw) { Fw.Remove(DIGEST); }, EFI_NOT_FOUND, 1,
     DIGEST_ONLY, false, 0, false, false},
    {"digest lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(DIGEST, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, 1,
     DIGEST_ONLY, false, 0, false, false},
    {"first LocateProtocol fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::LocateProtocol, 1, EFI_ACCESS_DENIED); },
     EFI_ACCESS_DENIED, 1, NONE, false, 0, false, false},
    {"prompt service missing", [](sim::SimFirmware &Fw) { Fw.Remove(PROMPT); }, EFI_NOT_FOUND, 2,
     UP_TO_PROMPT, false, 0, false, false},
    {"prompt lookup fails out of resources",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(PROMPT, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, 2, UP_TO_PROMPT, false, 0, false, false},
    {"second LocateProtocol fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::LocateProtocol, 2, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, 2, DIGEST_ONLY, false, 0, false, false},
    {"alert service missing", [](sim::SimFirmware &Fw) { Fw.Remove(ALERT); }, EFI_SUCCESS, 5, ALL,
     true, 2, false, true},
    {"alert lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(ALERT, EFI_DEVICE_ERROR); }, EFI_SUCCESS, 5, ALL,
     true, 2, false, true},
    {"third LocateProtocol fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::LocateProtocol, 3, EFI_DEVICE_ERROR); },
     EFI_SUCCESS, 5, ALL_BUT_ALERT, true, 2, false, true},
    {"layout service missing", [](sim::SimFirmware &Fw) { Fw.Remove(LAYOUT); }, EFI_NOT_FOUND, 4,
     UP_TO_LAYOUT, false, 0, false, false},
    {"layout lookup denied", [](sim::SimFirmware &Fw) { Fw.FailLocate(LAYOUT, EFI_ACCESS_DENIED); },
     EFI_ACCESS_DENIED, 4, UP_TO_LAYOUT, false, 0, false, false},
    {"fourth LocateProtocol fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::LocateProtocol, 4, EFI_UNSUPPORTED); },
     EFI_UNSUPPORTED, 4, UP_TO_ALERT, false, 0, false, false},
    {"store service missing", [](sim::SimFirmware &Fw) { Fw.Remove(STORE); }, EFI_SUCCESS, 5, ALL,
     true, 0, true, false},
    {"store lookup fails with a device error",
     [](sim::SimFirmware &Fw) { Fw.FailLocate(STORE, EFI_DEVICE_ERROR); }, EFI_SUCCESS, 5, ALL,
     true, 0, true, false},
    {"fifth LocateProtocol fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::LocateProtocol, 5, EFI_DEVICE_ERROR); },
     EFI_SUCCESS, 5, UP_TO_LAYOUT, true, 0, true, false},
    {"installation out of resources",
     [](sim::SimFirmware &Fw) { Fw.InstallStatus = EFI_OUT_OF_RESOURCES; }, EFI_OUT_OF_RESOURCES,
     4, UP_TO_LAYOUT, true, 0, false, false},
    {"installation refused as a bad parameter",
     [](sim::SimFirmware &Fw) { Fw.InstallStatus = EFI_INVALID_PARAMETER; },
     EFI_INVALID_PARAMETER, 4, UP_TO_LAYOUT, true, 0, false, false},
    {"installation call fails",
     [](sim::SimFirmware &Fw) {
       // Fails the call by its number instead of through InstallStatus; the expectations are the
       // same as in the case above.
       Fw.FailCall(Call::InstallProtocolInterface, 1, EFI_INVALID_PARAMETER);
     },
     EFI_INVALID_PARAMETER, 4, UP_TO_LAYOUT, true, 0, false, false},
    {"read of offset 0x71 fails",
     [](sim::SimFirmware &Fw) { Fw.StoreFailures[LAYOUT_STORE_OFFSET_LOW] = EFI_DEVICE_ERROR; },
     EFI_SUCCESS, 5, ALL, true, 1, true, false},
    {"read of offset 0x70 fails",
     [](sim::SimFirmware &Fw) { Fw.StoreFailures[LAYOUT_STORE_OFFSET_HIGH] = EFI_NOT_READY; },
     EFI_SUCCESS, 5, ALL, true, 2, true, false},
    {"first ReadByte fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::ReadByte, 1, EFI_TIMEOUT); }, EFI_SUCCESS, 5,
     ALL, true, 1, true, false},
    {"second ReadByte fails",
     [](sim::SimFirmware &Fw) { Fw.FailCall(Call::ReadByte, 2, EFI_ERROR_BIT); }, EFI_SUCCESS, 5,
     ALL, true, 2, true, false},
};
// clang-format on

using StartUpTest = TableTest;

// Each case gets a fresh driver and one injected fault. The calls are counted first; then, if
// start-up succeeded, one password is read to show from outside which optional services the driver
// holds.
TEST_P(StartUpTest, LooksUpInOrderAndFailsOnlyForTheServicesItNeeds) {
  for (const StartUpCase &Case : StartUpCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    // The special layout is stored for every case, so a case that ends in the normal layout does
    // so because of its fault and not for want of a setting.
    support::SpecialLayoutStore(Fw);
    Case.Inject(Fw);
    // Zero before start-up, so the value checked afterwards was written by this run.
    EXPECT_EQ(Driver->Record()->ProviderCode, 0u);

    EXPECT_EQ(Start(), Case.Status);

    EXPECT_EQ(Fw.CallCount(Call::LocateProtocol), Case.LocateCalls);
    EXPECT_EQ(LookupNames(Fw), Case.Answered);
    for (const std::string &Logged : Fw.CallLog) {
      EXPECT_NE(Logged, "LocateProtocol(key)") << "lookups pass no registration key";
    }
    // Counts attempts, so a refused installation still gives 1. What the firmware holds in the end
    // is checked through Installed below.
    EXPECT_EQ(Fw.CallCount(Call::InstallProtocolInterface), Case.ReachesInstall ? 1u : 0u);
    EXPECT_EQ(Driver->Record()->ProviderCode, Case.ReachesInstall ? PROVIDER_CODE : 0u);
    EXPECT_LE(Fw.Installations.size(), 1u);
    for (const sim::Installation &Done : Fw.Installations) {
      EXPECT_TRUE(Done.HandleWasNull) << "the record goes onto a new handle";
      EXPECT_TRUE(sim::SameGuid(Done.Protocol, PASSWORD_PROVIDER_PROTOCOL_GUID));
      EXPECT_EQ(Done.InterfaceType, EFI_NATIVE_INTERFACE);
      EXPECT_EQ(Done.Interface, Driver->Record()) << "the record itself, never a copy";
    }
    const bool Started = !EFI_ERROR(Case.Status);
    EXPECT_EQ(Fw.Installed(PASSWORD_PROVIDER_PROTOCOL_GUID), Started ? Driver->Record() : nullptr);
    // Layout detection runs only after a successful installation.
    EXPECT_EQ(Fw.CallCount(Call::ReadByte), Case.StoreReads);
    // Without an installed record there is nothing to read a password through, so a failed
    // start-up ends its case here.
    if (!Started) {
      continue;
    }

    // Backspace on an empty entry is rejected under either layout.
    PASSWORD_PROVIDER_PROTOCOL *Record = Driver->Record();
    UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
    ASSERT_EQ(Record->Begin(Record, 0, 0, 0, Block), PROVIDER_SUCCESS);
    // The Backspace is the one rejected key and accounts for the single alert; the letter after it
    // keeps the entry from being empty, so the read can succeed.
    Fw.Script({sim::Backspace(), sim::Char(u'a'), sim::Enter()});
    EXPECT_EQ(support::Read(Record).Result, PROVIDER_SUCCESS);
    EXPECT_EQ(Fw.Alerts.size(), Case.AlertSounds ? 1u : 0u);
    // The two counts are opposites: the special layout selects a layout once and converts no
    // string, while the normal layout selects none and converts the finished string once.
    EXPECT_EQ(Fw.SelectLayoutCalls.size(), Case.SpecialLayout ? 1u : 0u);
    EXPECT_EQ(Fw.ConvertStringInputs.size(), Case.SpecialLayout ? 0u : 1u);
  }
}

// Calling DriverEntry a second time shows what a lookup does with its field: it is cleared
// before the call, so a failed lookup cannot leave the pointer of an earlier one behind, and
// the store, once found, is not looked up again.
TEST_P(StartUpTest, ALookupClearsItsFieldAndTheStoreIsLookedUpOnce) {
  Started();
  // Injected only after the first start-up has found the alert service, so the driver already has
  // a pointer that could go stale.
  Fw.FailLocate(ALERT, EFI_NOT_FOUND);
  // Drops the first start-up's five lookups, leaving only those of the second to compare.
  Fw.Lookups.clear();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Four names: the failed alert lookup is still recorded, and the store is absent because it was
  // found the first time.
  EXPECT_EQ(LookupNames(Fw), UP_TO_LAYOUT);

  PASSWORD_PROVIDER_PROTOCOL *Record = Driver->Record();
  UINT8 Block[16];
  ASSERT_EQ(Record->Begin(Record, 0, 0, 0, Block), PROVIDER_SUCCESS);
  // The hyphen is rejected, which would sound a stale alert service, and Enter then finds nothing
  // kept, hence the empty-input result.
  Fw.Script(sim::Type(u"-\r"));
  EXPECT_EQ(support::Read(Record).Result, PROVIDER_EMPTY_INPUT);
  EXPECT_TRUE(Fw.Alerts.empty()) << "the alert service of the first start-up was called";
}

// Reads the record by byte offset and not by member name, so a reordered or resized member shows
// up: two 16-byte GUIDs, 32-bit words at 32 and 36, then nine 8-byte slots from 40 up to 112.
TEST_P(StartUpTest, RecordLayoutAsTheConsumerReadsIt) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Driver->Record());
  ASSERT_NE(Bytes, nullptr);
  auto Word32 = [&](size_t Offset) {
    UINT32 Value;
    std::memcpy(&Value, Bytes + Offset, sizeof Value);
    return Value;
  };
  // Slot 0 is at offset 40 and slot 8 at 104.
  auto Slot = [&](size_t Index) {
    UINT64 Value;
    std::memcpy(&Value, Bytes + 40 + 8 * Index, sizeof Value);
    return Value;
  };

  // Both GUIDs in EFI byte order: the first three groups little-endian, then the eight bytes.
  auto EfiByteOrder = [](const EFI_GUID &Guid) {
    // Built by shifts, so the result doesn't depend on how the host stores the structure: a Data1
    // of 0x11223344 gives 44 33 22 11.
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
  // Must be read before Started, since start-up fills in the code.
  EXPECT_EQ(Word32(32), 0u) << "ProviderCode is 0 in the loaded image";
  EXPECT_EQ(Word32(36), 0u);

  Started();
  // The number is spelled out instead of using PROVIDER_CODE, so a change to the constant fails
  // here.
  EXPECT_EQ(Word32(32), 24u);
  EXPECT_EQ(Word32(36), 0u);

  for (size_t Index = 0; Index < 9; Index++) {
    EXPECT_NE(Slot(Index), 0u) << "slot " << Index;
  }
  EXPECT_EQ(Slot(5), Slot(6)) << "the reserved slots share one routine";
  EXPECT_EQ(Slot(5), Slot(7));
  EXPECT_EQ(Slot(0), Slot(8)) << "Terminate is Initialize";
  // A set drops duplicates, so its size is 6 only if the six addresses all differ. Slots 6 to 8
  // are left out because they repeat earlier ones.
  const std::set<UINT64> Distinct = {Slot(0), Slot(1), Slot(2), Slot(3), Slot(4), Slot(5)};
  EXPECT_EQ(Distinct.size(), 6u) << "the other slots are routines of their own";

  // Applies only to the build loaded as an image; the first module data range is taken as the
  // bounds of that image.
  if (Driver->Name() == "image") {
    // The slots were relocated with the image: each points into it.
    const auto [Base, Size] = Driver->ModuleData().front();
    for (size_t Index = 0; Index < 9; Index++) {
      // The range is half open: an address equal to Base + Size is already outside.
      EXPECT_GE(Slot(Index), reinterpret_cast<UINT64>(Base)) << "slot " << Index;
      EXPECT_LT(Slot(Index), reinterpret_cast<UINT64>(Base) + Size) << "slot " << Index;
    }
  }
}

INSTANTIATE_ON_BOTH_BUILDS(StartUpTest);

}  // namespace

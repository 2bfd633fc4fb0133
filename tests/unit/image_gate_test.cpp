// What the power-on lock lets load before the password: the verdict for every origin and kind
// of image, a card's option ROM by what Secure Boot and the platform's list say of it, the
// subsystem read from the image's own headers (and nothing read past its end), and the rest of
// a path that says an image came from a volume's file or a card's ROM.
#include "login/image_gate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr UINT16 APPLICATION = IMAGE_SUBSYSTEM_EFI_APPLICATION;
constexpr UINT16 BOOT_SERVICE_DRIVER = 11;
constexpr UINT16 RUNTIME_DRIVER = 12;

constexpr OPTION_ROM_FACTS UNKNOWN_CARD = {FALSE, FALSE};
constexpr OPTION_ROM_FACTS NAMED_CARD = {TRUE, FALSE};
constexpr OPTION_ROM_FACTS SECURE_BOOT = {FALSE, TRUE};
constexpr OPTION_ROM_FACTS NAMED_UNDER_SECURE_BOOT = {TRUE, TRUE};

struct VERDICT_CASE {
  BOOLEAN Unlocked;
  IMAGE_ORIGIN Origin;
  UINT16 Subsystem;
  OPTION_ROM_FACTS Rom;
  IMAGE_VERDICT Expected;
};

TEST(ImageGateTest, VerdictBeforeAndAfterThePassword) {
  constexpr VERDICT_CASE CASES[] = {
      // Before the password: the firmware's drivers load, its applications wait for the
      // password, and nothing from a disk, a stick or a buffer loads at all, whatever is
      // known of cards.
      {FALSE, ImageFromFirmwareVolume, BOOT_SERVICE_DRIVER, UNKNOWN_CARD, ImageMayLoad},
      {FALSE, ImageFromFirmwareVolume, RUNTIME_DRIVER, UNKNOWN_CARD, ImageMayLoad},
      {FALSE, ImageFromFirmwareVolume, APPLICATION, UNKNOWN_CARD, ImageNeedsPassword},
      {FALSE, ImageFromFirmwareVolume, APPLICATION, NAMED_UNDER_SECURE_BOOT, ImageNeedsPassword},
      {FALSE, ImageFromElsewhere, APPLICATION, UNKNOWN_CARD, ImageRefused},
      {FALSE, ImageFromElsewhere, BOOT_SERVICE_DRIVER, UNKNOWN_CARD, ImageRefused},
      {FALSE, ImageFromElsewhere, BOOT_SERVICE_DRIVER, NAMED_UNDER_SECURE_BOOT, ImageRefused},
      {FALSE, ImageFromElsewhere, 0, UNKNOWN_CARD, ImageRefused},
      // A card's ROM: held for the password unless Secure Boot judges it (the firmware's
      // check that follows) or the platform named the card; of any subsystem.
      {FALSE, ImageFromOptionRom, BOOT_SERVICE_DRIVER, UNKNOWN_CARD, ImageHeldForPassword},
      {FALSE, ImageFromOptionRom, APPLICATION, UNKNOWN_CARD, ImageHeldForPassword},
      {FALSE, ImageFromOptionRom, 0, UNKNOWN_CARD, ImageHeldForPassword},
      {FALSE, ImageFromOptionRom, BOOT_SERVICE_DRIVER, SECURE_BOOT, ImageMayLoad},
      {FALSE, ImageFromOptionRom, BOOT_SERVICE_DRIVER, NAMED_CARD, ImageMayLoad},
      {FALSE, ImageFromOptionRom, BOOT_SERVICE_DRIVER, NAMED_UNDER_SECURE_BOOT, ImageMayLoad},
      // After it, the firmware's own check alone decides.
      {TRUE, ImageFromElsewhere, APPLICATION, UNKNOWN_CARD, ImageMayLoad},
      {TRUE, ImageFromElsewhere, BOOT_SERVICE_DRIVER, UNKNOWN_CARD, ImageMayLoad},
      {TRUE, ImageFromFirmwareVolume, APPLICATION, UNKNOWN_CARD, ImageMayLoad},
      {TRUE, ImageFromOptionRom, BOOT_SERVICE_DRIVER, UNKNOWN_CARD, ImageMayLoad},
  };
  for (const VERDICT_CASE &Case : CASES) {
    EXPECT_EQ(JudgeImage(Case.Unlocked, Case.Origin, Case.Subsystem, Case.Rom), Case.Expected)
        << "unlocked=" << int(Case.Unlocked) << " origin=" << Case.Origin
        << " subsystem=" << Case.Subsystem << " named=" << int(Case.Rom.DeviceNamed)
        << " secure-boot=" << int(Case.Rom.SecureBootInForce);
  }
}

TEST(ImageGateTest, PlatformListNamesCardsByVendorAndDevice) {
  // 8086:100e (vendor low, device high) and 1234:1111.
  constexpr UINT32 LIST[] = {0x100E8086, 0x11111234};
  struct CASE {
    UINT32 VendorDevice;
    UINTN Count;
    BOOLEAN Expected;
  };
  constexpr CASE CASES[] = {
      {0x100E8086, 2, TRUE},
      {0x11111234, 2, TRUE},
      {0x11111234, 1, FALSE},  // only the entries counted
      {0x8086100E, 2, FALSE},  // vendor and device the wrong way round
      {0x100F8086, 2, FALSE},  // another device of the same vendor
      {0xFFFFFFFF, 2, FALSE},  // no card there
      {0x100E8086, 0, FALSE},  // the default: an empty list
  };
  for (const CASE &Case : CASES) {
    EXPECT_EQ(DeviceIsNamed(LIST, Case.Count, Case.VendorDevice), Case.Expected)
        << std::hex << Case.VendorDevice << " count=" << Case.Count;
  }
}

// The headers of a PE image as a linker writes them, up to and with the optional header's
// Subsystem field.
std::vector<UINT8> PeHeaders(UINT16 Magic, UINT16 Subsystem, UINT32 PeOffset = 0x80) {
  std::vector<UINT8> Bytes(PeOffset + 4 + 20 + 96, 0);
  Bytes[0] = 'M';
  Bytes[1] = 'Z';
  std::memcpy(&Bytes[0x3C], &PeOffset, sizeof PeOffset);
  std::memcpy(&Bytes[PeOffset], "PE\0\0", 4);
  std::memcpy(&Bytes[PeOffset + 24], &Magic, sizeof Magic);
  std::memcpy(&Bytes[PeOffset + 24 + 68], &Subsystem, sizeof Subsystem);
  return Bytes;
}

TEST(ImageGateTest, SubsystemFromTheImageHeaders) {
  EXPECT_EQ(ImageSubsystem(PeHeaders(0x20B, APPLICATION).data(), PeHeaders(0x20B, 10).size()),
            APPLICATION);
  const std::vector<UINT8> Driver = PeHeaders(0x20B, BOOT_SERVICE_DRIVER);
  EXPECT_EQ(ImageSubsystem(Driver.data(), Driver.size()), BOOT_SERVICE_DRIVER);
  const std::vector<UINT8> Pe32 = PeHeaders(0x10B, APPLICATION);
  EXPECT_EQ(ImageSubsystem(Pe32.data(), Pe32.size()), APPLICATION);

  // No image, or headers that end before the field or point past the buffer: 0, never a read
  // past the end.
  std::vector<UINT8> NotPe = PeHeaders(0x20B, APPLICATION);
  NotPe[1] = 'Y';
  EXPECT_EQ(ImageSubsystem(NotPe.data(), NotPe.size()), 0);
  std::vector<UINT8> BadSignature = PeHeaders(0x20B, APPLICATION);
  BadSignature[0x81] = 'X';
  EXPECT_EQ(ImageSubsystem(BadSignature.data(), BadSignature.size()), 0);
  std::vector<UINT8> BadMagic = PeHeaders(0x30B, APPLICATION);
  EXPECT_EQ(ImageSubsystem(BadMagic.data(), BadMagic.size()), 0);
  const std::vector<UINT8> Whole = PeHeaders(0x20B, APPLICATION);
  const UINTN FieldEnd = 0x80 + 4 + 20 + 68 + 2;
  std::vector<UINT8> Short(Whole.begin(), Whole.begin() + FieldEnd - 1);
  EXPECT_EQ(ImageSubsystem(Short.data(), Short.size()), 0);
  std::vector<UINT8> Exact(Whole.begin(), Whole.begin() + FieldEnd);
  EXPECT_EQ(ImageSubsystem(Exact.data(), Exact.size()), APPLICATION);
  std::vector<UINT8> FarOffset = PeHeaders(0x20B, APPLICATION);
  const UINT32 Beyond = 0xFFFFFFF0;
  std::memcpy(&FarOffset[0x3C], &Beyond, sizeof Beyond);
  EXPECT_EQ(ImageSubsystem(FarOffset.data(), FarOffset.size()), 0);
  EXPECT_EQ(ImageSubsystem(nullptr, 4096), 0);
  EXPECT_EQ(ImageSubsystem(Whole.data(), 0), 0);
}

std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, UINT16 Length) {
  std::vector<UINT8> Bytes(Length < 4 ? 4 : Length, 0x5A);
  Bytes[0] = Type;
  Bytes[1] = SubType;
  Bytes[2] = static_cast<UINT8>(Length);
  Bytes[3] = static_cast<UINT8>(Length >> 8);
  return Bytes;
}

std::vector<UINT8> PathOf(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> Path;
  for (const std::vector<UINT8> &N : Nodes) {
    Path.insert(Path.end(), N.begin(), N.end());
  }
  const std::vector<UINT8> End = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4);
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

TEST(ImageGateTest, RestOfThePathIsOneNodeOfTheKindAsked) {
  const std::vector<UINT8> FvFile = PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20)});
  EXPECT_TRUE(IsOneNodeOf(AsPath(FvFile), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  EXPECT_FALSE(IsOneNodeOf(AsPath(FvFile), MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP));
  const std::vector<UINT8> Rom =
      PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24)});
  EXPECT_TRUE(IsOneNodeOf(AsPath(Rom), MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP));
  // A file on a disk behind the volume's name, or a file path node, is not a volume's file.
  const std::vector<UINT8> FileAfter = PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20),
                                               Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8)});
  EXPECT_FALSE(IsOneNodeOf(AsPath(FileAfter), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  const std::vector<UINT8> FilePath = PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8)});
  EXPECT_FALSE(IsOneNodeOf(AsPath(FilePath), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  // Nothing left (the path was the handle's own) and a node too short to step over.
  const std::vector<UINT8> OnlyEnd = PathOf({});
  EXPECT_FALSE(IsOneNodeOf(AsPath(OnlyEnd), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  const std::vector<UINT8> Broken = PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 2)});
  EXPECT_FALSE(IsOneNodeOf(AsPath(Broken), MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  EXPECT_FALSE(IsOneNodeOf(nullptr, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
}

// The path a held ROM image is kept and compared by: its size up to the end node, never read
// past the limit, and equality of whole paths only.
TEST(ImageGateTest, HeldPathSizeAndEquality) {
  const std::vector<UINT8> Pci = Node(0x01, 0x01, 6);
  const std::vector<UINT8> Range = Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24);
  const std::vector<UINT8> Rom = PathOf({Pci, Range});
  struct CASE {
    std::vector<UINT8> Path;
    UINTN Limit;
    UINTN Expected;
  };
  const CASE CASES[] = {
      {Rom, 512, 6 + 24 + 4},
      {Rom, 6 + 24 + 4, 6 + 24 + 4},
      {Rom, 6 + 24 + 3, 0},                 // the end node past the limit
      {Rom, 6 + 2, 0},                      // a node header past the limit
      {PathOf({}), 512, 4},                 // the end node alone
      {PathOf({Node(0x01, 0x01, 2)}), 512, 0},  // a node shorter than its header
      // No end node within the limit: a node that ends an instance only, then nothing.
      {[&] {
         std::vector<UINT8> Path = Pci;
         const std::vector<UINT8> Instance = Node(END_DEVICE_PATH_TYPE, 0x01, 4);
         Path.insert(Path.end(), Instance.begin(), Instance.end());
         return Path;
       }(),
       10, 0},
  };
  for (const CASE &Case : CASES) {
    EXPECT_EQ(DevicePathSize(AsPath(Case.Path), Case.Limit), Case.Expected)
        << "limit=" << Case.Limit;
  }
  EXPECT_EQ(DevicePathSize(nullptr, 512), 0u);

  std::vector<UINT8> OtherRange = Rom;
  OtherRange[6 + 8] ^= 1;  // another offset in the ROM: another image
  const std::vector<UINT8> Shorter = PathOf({Range});
  EXPECT_TRUE(SameDevicePath(AsPath(Rom), AsPath(Rom), 512));
  EXPECT_FALSE(SameDevicePath(AsPath(Rom), AsPath(OtherRange), 512));
  EXPECT_FALSE(SameDevicePath(AsPath(Rom), AsPath(Shorter), 512));
  EXPECT_FALSE(SameDevicePath(AsPath(Rom), AsPath(Rom), 8));  // neither whole
  EXPECT_FALSE(SameDevicePath(nullptr, nullptr, 512));
}

}  // namespace

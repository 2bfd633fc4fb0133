#include "login/image_gate.h"

namespace {

constexpr UINTN DOS_NEW_HEADER_OFFSET = 0x3C;  // e_lfanew
constexpr UINTN PE_SIGNATURE_SIZE = 4;
constexpr UINTN FILE_HEADER_SIZE = 20;
// Subsystem sits at the same place in the optional headers of PE32 and PE32+.
constexpr UINTN OPTIONAL_SUBSYSTEM_OFFSET = 68;
constexpr UINT16 PE32_MAGIC = 0x10B;
constexpr UINT16 PE32_PLUS_MAGIC = 0x20B;

UINT16 Read16(const UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

UINT32 Read32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

}  // namespace

UINT16 ImageSubsystem(const void *FileBuffer, UINTN FileSize) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(FileBuffer);
  if (Bytes == nullptr || FileSize < DOS_NEW_HEADER_OFFSET + 4 || Bytes[0] != 'M' ||
      Bytes[1] != 'Z') {
    return 0;
  }
  const UINT64 PeOffset = Read32(Bytes + DOS_NEW_HEADER_OFFSET);
  const UINT64 Optional = PeOffset + PE_SIGNATURE_SIZE + FILE_HEADER_SIZE;
  if (Optional + OPTIONAL_SUBSYSTEM_OFFSET + 2 > FileSize) {
    return 0;
  }
  const UINT8 *Pe = Bytes + PeOffset;
  if (Pe[0] != 'P' || Pe[1] != 'E' || Pe[2] != 0 || Pe[3] != 0) {
    return 0;
  }
  const UINT16 Magic = Read16(Bytes + Optional);
  if (Magic != PE32_MAGIC && Magic != PE32_PLUS_MAGIC) {
    return 0;
  }
  return Read16(Bytes + Optional + OPTIONAL_SUBSYSTEM_OFFSET);
}

BOOLEAN IsOneNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  if (Path == nullptr || Path->Type != Type || Path->SubType != SubType) {
    return FALSE;
  }
  const UINTN Length = static_cast<UINTN>(Path->Length[0] | (Path->Length[1] << 8));
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<const UINT8 *>(Path) + Length);
  return Next->Type == END_DEVICE_PATH_TYPE && Next->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE
             ? TRUE
             : FALSE;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Limit) {
  if (Path == nullptr) {
    return 0;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    if (Limit - Size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Node =
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Size);
    const UINTN Length = static_cast<UINTN>(Node->Length[0] | (Node->Length[1] << 8));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Limit - Size) {
      return 0;
    }
    Size += Length;
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Size;
    }
  }
}

BOOLEAN SameDevicePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B,
                       UINTN Limit) {
  const UINTN Size = DevicePathSize(A, Limit);
  if (Size == 0 || DevicePathSize(B, Limit) != Size) {
    return FALSE;
  }
  const UINT8 *BytesA = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *BytesB = reinterpret_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < Size; Index++) {
    if (BytesA[Index] != BytesB[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN DeviceIsNamed(const UINT32 *Devices, UINTN Count, UINT32 VendorDevice) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Devices[Index] == VendorDevice) {
      return TRUE;
    }
  }
  return FALSE;
}

IMAGE_VERDICT JudgeImage(BOOLEAN Unlocked, IMAGE_ORIGIN Origin, UINT16 Subsystem,
                         const OPTION_ROM_FACTS &Rom) {
  if (Unlocked) {
    return ImageMayLoad;
  }
  switch (Origin) {
    case ImageFromFirmwareVolume:
      // The platform's drivers load as it dispatches them; its applications are the front
      // page, the boot menus and the shell, which open only after the password.
      return Subsystem == IMAGE_SUBSYSTEM_EFI_APPLICATION ? ImageNeedsPassword : ImageMayLoad;
    case ImageFromOptionRom:
      // A card's code could read or plant the password. It runs first only where Secure
      // Boot's check (which follows) verifies it against db, or where the platform named the
      // card, a display whose ROM gives the login its screen; without Secure Boot the
      // firmware's check passes any ROM, so the rest wait for the password.
      return Rom.DeviceNamed || Rom.SecureBootInForce ? ImageMayLoad : ImageHeldForPassword;
    default:
      return ImageRefused;
  }
}

#include "login/volume.h"

#include "platform/efi_file_system.h"
#include "platform/efi_loaded_image.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

struct OWN_VOLUME {
  EFI_HANDLE DeviceHandle;
  EFI_FILE_PROTOCOL *Root;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};

OWN_VOLUME Volume;

constexpr UINTN MAX_FILE_NAME = 64;

// The length is two bytes, low one first, and counts the node's own 4-byte header: 0x18, 0x00 is a
// node of 24 bytes.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

void SetNode(EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node->Type = Type;
  Node->SubType = SubType;
  Node->Length[0] = static_cast<UINT8>(Length);
  Node->Length[1] = static_cast<UINT8>(Length >> 8);
}

}  // namespace

EFI_STATUS OpenOwnVolume() {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = ImageTables.BootServices->HandleProtocol(
      ImageTables.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
      reinterpret_cast<void **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Volume.DeviceHandle = LoadedImage->DeviceHandle;
  Status =
      ImageTables.BootServices->HandleProtocol(Volume.DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                               reinterpret_cast<void **>(&Volume.DevicePath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = ImageTables.BootServices->HandleProtocol(Volume.DeviceHandle,
                                                    &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                    reinterpret_cast<void **>(&FileSystem));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The root stays open, as later reads go through it.
  return FileSystem->OpenVolume(FileSystem, &Volume.Root);
}

// Size holds the room in Buffer on entry and the bytes read on return. No terminating zero is
// added, so a caller that wants text must leave room and add it.
EFI_STATUS ReadVolumeFile(const CHAR16 *Name, char *Buffer, UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Volume.Root->Open(Volume.Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = File->Read(File, Size, Buffer);
  (void)File->Close(File);
  return Status;
}

namespace {

// The volume's device path without its end node.
UINTN VolumePathBytes() {
  UINTN Length = 0;
  // Each node's length leads to the next; the walk ends at the first node of the end type, which
  // is not counted.
  for (const auto *Node = Volume.DevicePath; Node->Type != END_DEVICE_PATH_TYPE;
       Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
           reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node))) {
    Length += NodeLength(Node);
  }
  return Length;
}

// Counts at most MAX_FILE_NAME characters. FilePathSize and WriteFilePath both measure with it, so
// the size allocated and the bytes written agree.
UINTN FileNameLength(const CHAR16 *Name) {
  UINTN Length = 0;
  while (Name[Length] != 0 && Length < MAX_FILE_NAME) {
    Length++;
  }
  return Length;
}

}  // namespace

// The 2 added to the name is for the backslash and the terminating zero. An 8-character name gives
// a file node of 4 + 10 * 2 = 24 bytes, then 4 for the end node.
UINTN FilePathSize(const CHAR16 *Name) {
  return VolumePathBytes() + sizeof(EFI_DEVICE_PATH_PROTOCOL) + (FileNameLength(Name) + 2) * 2 +
         sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Path must have at least FilePathSize(Name) bytes, for the same Name and the same open volume.
void WriteFilePath(const CHAR16 *Name, UINT8 *Path) {
  // The image's device path: the volume's path without its end node, a file-path node
  // holding "\Name", and a new end node.
  const UINTN VolumePathLength = VolumePathBytes();
  const UINTN NameLength = FileNameLength(Name);
  const UINTN FileNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (NameLength + 2) * 2;
  CopyMem(Path, Volume.DevicePath, VolumePathLength);
  auto *FileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumePathLength);
  SetNode(FileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeLength);
  // Device path nodes are byte-packed: the name is written byte by byte, unaligned.
  UINT8 *NameBytes = Path + VolumePathLength + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  NameBytes[0] = '\\';
  NameBytes[1] = 0;
  for (UINTN Index = 0; Index < NameLength; Index++) {
    NameBytes[2 + 2 * Index] = static_cast<UINT8>(Name[Index]);
    NameBytes[3 + 2 * Index] = static_cast<UINT8>(Name[Index] >> 8);
  }
  NameBytes[2 + 2 * NameLength] = 0;
  NameBytes[3 + 2 * NameLength] = 0;
  SetNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumePathLength + FileNodeLength),
          END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

// Two results: the return value tells whether the image was loaded, StartStatus what it returned
// once started. StartStatus stays EFI_NOT_STARTED where the path or the load failed, so read it
// only after a successful return.
EFI_STATUS LoadAndStartImage(const CHAR16 *Name, EFI_STATUS *StartStatus) {
  *StartStatus = EFI_NOT_STARTED;
  const UINTN PathLength = FilePathSize(Name);
  UINT8 *Path = nullptr;
  EFI_STATUS Status = ImageTables.BootServices->AllocatePool(EfiLoaderData, PathLength,
                                                             reinterpret_cast<void **>(&Path));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  WriteFilePath(Name, Path);
  EFI_HANDLE Child = nullptr;
  // With no source buffer given, the firmware finds and reads the file by Path; FALSE says that
  // this is not a boot manager's selection.
  Status =
      ImageTables.BootServices->LoadImage(FALSE, ImageTables.ImageHandle, Path, nullptr, 0, &Child);
  (void)ImageTables.BootServices->FreePool(Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *StartStatus = ImageTables.BootServices->StartImage(Child, nullptr, nullptr);
  return Status;
}

#include "login/boot_option.h"

#include "login/login_output.h"
#include "platform/efi_device_path.h"
#include "platform/efi_file_system.h"
#include "platform/efi_load_option.h"
#include "platform/efi_loaded_image.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

constexpr UINTN MAX_BOOT_ORDER = 128;
constexpr UINTN MAX_LOAD_OPTION = 8192;
constexpr UINTN MAX_DEVICE_PATH = 1024;

struct LOAD_OPTION {
  UINT32 Attributes;
  const UINT8 *FilePath;  // FilePathLength bytes, byte-packed nodes
  UINTN FilePathLength;
  void *OptionalData;
  UINT32 OptionalDataSize;
};

UINTN NodeLength(const UINT8 *Node) {
  return static_cast<UINTN>(Node[2]) | static_cast<UINTN>(Node[3]) << 8;
}

// TRUE when Path (at most Length bytes) is a sequence of whole nodes ending in an end node.
BOOLEAN WellFormedPath(const UINT8 *Path, UINTN Length) {
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Length) {
    const UINTN Node = NodeLength(Path + Offset);
    if (Node < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Offset + Node > Length) {
      return FALSE;
    }
    if (Path[Offset] == END_DEVICE_PATH_TYPE &&
        Path[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return TRUE;
    }
    Offset += Node;
  }
  return FALSE;
}

// Splits the variable's bytes into an EFI_LOAD_OPTION; FALSE when they are not one.
BOOLEAN ParseLoadOption(UINT8 *Data, UINTN Size, LOAD_OPTION *Option) {
  if (Size < LOAD_OPTION_HEADER_SIZE + 2) {
    return FALSE;
  }
  Option->Attributes = static_cast<UINT32>(Data[0]) | static_cast<UINT32>(Data[1]) << 8 |
                       static_cast<UINT32>(Data[2]) << 16 | static_cast<UINT32>(Data[3]) << 24;
  Option->FilePathLength = static_cast<UINTN>(Data[4]) | static_cast<UINTN>(Data[5]) << 8;
  UINTN Offset = LOAD_OPTION_HEADER_SIZE;
  // The description: CHAR16s up to and with the NUL.
  for (;;) {
    if (Offset + 2 > Size) {
      return FALSE;
    }
    const BOOLEAN End = Data[Offset] == 0 && Data[Offset + 1] == 0;
    Offset += 2;
    if (End) {
      break;
    }
  }
  if (Option->FilePathLength > Size - Offset ||
      !WellFormedPath(Data + Offset, Option->FilePathLength)) {
    return FALSE;
  }
  Option->FilePath = Data + Offset;
  Offset += Option->FilePathLength;
  Option->OptionalData = Offset < Size ? Data + Offset : nullptr;
  Option->OptionalDataSize = static_cast<UINT32>(Size - Offset);
  return TRUE;
}

// A path that begins at a partition (what an OS tool writes: HD(...)/\EFI\...\X.efi) made
// whole: the device path of the file system whose partition node is the same, up to and with
// that node, then the rest of the option's path. FALSE when no file system has it.
BOOLEAN CompleteShortFormPath(const UINT8 *Path, UINTN Length, UINT8 *Whole, UINTN Capacity) {
  if (Path[0] != MEDIA_DEVICE_PATH || Path[1] != MEDIA_HARDDRIVE_DP) {
    return FALSE;
  }
  const UINTN PartitionNode = NodeLength(Path);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateHandleBuffer(
          ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    const UINT8 *Device = nullptr;
    if (EFI_ERROR(ImageTables.BootServices->HandleProtocol(
            Handles[Index], &EFI_DEVICE_PATH_PROTOCOL_GUID,
            reinterpret_cast<void **>(const_cast<UINT8 **>(&Device))))) {
      continue;
    }
    UINTN Offset = 0;
    while (Device[Offset] != END_DEVICE_PATH_TYPE && Offset < MAX_DEVICE_PATH) {
      const UINTN Node = NodeLength(Device + Offset);
      if (Node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        break;
      }
      if (Node == PartitionNode && SameBytes(Device + Offset, Path, Node)) {
        const UINTN Prefix = Offset + Node;
        if (Prefix + Length - PartitionNode <= Capacity) {
          CopyMem(Whole, Device, Prefix);
          CopyMem(Whole + Prefix, Path + PartitionNode, Length - PartitionNode);
          Found = TRUE;
        }
        break;
      }
      Offset += Node;
    }
  }
  (void)ImageTables.BootServices->FreePool(Handles);
  return Found;
}

// Loads and starts one option; returns only when that failed or the image came back.
EFI_STATUS StartOption(UINT16 Number, const LOAD_OPTION &Option) {
  EFI_HANDLE Image = nullptr;
  // BootPolicy TRUE: the request comes from a boot manager, which lets a path that names a
  // removable disk load its default boot file.
  EFI_STATUS Status = ImageTables.BootServices->LoadImage(
      TRUE, ImageTables.ImageHandle, const_cast<UINT8 *>(Option.FilePath), nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    UINT8 Whole[MAX_DEVICE_PATH];
    if (CompleteShortFormPath(Option.FilePath, Option.FilePathLength, Whole, sizeof Whole)) {
      Status = ImageTables.BootServices->LoadImage(TRUE, ImageTables.ImageHandle, Whole, nullptr, 0,
                                                   &Image);
    }
  }
  Trace(
      TEXT_LINE().Text("boot-option number=").Hex(Number, 4).Text(" load-status=").Hex(Status, 16));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(ImageTables.BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                          reinterpret_cast<void **>(&Loaded)))) {
    Loaded->LoadOptions = Option.OptionalData;
    Loaded->LoadOptionsSize = Option.OptionalDataSize;
  }
  ShowField(LoginFieldPrompt, "Starting the operating system.");
  Status = ImageTables.BootServices->StartImage(Image, nullptr, nullptr);
  Trace(TEXT_LINE()
            .Text("boot-option number=")
            .Hex(Number, 4)
            .Text(" start-status=")
            .Hex(Status, 16));
  return Status;
}

}  // namespace

EFI_STATUS StartNextBootOption() {
  EFI_RUNTIME_SERVICES *Runtime = ImageTables.RuntimeServices;
  UINT16 Current = 0;
  UINTN Size = sizeof Current;
  EFI_STATUS Status =
      Runtime->GetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, &Current);
  // Without BootCurrent no boot manager started the login: the platform's own boot command
  // did (a locked U-Boot's bootefi of the file), and every option of BootOrder comes after it.
  const BOOLEAN AsBootOption = Status != EFI_NOT_FOUND;
  if (AsBootOption && (EFI_ERROR(Status) || Size != sizeof Current)) {
    Trace(TEXT_LINE().Text("boot-next boot-current-status=").Hex(Status, 16));
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINT16 Order[MAX_BOOT_ORDER];
  Size = sizeof Order;
  Status = Runtime->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, Order);
  if (EFI_ERROR(Status)) {
    Trace(TEXT_LINE().Text("boot-next boot-order-status=").Hex(Status, 16));
    return Status;
  }
  const UINTN Count = Size / sizeof Order[0];
  // The options after the login's own; all of them when the login was started otherwise
  // (BootNext, say) and is not in the order.
  UINTN First = 0;
  for (UINTN Index = 0; Index < Count && AsBootOption; Index++) {
    if (Order[Index] == Current) {
      First = Index + 1;
      break;
    }
  }
  UINT8 *Data = nullptr;
  // Pool memory, never freed: the optional data is the started image's LoadOptions for as
  // long as it runs.
  Status = ImageTables.BootServices->AllocatePool(EfiLoaderData, MAX_LOAD_OPTION,
                                                  reinterpret_cast<void **>(&Data));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Trace(TEXT_LINE().Text("boot-next current=").Hex(Current, 4).Text(" options=").Decimal(Count));
  for (UINTN Index = First; Index < Count; Index++) {
    if (AsBootOption && Order[Index] == Current) {
      continue;
    }
    CHAR16 Name[] = u"Boot0000";
    constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    for (UINTN Digit = 0; Digit < 4; Digit++) {
      Name[4 + Digit] = static_cast<CHAR16>(HEX_DIGITS[(Order[Index] >> (12 - 4 * Digit)) & 0xF]);
    }
    Size = MAX_LOAD_OPTION;
    LOAD_OPTION Option = {};
    if (EFI_ERROR(Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, Data)) ||
        !ParseLoadOption(Data, Size, &Option) || (Option.Attributes & LOAD_OPTION_ACTIVE) == 0 ||
        (Option.Attributes & LOAD_OPTION_CATEGORY) != LOAD_OPTION_CATEGORY_BOOT) {
      continue;
    }
    (void)StartOption(Order[Index], Option);
  }
  return EFI_NOT_FOUND;
}

// The simple file system and file protocols: the login demo reads its command file with them.
#pragma once

#include "platform/efi_base.h"

// Declares the two interfaces that lead from a volume's handle to the bytes of a file. OpenVolume
// yields the root directory as an EFI_FILE_PROTOCOL, Open on that yields a file, and Read fills a
// buffer from it. The root and the file are separate handles, each needing its own Close.
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_FILE_MODE_READ 0x0000000000000001ULL

struct EFI_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// *BufferSize is the capacity on entry and the number of bytes read on return; 0 with success
// means the end of the file. It must be set again before each call.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);

// Only Open, Close and Read are called; the other members keep their places.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  void *Delete;
  EFI_FILE_READ Read;
  void *Write;
  void *GetPosition;
  void *SetPosition;
  void *GetInfo;
  void *SetInfo;
  void *Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open at 8");
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16, "Close at 16");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32, "Read at 32");
// Revision and ten pointers: 8 + 10 * 8 = 88.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88, "EFI_FILE_PROTOCOL size (revision 1)");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume at 8");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16,
              "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL size");

// The serial port interface, through which the alert reaches the terminal's bell: the
// firmware's text console turns a BEL character into '?', so the byte goes to the port itself.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID EFI_SERIAL_IO_PROTOCOL_GUID = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

struct EFI_SERIAL_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_WRITE)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize,
                                             void *Buffer);

// Only Write is called; the other members keep their places.
struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  void *Reset;
  void *SetAttributes;
  void *SetControl;
  void *GetControl;
  EFI_SERIAL_WRITE Write;
  void *Read;
  void *Mode;
};
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Write) == 40, "Write at 40");
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 64, "EFI_SERIAL_IO_PROTOCOL size");

// A PCI device as its bus driver publishes it: the lock reads a card's vendor and device ID
// through its configuration-space access before it lets the card's option ROM run. Only the
// members up to the ROM's image are declared, the ones the lock calls typed.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
};

struct EFI_PCI_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                        EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count,
                                                        void *Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  void *MemRead;
  void *MemWrite;
  void *IoRead;
  void *IoWrite;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  void *GetLocation;
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  UINT64 RomSize;
  void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 6 * sizeof(void *), "Pci after Mem and Io");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 18 * sizeof(void *),
              "RomSize after the eighteen pointers");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 20 * sizeof(void *), "RomImage is the last member");

// Configuration space: the vendor ID at 0, the device ID at 2.
#define PCI_VENDOR_DEVICE_OFFSET 0

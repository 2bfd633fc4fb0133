// The debug channel: bytes written to I/O port 0x402, which QEMU's isa-debugcon device
// collects. Only tests turn it on; nothing written here may ever carry a secret.
#pragma once

#include "platform/efi_base.h"

#define DEBUG_CHANNEL_PORT 0x402
// QEMU's isa-debug-exit device: writing V ends the machine with exit code (V << 1) | 1.
#define DEBUG_EXIT_PORT 0xF4

inline void WritePortByte(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

inline void DebugChannelWrite(const char *Text) {
  for (; *Text != '\0'; Text++) {
    WritePortByte(DEBUG_CHANNEL_PORT, static_cast<UINT8>(*Text));
  }
}

// The debug channel on x64: I/O port 0x402, which QEMU's isa-debugcon device collects, and
// the isa-debug-exit device at port 0xf4, which ends the machine with (V << 1) | 1.
#include "platform/debug_channel.h"

namespace {

constexpr UINT16 DEBUG_CHANNEL_PORT = 0x402;
constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;

inline void WritePortByte(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

}  // namespace

void DebugChannelWrite(const char *Text) {
  for (; *Text != '\0'; Text++) {
    WritePortByte(DEBUG_CHANNEL_PORT, static_cast<UINT8>(*Text));
  }
}

void DebugExit(UINT8 Code) {
  WritePortByte(DEBUG_EXIT_PORT, Code);
}

// The debug channel on AArch64: the virt machine has no I/O ports, so the channel is QEMU's
// semihosting (HLT #0xF000, started with -semihosting-config enable=on,chardev=...), whose
// SYS_WRITE0 call writes a string to the chardev and whose SYS_EXIT call ends the machine.
// With semihosting off the HLT instruction is undefined and stops the firmware: only a
// machine started for tests may have the trace turned on.
#include "platform/debug_channel.h"

namespace {

constexpr UINT64 SYS_WRITE0 = 0x04;
constexpr UINT64 SYS_EXIT = 0x18;
// SYS_EXIT's reason for a program that ended of its own accord, with a status of its own.
constexpr UINT64 ADP_STOPPED_APPLICATION_EXIT = 0x20026;

inline UINT64 Semihosting(UINT64 Operation, const void *Parameter) {
  register UINT64 Result __asm__("x0") = Operation;
  register const void *Block __asm__("x1") = Parameter;
  __asm__ __volatile__("hlt #0xf000" : "+r"(Result) : "r"(Block) : "memory");
  return Result;
}

}  // namespace

void DebugChannelWrite(const char *Text) {
  (void)Semihosting(SYS_WRITE0, Text);
}

// The same exit status as the x64 exit device gives, so that the tests read one meaning.
void DebugExit(UINT8 Code) {
  const UINT64 Block[2] = {ADP_STOPPED_APPLICATION_EXIT, (static_cast<UINT64>(Code) << 1) | 1};
  (void)Semihosting(SYS_EXIT, Block);
}

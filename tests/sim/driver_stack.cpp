#include "tests/sim/driver_stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRIVER_STACK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DRIVER_STACK_ASAN 1
#endif

#ifdef DRIVER_STACK_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// Under valgrind's memcheck the driver's frames are tracked like any other: a local read
// before it is written is reported. The painted stack tells memcheck what it is, and the
// checker's own looks at dead frames are kept out of the reports.
#include "tests/sim/host_cpu.h"
#include "tests/sim/memcheck.h"

namespace sim {

namespace {

// AddressSanitizer keeps its own picture of which stack is in use; every switch is announced
// to it, or it takes the other stack's frames for wild accesses.
void AnnounceSwitch(void **FakeStack, const void *Bottom, size_t Size) {
#ifdef DRIVER_STACK_ASAN
  __sanitizer_start_switch_fiber(FakeStack, Bottom, Size);
#else
  (void)FakeStack, (void)Bottom, (void)Size;
#endif
}

void SwitchDone(void *FakeStack, const void **OldBottom, size_t *OldSize) {
#ifdef DRIVER_STACK_ASAN
  __sanitizer_finish_switch_fiber(FakeStack, OldBottom, OldSize);
#else
  (void)FakeStack, (void)OldBottom, (void)OldSize;
#endif
}

[[noreturn]] void Fail(const char *Why) {
  std::fprintf(stderr, "driver stack: %s\n", Why);
  std::abort();
}

// A page below the stack that faults, so that a run deeper than the stack stops at once.
constexpr size_t GUARD = 4096;

}  // namespace

struct DriverStack::Context {
  ucontext_t Host{};
  ucontext_t Driver{};
  void (*Body)(void *) = nullptr;
  void *BodyArgument = nullptr;
  const void *HostBottom = nullptr;
  size_t HostSize = 0;
  UINT8 *Bottom = nullptr;
  size_t Size = 0;
  UINT8 Paint = DriverStack::PAINT;
  unsigned ValgrindId = 0;
  // The used part, as last measured; a run makes it unknown again.
  bool UsedKnown = true;
  size_t UsedSize = 0;
  // The copy at the first firmware call of a run, when asked for.
  bool SnapshotPending = false;
  bool SnapshotTaken = false;
  std::vector<UINT8> Snapshot;
};

DriverStack::Context *DriverStack::Running_ = nullptr;

DriverStack::DriverStack(size_t Size, UINT8 Paint) : Context_(new Context) {
  void *Mapping =
      mmap(nullptr, Size + GUARD, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Fail("cannot map the stack");
  }
  if (mprotect(Mapping, GUARD, PROT_NONE) != 0) {
    Fail("cannot protect the guard page");
  }
  Context_->Bottom = static_cast<UINT8 *>(Mapping) + GUARD;
  Context_->Size = Size;
  Context_->Paint = Paint;
  Context_->ValgrindId = VALGRIND_STACK_REGISTER(Context_->Bottom, Context_->Bottom + Size);
  std::memset(Context_->Bottom, Paint, Size);
}

DriverStack::~DriverStack() {
  VALGRIND_STACK_DEREGISTER(Context_->ValgrindId);
  munmap(Context_->Bottom - GUARD, Context_->Size + GUARD);
  delete Context_;
}

void DriverStack::Start() {
  Context *Active = Running_;
  SwitchDone(nullptr, &Active->HostBottom, &Active->HostSize);
  // An EFIAPI function saves the vector registers its convention preserves on its stack for
  // its caller (xmm6 to xmm15 on x64, d8 to d15 on AArch64), and anything may spill the
  // others. They hold whatever this process computed last (a model's digest, say), so the run
  // starts with them cleared (the preserved ones through the run's context), and the others
  // are cleared again when the driver returns (the driver may leave its own values in them):
  // what the painted stack holds is then the driver's own.
  ClearScratchVectorRegisters();
  Active->Body(Active->BodyArgument);
  ClearScratchVectorRegisters();
  // This run's frames are done for good: no fake stack to keep.
  AnnounceSwitch(nullptr, Active->HostBottom, Active->HostSize);
  setcontext(&Active->Host);
  Fail("came back from the end of a run");
}

void DriverStack::Enter(void (*Function)(void *), void *Argument) {
  Context *Active = Context_;
  if (Running_ != nullptr) {
    Fail("runs do not nest");
  }
  Running_ = Active;
  Active->UsedKnown = false;
  Active->Body = Function;
  Active->BodyArgument = Argument;
  if (getcontext(&Active->Driver) != 0) {
    Fail("getcontext");
  }
  Active->Driver.uc_stack.ss_sp = Active->Bottom;
  Active->Driver.uc_stack.ss_size = Active->Size;
  Active->Driver.uc_link = nullptr;
  // Likewise the general registers that functions save: the run starts with them zero,
  // not with this function's values.
  ClearContextRegisters(&Active->Driver);
  makecontext(&Active->Driver, &DriverStack::Start, 0);

  Active->SnapshotTaken = false;

  void *FakeStack = nullptr;
  AnnounceSwitch(&FakeStack, Active->Bottom, Active->Size);
  swapcontext(&Active->Host, &Active->Driver);
  SwitchDone(FakeStack, nullptr, nullptr);
  Running_ = nullptr;
  Active->SnapshotPending = false;
  // The run is over: its dead frames are now the checker's to read.
  VALGRIND_MAKE_MEM_DEFINED(Active->Bottom, Active->Size);
}

// Raw stores: the dead part may still carry the sanitizer's marks of frames long gone.
__attribute__((no_sanitize("address"))) void DriverStack::PaintBelow(const void *Below,
                                                                     size_t Depth) {
  const Context *Active = Running_;
  if (Active == nullptr) {
    return;
  }
  auto *End = static_cast<volatile UINT8 *>(const_cast<void *>(Below));
  volatile UINT8 *Bottom = Active->Bottom;
  if (End <= Bottom || End > Bottom + Active->Size) {
    return;
  }
  volatile UINT8 *From = static_cast<size_t>(End - Bottom) > Depth ? End - Depth : Bottom;
  const UINT8 Paint = Active->Paint;
  // The dead part is not the driver's to use: to memcheck it stays unaddressable, and a frame
  // that grows into it later starts undefined, paint or not.
  const size_t Length = static_cast<size_t>(End - From);
  VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(const_cast<UINT8 *>(From), Length);
  // Byte by byte up to a word boundary, then a word at a time: this runs on every call.
  while (From < End && reinterpret_cast<uintptr_t>(From) % 8 != 0) {
    *From++ = Paint;
  }
  const UINT64 Painted = 0x0101010101010101ULL * Paint;
  while (From + 8 <= End) {
    *reinterpret_cast<volatile UINT64 *>(From) = Painted;
    From += 8;
  }
  while (From < End) {
    *From++ = Paint;
  }
  VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(const_cast<UINT8 *>(End - Length), Length);
}

void DriverStack::SnapshotAtFirstFirmwareCall() {
  Context_->SnapshotPending = true;
}

// Raw loads, for the same reason as PaintBelow; what the copy holds is the checker's.
__attribute__((no_sanitize("address"))) void DriverStack::AtFirmwareCall() {
  Context *Active = Running_;
  if (Active == nullptr || !Active->SnapshotPending) {
    return;
  }
  Active->SnapshotPending = false;
  Active->SnapshotTaken = true;
  Active->Snapshot.resize(Active->Size);
  VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(Active->Bottom, Active->Size);
  const volatile UINT8 *From = Active->Bottom;
  for (size_t Index = 0; Index < Active->Size; Index++) {
    Active->Snapshot[Index] = From[Index];
  }
  VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(Active->Bottom, Active->Size);
  VALGRIND_MAKE_MEM_DEFINED(Active->Snapshot.data(), Active->Size);
}

std::vector<bool> DriverStack::ChangedSinceSnapshot() const {
  const std::pair<const UINT8 *, size_t> Part = Used();
  const size_t Offset = static_cast<size_t>(Part.first - Context_->Bottom);
  std::vector<bool> Changed(Part.second);
  for (size_t Index = 0; Index < Part.second; Index++) {
    const UINT8 Before =
        Context_->SnapshotTaken ? Context_->Snapshot[Offset + Index] : Context_->Paint;
    Changed[Index] = Part.first[Index] != Before;
  }
  return Changed;
}

std::pair<const UINT8 *, size_t> DriverStack::Memory() const {
  return {Context_->Bottom, Context_->Size};
}

UINT8 DriverStack::Paint() const {
  return Context_->Paint;
}

std::pair<const UINT8 *, size_t> DriverStack::Used() const {
  if (Context_->UsedKnown) {
    return {Context_->Bottom + Context_->Size - Context_->UsedSize, Context_->UsedSize};
  }
  const UINT8 *Bottom = Context_->Bottom;
  const size_t Size = Context_->Size;
  // Eight bytes at a time over the untouched depths, then byte by byte.
  const UINT8 Paint = Context_->Paint;
  const UINT64 Painted = 0x0101010101010101ULL * Paint;
  const auto *Words = reinterpret_cast<const UINT64 *>(Bottom);
  size_t Index = 0;
  while (Index + sizeof Painted <= Size && Words[Index / sizeof Painted] == Painted) {
    Index += sizeof Painted;
  }
  while (Index < Size && Bottom[Index] == Paint) {
    Index++;
  }
  Context_->UsedKnown = true;
  Context_->UsedSize = Size - Index;
  return {Bottom + Index, Size - Index};
}

void DriverStack::Repaint() {
  const std::pair<const UINT8 *, size_t> Part = Used();
  std::memset(const_cast<UINT8 *>(Part.first), Context_->Paint, Part.second);
  Context_->UsedKnown = true;
  Context_->UsedSize = 0;
}

void DriverStack::Repaint(UINT8 Paint) {
  Context_->Paint = Paint;
  std::memset(Context_->Bottom, Paint, Context_->Size);
  Context_->UsedKnown = true;
  Context_->UsedSize = 0;
}

}  // namespace sim

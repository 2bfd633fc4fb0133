// Footprint benchmark of the shipped driver image on the simulated firmware. Not a test: it
// measures and prints; tools/footprint-report turns its output into the footprint table.
//
//   footprint_bench stack [IMAGE]
//     Runs DriverEntry and every operation of the record, in several scenarios each, on a
//     painted stack and prints the deepest stack use of each, in bytes.
//   footprint_bench instructions [IMAGE]
//     Runs start-up and a few password entries, each as a phase of its own. Under callgrind
//     (--collect-atstart=no) a phase is collected alone and dumped under its name; the image's
//     address range is printed first, so that the report counts only the instructions spent
//     inside the driver, not those of the simulated firmware.
//
// Stack depth: the driver is entered on a stack of its own, painted beforehand. The depth of a
// call is the distance from the stack pointer at the call instruction down to the deepest byte
// that is no longer paint; every scenario runs twice, with two paint patterns, so that a byte
// the driver happens to write with the paint value cannot hide. The return address of the call
// into the driver counts, and so do the return addresses of the driver's calls into the
// firmware (they lie in the driver's stack); the firmware's own frames do not, because every
// function of the simulated firmware's tables is reached through a trampoline that carries the
// call over to a separate stack.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/firmware_services.h"
#include "provider/password_provider.h"
#include "tests/sim/driver_under_test.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif
#endif
#ifndef CALLGRIND_TOGGLE_COLLECT
// Without valgrind's headers the instruction phases still run, they are just not counted.
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(Name) ((void)(Name))
#endif

// --- Entering the driver, and leaving it, on stacks of the benchmark's choosing ----------------

extern "C" {
// Calls Function, an EFIAPI function of up to seven arguments, on the stack that ends at
// StackTop (16-byte aligned). Returns rax.
UINT64 FootprintCallOnStack(const void *Function, const UINT64 *Arguments, UINT8 *StackTop);
// FootprintTrampolines + 16 * N stands in for the firmware function FootprintTargets[N].
extern const char FootprintTrampolines[];
void *FootprintTargets[32];
UINT8 *FootprintFirmwareStackTop;
UINT8 *FootprintDriverStackPointer;
}

// FootprintCallOnStack is called in the System V convention (rdi = function, rsi = arguments,
// rdx = stack top) and calls the driver in the UEFI one: four arguments in rcx, rdx, r8 and r9,
// the next three above the 32-byte home area. The 64 bytes it reserves are the caller's area.
//
// A trampoline keeps the driver's stack pointer, moves to the firmware stack, copies the three
// stack arguments that any firmware call here may have (one at most is used) and calls the
// real function. rax, r10 and r11 are volatile in the UEFI convention and carry no arguments,
// so rcx, rdx, r8 and r9 pass through untouched. Nothing calls back into the driver from the
// firmware, so one saved stack pointer suffices.
asm(R"(
  .text
  .globl FootprintCallOnStack
FootprintCallOnStack:
  pushq %rbp
  movq %rsp, %rbp
  movq %rdi, %rax
  movq %rsi, %r10
  movq %rdx, %rsp
  subq $64, %rsp
  movq 32(%r10), %r11
  movq %r11, 32(%rsp)
  movq 40(%r10), %r11
  movq %r11, 40(%rsp)
  movq 48(%r10), %r11
  movq %r11, 48(%rsp)
  movq (%r10), %rcx
  movq 8(%r10), %rdx
  movq 16(%r10), %r8
  movq 24(%r10), %r9
  callq *%rax
  movq %rbp, %rsp
  popq %rbp
  retq

FootprintTrampolineCommon:
  movq %rsp, FootprintDriverStackPointer(%rip)
  leaq FootprintTargets(%rip), %r10
  movq (%r10,%r11,8), %r10
  movq %rsp, %rax
  movq FootprintFirmwareStackTop(%rip), %rsp
  subq $64, %rsp
  movq 40(%rax), %r11
  movq %r11, 32(%rsp)
  movq 48(%rax), %r11
  movq %r11, 40(%rsp)
  movq 56(%rax), %r11
  movq %r11, 48(%rsp)
  callq *%r10
  movq FootprintDriverStackPointer(%rip), %rsp
  retq

  .balign 16
  .globl FootprintTrampolines
FootprintTrampolines:
  .set FootprintIndex, 0
  .rept 32
  .balign 16
  movl $FootprintIndex, %r11d
  jmp FootprintTrampolineCommon
  .set FootprintIndex, FootprintIndex + 1
  .endr
)");

namespace {

constexpr size_t TRAMPOLINE_COUNT = sizeof FootprintTargets / sizeof FootprintTargets[0];
constexpr size_t TRAMPOLINE_SIZE = 16;
constexpr size_t MAX_ARGUMENTS = 7;  // ReadPassword
constexpr size_t CALLER_AREA = 64;   // reserved by FootprintCallOnStack below its stack top

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "footprint_bench: %s\n", Why.c_str());
  std::exit(2);
}

class Stack {
 public:
  explicit Stack(size_t Size) : Size_(Size) {
    void *Memory = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) {
      Fail("cannot map a stack");
    }
    Base_ = static_cast<UINT8 *>(Memory);
  }
  ~Stack() { munmap(Base_, Size_); }
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  UINT8 *Base() const { return Base_; }
  UINT8 *Top() const { return Base_ + Size_; }
  size_t Size() const { return Size_; }

 private:
  size_t Size_;
  UINT8 *Base_ = nullptr;
};

// --- How a scenario reaches the driver --------------------------------------------------------

// Calls into the driver go through a Caller: directly for the instruction count, on the
// painted stack for the stack depth.
class Caller {
 public:
  virtual ~Caller() = default;
  // Prepares a fresh simulated firmware before the driver first sees it.
  virtual void Attach(sim::SimFirmware &Fw) = 0;
  virtual UINT64 Call(const std::string &Operation, const void *Function,
                      std::vector<UINT64> Arguments) = 0;
};

class StackCaller : public Caller {
 public:
  StackCaller() : FirmwareStack_(1 << 20), DriverStack_(64 * 1024) {}

  void SetPaint(UINT8 Paint) { Paint_ = Paint; }
  const std::map<std::string, size_t> &Peaks() const { return Peaks_; }

  void Attach(sim::SimFirmware &Fw) override {
    Used_ = 0;
    EFI_SYSTEM_TABLE *System = Fw.SystemTable();
    Wrap(System->BootServices->LocateProtocol);
    Wrap(System->BootServices->InstallProtocolInterface);
    Wrap(System->BootServices->CreateEvent);
    Wrap(System->BootServices->SetTimer);
    Wrap(System->BootServices->CheckEvent);
    Wrap(System->BootServices->CloseEvent);
    Wrap(System->RuntimeServices->SetVariable);
    Wrap(System->RuntimeServices->GetVariable);
    Wrap(System->ConIn->Reset);
    Wrap(System->ConIn->ReadKeyStroke);
    Wrap(System->ConOut->OutputString);
    Wrap(System->ConOut->SetAttribute);
    Wrap(System->ConOut->SetCursorPosition);
    Wrap(System->ConOut->EnableCursor);
    Wrap(Fw.Digest.Protocol.Digest);
    Wrap(Fw.Prompt.Protocol.Update);
    Wrap(Fw.Alert.Protocol.Alert);
    Wrap(Fw.Layout.Protocol.ConvertString);
    Wrap(Fw.Layout.Protocol.ConvertKey);
    Wrap(Fw.Layout.Protocol.SelectLayout);
    Wrap(Fw.Store.Protocol.ReadByte);
    FootprintFirmwareStackTop = FirmwareStack_.Top();
  }

  UINT64 Call(const std::string &Operation, const void *Function,
              std::vector<UINT64> Arguments) override {
    Arguments.resize(MAX_ARGUMENTS, 0);
    UINT8 *StackTop = DriverStack_.Top();
    const UINT8 *StackPointerAtCall = StackTop - CALLER_AREA;
    std::memset(DriverStack_.Base(), Paint_, DriverStack_.Size());
    const UINT64 Result = FootprintCallOnStack(Function, Arguments.data(), StackTop);
    const UINT8 *Deepest = StackPointerAtCall;
    for (const UINT8 *Byte = DriverStack_.Base(); Byte < StackPointerAtCall; Byte++) {
      if (*Byte != Paint_) {
        Deepest = Byte;
        break;
      }
    }
    if (Deepest == DriverStack_.Base()) {
      Fail(Operation + " ran off the painted stack");
    }
    size_t &Peak = Peaks_[Operation];
    Peak = std::max(Peak, static_cast<size_t>(StackPointerAtCall - Deepest));
    return Result;
  }

 private:
  template <typename Function>
  void Wrap(Function &Slot) {
    if (Slot == nullptr) {
      return;
    }
    if (Used_ == TRAMPOLINE_COUNT) {
      Fail("more firmware functions than trampolines");
    }
    const void *Trampoline = FootprintTrampolines + Used_ * TRAMPOLINE_SIZE;
    std::memcpy(&FootprintTargets[Used_], &Slot, sizeof Slot);
    std::memcpy(&Slot, &Trampoline, sizeof Slot);
    Used_++;
  }

  Stack FirmwareStack_;
  Stack DriverStack_;
  size_t Used_ = 0;
  UINT8 Paint_ = 0xA5;
  std::map<std::string, size_t> Peaks_;
};

// Calls the driver on the benchmark's own stack; under callgrind, only these calls are
// collected.
class CountingCaller : public Caller {
 public:
  void Attach(sim::SimFirmware & /*Fw*/) override {}
  UINT64 Call(const std::string & /*Operation*/, const void *Function,
              std::vector<UINT64> Arguments) override {
    Arguments.resize(MAX_ARGUMENTS, 0);
    using Seven = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
    Seven Target;
    std::memcpy(&Target, &Function, sizeof Target);
    CALLGRIND_TOGGLE_COLLECT;
    const UINT64 Result = Target(Arguments[0], Arguments[1], Arguments[2], Arguments[3],
                                 Arguments[4], Arguments[5], Arguments[6]);
    CALLGRIND_TOGGLE_COLLECT;
    return Result;
  }
};

// --- The driver on a fresh simulated firmware ---------------------------------------------------

UINT64 Address(const void *Pointer) {
  return reinterpret_cast<UINT64>(Pointer);
}

template <typename Function>
const void *Code(Function Pointer) {
  const void *Raw;
  std::memcpy(&Raw, &Pointer, sizeof Raw);
  return Raw;
}

std::vector<UINT8> ReadImage(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::vector<UINT8> Bytes((std::istreambuf_iterator<char>(File)),
                           std::istreambuf_iterator<char>());
  if (Bytes.empty()) {
    Fail("cannot read the driver image " + Path);
  }
  return Bytes;
}

// One loaded image on one fresh firmware; every call goes through the caller.
class Run {
 public:
  Run(const std::vector<UINT8> &File, Caller &Through) : Caller_(Through) {
    std::string Error;
    Image_ = sim::LoadPeImage(File, &Error);
    if (!Image_) {
      Fail("cannot load the image: " + Error);
    }
  }

  sim::SimFirmware Fw;
  const sim::PeImage &Image() const { return *Image_; }

  EFI_STATUS Start() {
    Caller_.Attach(Fw);
    const void *Entry = Code(Image_->Entry());
    return Caller_.Call("DriverEntry", Entry, {0x1000, Address(Fw.SystemTable())});
  }

  PASSWORD_PROVIDER_PROTOCOL *Record() {
    auto *Installed =
        static_cast<PASSWORD_PROVIDER_PROTOCOL *>(Fw.Installed(PASSWORD_PROVIDER_PROTOCOL_GUID));
    if (Installed == nullptr) {
      Fail("start-up installed no record");
    }
    return Installed;
  }

  UINT32 Simple(const std::string &Operation, PROVIDER_SIMPLE_OPERATION Function) {
    return static_cast<UINT32>(Caller_.Call(Operation, Code(Function), {Address(Record())}));
  }

  UINT32 GetStatus() {
    UINT32 Status = 0;
    UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE] = {};
    return static_cast<UINT32>(Caller_.Call("GetStatus", Code(Record()->GetStatus),
                                            {Address(Record()), Address(&Status), Address(Block)}));
  }

  UINT32 Begin(UINT32 TimeoutSeconds) {
    UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE] = {};
    return static_cast<UINT32>(Caller_.Call(
        "Begin", Code(Record()->Begin), {Address(Record()), TimeoutSeconds, 0, 0, Address(Block)}));
  }

  // The keys' times count from the moment of the call: all of them are there at once.
  UINT32 ReadPassword(std::vector<sim::ScriptedKey> Keys, UINT32 Mode = 3) {
    for (sim::ScriptedKey &Key : Keys) {
      Key.At += Fw.Now;
    }
    Fw.Script(Keys);
    UINT8 Digest[PROVIDER_DIGEST_SIZE] = {};
    return static_cast<UINT32>(
        Caller_.Call("ReadPassword", Code(Record()->ReadPassword),
                     {Address(Record()), 0, 0, 0, Address(&Mode), Address(Digest), sizeof Digest}));
  }

 private:
  Caller &Caller_;
  std::unique_ptr<sim::PeImage> Image_;
};

// Every accepted character of the normal layout, 64 of them: the longest password.
std::u16string LongestPassword() {
  std::u16string Text = u" ;";
  for (CHAR16 C = u'0'; C <= u'9'; C++) Text += C;
  for (CHAR16 C = u'A'; C <= u'Z'; C++) Text += C;
  for (CHAR16 C = u'a'; C <= u'z'; C++) Text += C;
  return Text;
}

std::vector<sim::ScriptedKey> Keys(const std::u16string &Text, bool Enter = true) {
  std::vector<sim::ScriptedKey> Script = sim::Type(Text);
  if (Enter) {
    Script.push_back(sim::Enter());
  }
  return Script;
}

void SpecialLayout(sim::SimFirmware &Fw) {
  Fw.StoreBytes[LAYOUT_STORE_OFFSET_HIGH] = 0x04;
  Fw.StoreBytes[LAYOUT_STORE_OFFSET_LOW] = 0x12;
}

// --- Stack depth --------------------------------------------------------------------------------

// Each scenario starts from a freshly loaded image on a fresh firmware, so it can run once per
// paint pattern with the same effect.
void StackScenarios(const std::vector<UINT8> &File, StackCaller &Through) {
  {  // start-up that fails at the first lookup
    Run R(File, Through);
    R.Fw.Remove(PASSWORD_DIGEST_PROTOCOL_GUID);
    R.Start();
  }
  {  // the small operations, armed and not
    Run R(File, Through);
    R.Start();
    PASSWORD_PROVIDER_PROTOCOL *Record = R.Record();
    R.Simple("Initialize", Record->Initialize);
    R.GetStatus();
    R.Begin(10);
    R.GetStatus();
    R.Simple("End", Record->End);
    R.Simple("Reserved", Record->Reserved1);
    R.Simple("Reserved", Record->Reserved2);
    R.Simple("Reserved", Record->Reserved3);
    R.Begin(0);
    R.Simple("Terminate", Record->Terminate);
    R.ReadPassword({});  // not armed
  }
  {  // the normal layout: every kind of key, the longest password and the time-out
    Run R(File, Through);
    R.Start();
    R.Begin(1);
    R.ReadPassword({});  // times out after three ticks
    R.ReadPassword(Keys(u"a"));
    std::vector<sim::ScriptedKey> Script = {sim::F1(), sim::F1(), sim::Backspace(),
                                            sim::Char(u':')};
    for (const sim::ScriptedKey &Key : Keys(LongestPassword() + u"x", false)) {
      Script.push_back(Key);
    }
    Script.push_back(sim::Backspace());
    Script.push_back(sim::Enter());
    R.ReadPassword(Script);
    R.ReadPassword({sim::Enter()});
  }
  {  // no timer event: the wait polls the keyboard alone
    Run R(File, Through);
    R.Fw.CreateEventStatus = EFI_OUT_OF_RESOURCES;
    R.Start();
    R.Begin(5);
    R.ReadPassword(Keys(u"abc"));
  }
  {  // the special layout: detection, the indicator, keys converted one by one
    Run R(File, Through);
    SpecialLayout(R.Fw);
    R.Start();
    R.Begin(10);
    R.ReadPassword(Keys(LongestPassword() + u"x"));
  }
}

int MeasureStack(const std::vector<UINT8> &File) {
  StackCaller Through;
  for (UINT8 Paint : {0xA5, 0x5A}) {
    Through.SetPaint(Paint);
    StackScenarios(File, Through);
  }
  for (const auto &[Operation, Depth] : Through.Peaks()) {
    std::printf("stack %s %zu\n", Operation.c_str(), Depth);
  }
  return 0;
}

// --- Instructions -------------------------------------------------------------------------------

// The phases and what each runs; the report derives the per-key figure from the last two.
int CountInstructions(const std::vector<UINT8> &File) {
  CountingCaller Through;
  Run R(File, Through);
  std::printf("image 0x%llx 0x%llx\n", static_cast<unsigned long long>(Address(R.Image().Base())),
              static_cast<unsigned long long>(R.Image().Size()));
  std::fflush(stdout);

  if (R.Start() != EFI_SUCCESS) {
    Fail("start-up failed");
  }
  CALLGRIND_DUMP_STATS_AT("start-up");
  R.Begin(10);
  CALLGRIND_DUMP_STATS_AT("Begin");
  R.ReadPassword({sim::Enter()});
  CALLGRIND_DUMP_STATS_AT("ReadPassword-empty");
  R.ReadPassword(Keys(u"a"));
  CALLGRIND_DUMP_STATS_AT("ReadPassword-1");
  R.ReadPassword(Keys(LongestPassword()));
  CALLGRIND_DUMP_STATS_AT("ReadPassword-64");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s stack|instructions [IMAGE]\n", argv[0]);
    return 2;
  }
  const std::string Mode = argv[1];
  const std::vector<UINT8> File = ReadImage(argc == 3 ? argv[2] : sim::ShippedImagePath());
  if (Mode == "stack") {
    return MeasureStack(File);
  }
  if (Mode == "instructions") {
    return CountInstructions(File);
  }
  std::fprintf(stderr, "unknown mode %s\n", Mode.c_str());
  return 2;
}

// Footprint benchmark of the shipped driver image on the simulated firmware. Not a test: it
// measures and prints; tools/footprint-report turns its output into the footprint table.
//
//   footprint_bench stack [IMAGE]
//     Runs DriverEntry and every operation of the record, in several scenarios each, on a
//     painted stack and prints the deepest stack use of each, in bytes.
//   footprint_bench instructions [IMAGE [PHASES]]
//     Runs start-up and a few password entries, each as a phase of its own. Under callgrind
//     (--collect-atstart=no) a phase is collected alone and dumped under its name; the image's
//     address range is printed first, so that the report counts only the instructions spent
//     inside the driver, not those of the simulated firmware.
//
// Stack depth: the driver is entered through sim::CallEfi on a sim::DriverStack, painted
// beforehand. The depth of a call is the distance from the stack pointer at the call
// instruction down to the deepest byte that is no longer paint; every scenario runs twice,
// with two paint patterns, so that a byte the driver happens to write with the paint value
// cannot hide. The return address of the call into the driver counts, and so do the return
// addresses of the driver's calls into the firmware (they lie in the driver's stack); the
// firmware's own frames do not, because the driver reaches the simulated firmware through
// sim::TracedFirmware, whose trampolines carry every call over to a stack of their own.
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
#include "tests/sim/driver_stack.h"
#include "tests/sim/driver_under_test.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"
#include "tests/sim/traced_firmware.h"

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

namespace {

constexpr size_t MAX_ARGUMENTS = 7;  // ReadPassword

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "footprint_bench: %s\n", Why.c_str());
  std::exit(2);
}

// --- How a scenario reaches the driver --------------------------------------------------------

// Calls into the driver go through a Caller: directly for the instruction count, on the
// painted stack for the stack depth.
class Caller {
 public:
  virtual ~Caller() = default;
  // Prepares a fresh simulated firmware before the driver first sees it, and gives the system
  // table to start the driver with; Detach lets go of it before it goes.
  virtual EFI_SYSTEM_TABLE *Attach(sim::SimFirmware &Fw) = 0;
  virtual void Detach() {}
  virtual UINT64 Call(const std::string &Operation, const void *Function,
                      std::vector<UINT64> Arguments) = 0;
};

class StackCaller : public Caller {
 public:
  StackCaller() : DriverStack_(64 * 1024) {}

  void SetPaint(UINT8 Paint) { Paint_ = Paint; }
  const std::map<std::string, size_t> &Peaks() const { return Peaks_; }

  EFI_SYSTEM_TABLE *Attach(sim::SimFirmware &Fw) override {
    Traced_.reset();
    Traced_ = std::make_unique<sim::TracedFirmware>(Fw);
    return Traced_->SystemTable();
  }
  void Detach() override { Traced_.reset(); }

  UINT64 Call(const std::string &Operation, const void *Function,
              std::vector<UINT64> Arguments) override {
    UINT64 Words[MAX_ARGUMENTS] = {};
    std::copy(Arguments.begin(), Arguments.end(), Words);
    DriverStack_.Repaint(Paint_);
    UINT64 Result = 0;
    const UINT8 *AreaTop = nullptr;
    DriverStack_.Run([&] {
      Result = sim::CallEfiWords(Function, Words);
      AreaTop = sim::LastCallAreaTop();
    });
    // On x64 CallEfi gives its callee the return address, the home area and three stack
    // arguments; on AArch64 nothing on the stack.
    const UINT8 *StackPointerAtCall = AreaTop - sim::CallAreaSize();
    const std::pair<const UINT8 *, size_t> Used = DriverStack_.Used();
    if (Used.first == DriverStack_.Memory().first) {
      Fail(Operation + " ran off the painted stack");
    }
    size_t &Peak = Peaks_[Operation];
    Peak = std::max(Peak, static_cast<size_t>(StackPointerAtCall - Used.first));
    return Result;
  }

 private:
  sim::DriverStack DriverStack_;
  std::unique_ptr<sim::TracedFirmware> Traced_;
  UINT8 Paint_ = sim::DriverStack::PAINT;
  std::map<std::string, size_t> Peaks_;
};

// Calls the driver on the benchmark's own stack; under callgrind, only these calls are
// collected.
class CountingCaller : public Caller {
 public:
  EFI_SYSTEM_TABLE *Attach(sim::SimFirmware &Fw) override { return Fw.SystemTable(); }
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

  ~Run() { Caller_.Detach(); }

  EFI_STATUS Start() {
    EFI_SYSTEM_TABLE *System = Caller_.Attach(Fw);
    const void *Entry = Code(Image_->Entry());
    return Caller_.Call("DriverEntry", Entry, {0x1000, Address(System)});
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
// With Limit, only the first Limit phases run: where no callgrind can count (AArch64 under
// qemu-user), the report counts the instructions QEMU executes in the image for each prefix of
// the phases and takes the differences.
int CountInstructions(const std::vector<UINT8> &File, size_t Limit) {
  CountingCaller Through;
  Run R(File, Through);
  std::printf("image 0x%llx 0x%llx\n", static_cast<unsigned long long>(Address(R.Image().Base())),
              static_cast<unsigned long long>(R.Image().Size()));
  std::fflush(stdout);

  size_t Done = 0;
  auto Phase = [&](const char *Name) {
    CALLGRIND_DUMP_STATS_AT(Name);
    std::printf("phase %s\n", Name);
    return ++Done == Limit;
  };
  if (R.Start() != EFI_SUCCESS) {
    Fail("start-up failed");
  }
  if (Phase("start-up")) return 0;
  R.Begin(10);
  if (Phase("Begin")) return 0;
  R.ReadPassword({sim::Enter()});
  if (Phase("ReadPassword-empty")) return 0;
  R.ReadPassword(Keys(u"a"));
  if (Phase("ReadPassword-1")) return 0;
  R.ReadPassword(Keys(LongestPassword()));
  Phase("ReadPassword-64");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s stack|instructions [IMAGE [PHASES]]\n", argv[0]);
    return 2;
  }
  const std::string Mode = argv[1];
  const std::vector<UINT8> File = ReadImage(argc >= 3 ? argv[2] : sim::ShippedImagePath());
  if (Mode == "stack") {
    return MeasureStack(File);
  }
  if (Mode == "instructions") {
    return CountInstructions(File, argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0);
  }
  std::fprintf(stderr, "unknown mode %s\n", Mode.c_str());
  return 2;
}

// Checking a scenario: the driver runs on the simulated firmware, on a painted stack of its
// own, and every call it makes, every result and every byte it hands back is compared with the
// model; the invariants hold and nothing of the password is left behind: the scenario and its
// counterpart (every typed character another, of the same kind) run from one forked starting
// point and must leave the driver's stack and module data the same, byte for byte.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "tests/fuzz/scenario.h"
#include "tests/sim/counterpart.h"
#include "tests/sim/driver_stack.h"
#include "tests/sim/sim_firmware.h"
#include "tests/sim/traced_firmware.h"
#include "tests/sim/twin_runs.h"

namespace fuzz {

namespace {

using sim::Call;
using sim::TracedCall;

}  // namespace

Totals &RunTotals() {
  static Totals Figures;
  return Figures;
}

namespace {

// Guard bytes round every area handed to the driver; the area itself starts as AREA_FILL so
// that a zeroed byte shows. The areas come from one fixed arena, in the order a step makes
// them, so that an input and its counterpart hand the driver the same addresses (which it
// keeps in its frames).
constexpr size_t GUARD = 16;
constexpr UINT8 GUARD_FILL = 0xCC;
constexpr UINT8 AREA_FILL = 0xEE;

class GuardedArea {
 public:
  explicit GuardedArea(size_t Size) : Size_(Size) {
    const size_t Needed = (Size + 2 * GUARD + 15) & ~size_t{15};
    if (Next + Needed > sizeof Arena) {
      std::fprintf(stderr, "fuzz checker: the areas of one step outgrow their arena\n");
      std::abort();
    }
    Bytes_ = Arena + Next;
    Next += Needed;
    std::fill(Bytes_, Bytes_ + GUARD, GUARD_FILL);
    std::fill(Bytes_ + GUARD, Bytes_ + GUARD + Size, AREA_FILL);
    std::fill(Bytes_ + GUARD + Size, Bytes_ + 2 * GUARD + Size, GUARD_FILL);
  }
  // Every step starts the arena afresh.
  static void StartStep() { Next = 0; }
  UINT8 *Data() { return Bytes_ + GUARD; }
  std::vector<UINT8> Contents() const {
    return std::vector<UINT8>(Bytes_ + GUARD, Bytes_ + GUARD + Size_);
  }
  bool GuardsIntact() const {
    for (size_t Index = 0; Index < GUARD; Index++) {
      if (Bytes_[Index] != GUARD_FILL || Bytes_[GUARD + Size_ + Index] != GUARD_FILL) {
        return false;
      }
    }
    return true;
  }

 private:
  alignas(16) static inline UINT8 Arena[4096];
  static inline size_t Next = 0;
  size_t Size_;
  UINT8 *Bytes_;
};

std::string Hex(const std::vector<UINT8> &Bytes) {
  std::string Text;
  char Pair[4];
  for (UINT8 Byte : Bytes) {
    std::snprintf(Pair, sizeof Pair, "%02X", Byte);
    Text += Pair;
  }
  return Text;
}

const char *OperationName(Operation What) {
  switch (What) {
    case Operation::Begin:
      return "Begin";
    case Operation::End:
      return "End";
    case Operation::Initialize:
      return "Initialize";
    case Operation::Terminate:
      return "Terminate";
    case Operation::GetStatus:
      return "GetStatus";
    case Operation::Reserved:
      return "Reserved";
    case Operation::Read:
      return "ReadPassword";
  }
  return "?";
}

class Checker {
 public:
  Checker(const Scenario &Run, sim::DriverUnderTest &Driver, sim::TwinRecord &Record)
      : Run_(Run), Driver_(Driver), Record_(Record), Traced_(Fw_), Model_(Run.Firmware) {}

  void Go();

  static sim::DriverStack &Stack() {
    // The driver needs well under 2 KiB even instrumented; a small stack is quick to copy.
    static sim::DriverStack Memory(16 * 1024);
    return Memory;
  }

 private:
  void SetUpFirmware();
  void StartUp();
  bool RunStep(size_t Index, const Step &Next);
  void CompareTrace(size_t From, size_t ModelFrom);
  void CheckWaits(size_t From);
  void CheckReadInvariants(size_t From, const model::ReadOutcome &Expected);
  void CheckRecord();
  void KeepForComparison(size_t Index, const model::ReadOutcome &Expected);
  [[noreturn]] void Diverge(const std::string &What);

  template <typename Body>
  void OnDriverStack(Body &&Call) {
    Stack().Repaint();
    Stack().Run(Call);
  }

  const Scenario &Run_;
  sim::DriverUnderTest &Driver_;
  sim::TwinRecord &Record_;
  sim::SimFirmware Fw_;
  sim::TracedFirmware Traced_;
  model::Model Model_;
  PASSWORD_PROVIDER_PROTOCOL *Provider_ = nullptr;
  std::vector<UINT8> RecordAfterStartUp_;
  std::string Where_ = "start-up";
  const UINT8 *CallAreaTop_ = nullptr;
};

void Checker::Diverge(const std::string &What) {
  std::fprintf(stderr, "\n*** %s build, %s: %s\n", Driver_.Name().c_str(), Where_.c_str(),
               What.c_str());
  std::abort();
}

void Checker::SetUpFirmware() {
  const model::Setup &Fw = Run_.Firmware;
  static const EFI_GUID *const Guids[model::SERVICE_COUNT] = {
      &PASSWORD_DIGEST_PROTOCOL_GUID, &PASSWORD_PROMPT_PROTOCOL_GUID, &KEY_ALERT_PROTOCOL_GUID,
      &KEYBOARD_LAYOUT_PROTOCOL_GUID, &LAYOUT_STORE_PROTOCOL_GUID};
  for (size_t Which = 0; Which < model::SERVICE_COUNT; Which++) {
    if (Run_.Unpublished[Which]) {
      Fw_.Remove(*Guids[Which]);
    } else if (EFI_ERROR(Fw.Lookup[Which])) {
      Fw_.FailLocate(*Guids[Which], Fw.Lookup[Which]);
    }
  }
  Traced_.PaintDeadStack = Run_.PaintDeadStack;
  Fw_.InstallStatus = Fw.InstallStatus;
  Fw_.StoreBytes = Fw.StoreBytes;
  Fw_.StoreFailures = Fw.StoreFailures;
  for (const model::Fault &Planned : Fw.Failures) {
    Fw_.FailCall(Planned.What, Planned.Occurrence, Planned.Status);
  }
  for (const auto &Reported : Fw.Errors) {
    Fw_.ReturnError(Reported.first, Reported.second);
  }
  Fw_.CreateEventStatus = Fw.CreateEventStatus;
  Fw_.CheckEventErrorStatus = Fw.CheckEventErrorStatus;
  Fw_.SetVariableStatus = Fw.SetVariableStatus;
  Fw_.KeyTable = Fw.KeyTable;
  Fw_.StringTable = Fw.StringTable;
  Fw_.ConvertKeyWrites = Fw.ConvertKeyWrites;
  Fw_.DigestBytesWritten = Fw.DigestBytesWritten;
  Fw_.OutputMode.Attribute = Fw.Attribute;
  Fw_.OutputMode.CursorColumn = Fw.CursorColumn;
  Fw_.OutputMode.CursorRow = Fw.CursorRow;
}

void Checker::CompareTrace(size_t From, size_t ModelFrom) {
  const std::vector<TracedCall> &Actual = Traced_.Trace;
  const std::vector<TracedCall> &Expected = Model_.Trace;
  size_t A = From;
  size_t E = ModelFrom;
  while (A < Actual.size() && E < Expected.size() && Actual[A] == Expected[E]) {
    A++;
    E++;
  }
  if (A == Actual.size() && E == Expected.size()) {
    return;
  }
  std::string Text =
      "the calls differ from the model at call " + std::to_string(A - From) + " of this step\n";
  const size_t Context = A - From > 6 ? A - 6 : From;
  for (size_t Index = Context; Index < A; Index++) {
    Text += "    both:     " + sim::Describe(Actual[Index]) + "\n";
  }
  for (size_t Index = A; Index < std::min(Actual.size(), A + 4); Index++) {
    Text += "    driver:   " + sim::Describe(Actual[Index]) + "\n";
  }
  if (A == Actual.size()) Text += "    driver:   (no further call)\n";
  for (size_t Index = E; Index < std::min(Expected.size(), E + 4); Index++) {
    Text += "    expected: " + sim::Describe(Expected[Index]) + "\n";
  }
  if (E == Expected.size()) Text += "    expected: (no further call)\n";
  Diverge(Text);
}

// What holds over the calls of any step, told from the calls alone: one timer event at a
// time, none left open, the cursor hidden whenever the driver does anything but wait.
void Checker::CheckWaits(size_t From) {
  std::set<UINT64> Open;
  bool CursorShown = false;
  for (size_t Index = From; Index < Traced_.Trace.size(); Index++) {
    const TracedCall &Traced = Traced_.Trace[Index];
    switch (Traced.What) {
      case Call::CreateEvent:
        if (Traced.Args[4] != 0) Open.insert(Traced.Args[4]);
        if (Open.size() > 1) Diverge("two timer events open at once");
        break;
      case Call::CloseEvent:
        if (Open.erase(Traced.Args[0]) != 1) Diverge("an event closed that was not open");
        break;
      case Call::SetTimer:
      case Call::CheckEvent:
        if (Open.count(Traced.Args[0]) != 1) Diverge("a timer used that is not open");
        break;
      case Call::EnableCursor:
        CursorShown = Traced.Args[0] != 0;
        break;
      case Call::ReadKeyStroke:
        break;
      default:
        if (CursorShown) {
          Diverge("the cursor is still shown at " + sim::Describe(Traced));
        }
    }
  }
  if (!Open.empty()) Diverge("a timer event is left open after the call");
  if (CursorShown) Diverge("the cursor is left shown after the call");
  if (Fw_.OpenEvents() != 0 || Fw_.MaxOpenEvents > 1 || Fw_.BadEventUse) {
    Diverge("the simulated firmware saw more than one event, or one left open or misused");
  }
}

// What holds over one ReadPassword, told from its calls alone: every alert is 8, every prompt
// update carries a count of at most 64 or a mode, and the 64-byte form is zero past the
// count.
void Checker::CheckReadInvariants(size_t From, const model::ReadOutcome &Expected) {
  UINT64 Count = 0;
  bool CountKnown = false;
  for (size_t Index = From; Index < Traced_.Trace.size(); Index++) {
    const TracedCall &Traced = Traced_.Trace[Index];
    switch (Traced.What) {
      case Call::Alert:
        if (Traced.Args[0] != 8) Diverge("an alert other than 8");
        break;
      case Call::Update:
        if (Traced.Args[1] != 0 || Traced.Args[2] != 0) Diverge("prompt update arguments");
        if (Traced.Args[0] == 2) {
          if (Traced.Args[3] > 64) Diverge("a count above 64");
          Count = Traced.Args[3];
          CountKnown = true;
        } else if (Traced.Args[0] != 3 || Traced.Args[3] > 1) {
          Diverge("a prompt update that is neither a count nor a mode");
        }
        break;
      case Call::ConvertKey:
        if (Traced.Args[0] != 1 || Traced.Args[1] != 0) Diverge("ConvertKey output not 0");
        break;
      case Call::ConvertString:
      case Call::Digest:
        if (Traced.Args[0] != 64 || Traced.Args[1] != 1 || Traced.Data.size() != 64) {
          Diverge("a 64-byte form, a zeroed output area");
        }
        if (CountKnown && (Traced.What == Call::ConvertString || Model_.LayoutActive())) {
          for (size_t Byte = Count; Byte < 64; Byte++) {
            if (Traced.Data[Byte] != 0) Diverge("the password form is not zero past the count");
          }
        }
        break;
      default:
        break;
    }
  }
  (void)Expected;
}

void Checker::CheckRecord() {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Provider_);
  if (!RecordAfterStartUp_.empty() &&
      !std::equal(RecordAfterStartUp_.begin(), RecordAfterStartUp_.end(), Bytes)) {
    Diverge("the provider record changed after start-up");
  }
}

// What this Read leaves for the comparison with the counterpart: the driver's part of its
// stack (everything below the area of the call into it; above lie the checker's own frames,
// whose depth differs between the two processes) and the driver's module data, and, to name a
// difference, the forms the model says the password took in this call.
void Checker::KeepForComparison(size_t Index, const model::ReadOutcome &Expected) {
  const std::string Step = "step " + std::to_string(Index) + ": ";
  const std::pair<const UINT8 *, size_t> Whole = Stack().Memory();
  size_t Size = Whole.second;
  if (CallAreaTop_ > Whole.first && CallAreaTop_ <= Whole.first + Whole.second) {
    Size = static_cast<size_t>(CallAreaTop_ - Whole.first);
  }
  Record_.Keep((Step + "the driver's stack").c_str(), Whole.first, Size);
  for (const auto &Range : Driver_.ModuleData()) {
    Record_.Keep((Step + "the module data").c_str(), Range.first, Range.second);
  }
  for (const std::vector<CHAR16> &Buffer : Expected.Buffers) {
    Record_.KeepForm((Step + "password buffer entries").c_str(), Buffer.data(), 2 * Buffer.size());
  }
  std::vector<CHAR16> Typed;
  for (const TimedKey &Key : Run_.Steps[Index].Keys) Typed.push_back(Key.UnicodeChar);
  Record_.KeepForm((Step + "keys as typed").c_str(), Typed.data(), 2 * Typed.size());
  if (Expected.Digested) {
    Record_.KeepForm((Step + "64-byte password form").c_str(), Expected.Narrow.data(), 64);
    Record_.KeepForm((Step + "converted password form").c_str(), Expected.Converted.data(), 64);
    Record_.KeepForm((Step + "digest service output").c_str(), Expected.Hash.data(), 32);
  }
}

void Checker::StartUp() {
  Provider_ = Driver_.Record();
  if (Provider_ == nullptr) Diverge("no provider record in the driver");
  const EFI_STATUS Expected = Model_.Start(reinterpret_cast<UINT64>(Provider_));
  EFI_STATUS Status = 0;
  EFI_SYSTEM_TABLE *Table = Traced_.SystemTable();
  OnDriverStack([&] { Status = Driver_.Entry(reinterpret_cast<EFI_HANDLE>(0x1000), Table); });
  CompareTrace(0, 0);
  if (Status != Expected) {
    Diverge("start-up returned " + std::to_string(Status) + ", expected " +
            std::to_string(Expected));
  }
  bool ReachedInstall = false;
  for (const TracedCall &Traced : Traced_.Trace) {
    ReachedInstall |= Traced.What == Call::InstallProtocolInterface;
  }
  if (Provider_->ProviderCode != (ReachedInstall ? 24u : 0u)) Diverge("ProviderCode");
  const bool Installed = Fw_.Installed(PASSWORD_PROVIDER_PROTOCOL_GUID) != nullptr;
  if (Installed != !EFI_ERROR(Expected)) Diverge("installation does not match the status");
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Provider_);
  RecordAfterStartUp_.assign(Bytes, Bytes + sizeof *Provider_);
}

bool Checker::RunStep(size_t Index, const Step &Next) {
  Where_ = "step " + std::to_string(Index) + " (" + OperationName(Next.What) + ")";
  Fw_.Now += Next.Pause;
  Model_.Pass(Next.Pause);
  for (const TimedKey &Key : Next.Keys) {
    const sim::ScriptedKey Scripted{static_cast<UINT64>(static_cast<int64_t>(Fw_.Now) + Key.Offset),
                                    Key.ScanCode, Key.UnicodeChar};
    Fw_.Keys.push_back(Scripted);
    Model_.Type(Scripted);
  }
  const size_t From = Traced_.Trace.size();
  const size_t ModelFrom = Model_.Trace.size();
  PASSWORD_PROVIDER_PROTOCOL *Record = Provider_;
  GuardedArea::StartStep();

  switch (Next.What) {
    case Operation::Begin: {
      const UINT32 Expected = Model_.Begin(Next.Timeout);
      GuardedArea Block(16);
      UINT32 Result = 0;
      UINT8 *BlockData = Block.Data();
      OnDriverStack([&] {
        Result = sim::CallEfi(Record->Begin, Record, Next.Timeout, ~0ULL, 0x1234, BlockData);
      });
      if (Result != Expected) Diverge("Begin result");
      if (Block.Contents() != std::vector<UINT8>(16, 0) || !Block.GuardsIntact()) {
        Diverge("Begin block " + Hex(Block.Contents()));
      }
      break;
    }
    case Operation::End:
    case Operation::Initialize:
    case Operation::Terminate:
    case Operation::Reserved: {
      PROVIDER_SIMPLE_OPERATION Simple = Record->End;
      UINT32 Expected;
      if (Next.What == Operation::End) {
        Expected = Model_.End();
      } else if (Next.What == Operation::Reserved) {
        Simple = Next.Slot == 5   ? Record->Reserved1
                 : Next.Slot == 6 ? Record->Reserved2
                                  : Record->Reserved3;
        Expected = Model_.Reserved();
      } else {
        Simple = Next.What == Operation::Initialize ? Record->Initialize : Record->Terminate;
        Expected = Model_.Initialize();
      }
      UINT32 Result = 0;
      OnDriverStack([&] { Result = sim::CallEfi(Simple, Record); });
      if (Result != Expected) Diverge("result " + std::to_string(Result));
      break;
    }
    case Operation::GetStatus: {
      UINT32 ExpectedStatus = 0;
      bool BlockWritten = false;
      const UINT32 Expected = Model_.GetStatus(&ExpectedStatus, &BlockWritten);
      GuardedArea Status(4);
      GuardedArea Block(16);
      UINT32 Result = 0;
      auto *StatusData = reinterpret_cast<UINT32 *>(Status.Data());
      UINT8 *BlockData = Block.Data();
      OnDriverStack(
          [&] { Result = sim::CallEfi(Record->GetStatus, Record, StatusData, BlockData); });
      UINT32 Reported;
      std::memcpy(&Reported, Status.Data(), 4);
      if (Result != Expected || Reported != ExpectedStatus || !Status.GuardsIntact()) {
        Diverge("GetStatus result or status");
      }
      const std::vector<UINT8> ExpectedBlock(16, BlockWritten ? 0 : AREA_FILL);
      if (Block.Contents() != ExpectedBlock || !Block.GuardsIntact()) Diverge("GetStatus block");
      break;
    }
    case Operation::Read: {
      const model::ReadOutcome Expected =
          Model_.ReadPassword(Next.Mode, Next.DigestGiven, Next.DigestSize);
      if (Model_.Hangs()) {
        // The simulated firmware would stop the process here; the model saw it coming.
        RunTotals().Skipped++;
        return false;
      }
      RunTotals().Reads++;
      RunTotals().Keys += Next.Keys.size();
      GuardedArea Mode(4);
      std::memcpy(Mode.Data(), &Next.Mode, 4);
      GuardedArea Digest(Next.DigestSize);
      UINT8 *DigestData = Next.DigestGiven ? Digest.Data() : nullptr;
      auto *ModeData = reinterpret_cast<UINT32 *>(Mode.Data());
      UINT32 Result = 0;
      OnDriverStack([&] {
        Result = sim::CallEfi(Record->ReadPassword, Record, Next.Ignored, Next.Ignored,
                              Next.Ignored, ModeData, DigestData, Next.DigestSize);
        CallAreaTop_ = sim::LastCallAreaTop();
      });
      CompareTrace(From, ModelFrom);
      if (Result != Expected.Result) {
        Diverge("ReadPassword returned " + std::to_string(Result) + ", expected " +
                std::to_string(Expected.Result));
      }
      UINT32 ModeAfter;
      std::memcpy(&ModeAfter, Mode.Data(), 4);
      if (ModeAfter != Expected.Mode || !Mode.GuardsIntact()) {
        Diverge("entry mode " + std::to_string(ModeAfter) + ", expected " +
                std::to_string(Expected.Mode));
      }
      if (!Digest.GuardsIntact()) Diverge("written past the digest area");
      if (Next.DigestGiven && Digest.Contents() != Expected.DigestArea) {
        Diverge("digest area " + Hex(Digest.Contents()) + ", expected " + Hex(Expected.DigestArea));
      }
      if (!Next.DigestGiven &&
          Digest.Contents() != std::vector<UINT8>(Next.DigestSize, AREA_FILL)) {
        Diverge("an area written that was not given");
      }
      CheckReadInvariants(From, Expected);
      KeepForComparison(Index, Expected);
      break;
    }
  }
  CompareTrace(From, ModelFrom);
  if (Fw_.Keys.size() != Model_.KeysLeft()) {
    Diverge("the keys left in the console differ from the model's (discarded or kept)");
  }
  CheckWaits(From);
  CheckRecord();
  RunTotals().DeepestStack = std::max<UINT64>(RunTotals().DeepestStack, Stack().Used().second);
  return true;
}

void Checker::Go() {
  SetUpFirmware();
  Driver_.Reload();
  // The whole stack painted afresh, so that both runs of an input start from the same bytes.
  Stack().Repaint(Stack().Paint());
  StartUp();
  CheckWaits(0);
  // The firmware discards an image whose start-up failed: then there is nothing to call.
  if (Fw_.Installed(PASSWORD_PROVIDER_PROTOCOL_GUID) != nullptr) {
    for (size_t Index = 0; Index < Run_.Steps.size(); Index++) {
      if (!RunStep(Index, Run_.Steps[Index])) break;
    }
  }
  RunTotals().FailedCalls += Model_.FailedCalls;
  RunTotals().ErrorReports += Model_.ErrorReports;
}

// The scenario with the counterpart of every typed character (counterpart.h), and the layout
// service's tables changed with them: the same keys are accepted, refused, erased and entered.
Scenario Counterpart(const Scenario &Run) {
  model::Model Probe(Run.Firmware);
  Probe.Start(0);
  const bool Special = Probe.LayoutActive();
  Scenario Other = Run;
  Other.Firmware.KeyTable = sim::CounterpartKeyTable(Run.Firmware.KeyTable);
  Other.Firmware.StringTable = sim::CounterpartStringTable(Run.Firmware.StringTable);
  for (Step &Next : Other.Steps) {
    for (TimedKey &Key : Next.Keys) Key.UnicodeChar = sim::CounterpartChar(Key.UnicodeChar, Special);
  }
  return Other;
}

}  // namespace

void CheckScenario(const Scenario &Run, sim::DriverUnderTest &Driver) {
  // The input runs, then its counterpart, from the same starting point as far as the driver
  // can tell: its module data loaded afresh at the same place, its stack painted whole, the
  // checker and the firmware whose tables it keeps pointers to in one place for both, the
  // areas handed to it from one arena, event handles that do not depend on the heap. A fork
  // would give the same start for free, but costs more than the run itself.
  static sim::TwinRecord Mine(16 << 20), Theirs(16 << 20);
  alignas(Checker) static unsigned char Place[sizeof(Checker)];
  auto CheckIn = [&](const Scenario &Which, sim::TwinRecord &Record) {
    Record.Clear();
    Checker *Made = new (Place) Checker(Which, Driver, Record);
    Made->Go();
    Made->~Checker();
  };
  CheckIn(Run, Mine);
  const Totals Counted = RunTotals();  // the figures count each input once
  CheckIn(Counterpart(Run), Theirs);
  RunTotals() = Counted;
  const std::string Failure = Mine.Failure() + Theirs.Failure();
  const std::vector<sim::Difference> Differences =
      sim::ResidueJudgedHere() ? sim::Compare(Mine, Theirs) : std::vector<sim::Difference>{};
  if (!Failure.empty() || !Differences.empty()) {
    std::fprintf(stderr,
                 "\n*** %s build: the input and its counterpart leave different memory: password "
                 "material is left behind%s%s\n",
                 Driver.Name().c_str(), Failure.c_str(), sim::Describe(Differences).c_str());
    std::abort();
  }
  RunTotals().Scenarios++;
}

void CheckInput(const uint8_t *Data, size_t Size, bool Image) {
  const Scenario Run = Decode(Data, Size);
  static std::unique_ptr<sim::DriverUnderTest> Host = sim::HostDriver();
  CheckScenario(Run, *Host);
  if (Image) {
    static std::unique_ptr<sim::DriverUnderTest> Shipped =
        sim::ImageDriver(sim::ShippedImagePath());
    CheckScenario(Run, *Shipped);
  }
}

}  // namespace fuzz

// No trace of a typed password is left behind. Each case runs twice from one starting point,
// in processes forked after the set-up: once with its password and once with the counterpart,
// which takes the same path through the driver with a different byte in every place a form of
// the password holds one. Both run on a stack the test owns, with the firmware's work on a
// stack of its own, and keep the stack as it is when the console is reset at Enter, the stack
// after the call and the driver's module data: the two runs must leave them byte for byte the
// same. A difference is residue, named by its offset, its two bytes and the form it belongs to.
#include <algorithm>
#include <cstdio>

#include "tests/sim/counterpart.h"
#include "tests/sim/driver_stack.h"
#include "tests/sim/memcheck.h"
#include "tests/sim/traced_firmware.h"
#include "tests/sim/twin_runs.h"
#include "tests/unit/test_support.h"

namespace {

constexpr size_t STACK_SIZE = 256 * 1024;
constexpr UINT8 STACK_FILL = 0xE7;
struct SecretCase {
  const char *Name;
  bool SpecialLayout;
  std::u16string Typed;  // with Backspace and Enter as \b and \r
};

// The cases as typed; the counterparts are made from them.
const SecretCase SecretCases[] = {
    {"typed and entered", false, u"Tq9 vLm;Wz4 Hb\r"},
    {"corrected with Backspace", false, u"pJ3kQw\b\b\bzN8 rY\r"},
    {"with rejected keys between", false, u"gV2-Rk:Jm\u00e9Pw5 q\r"},
    {"under the special layout", true, u"Mq4Vz\bJ Rk7;bW\r"},
    {"64 characters and one too many", false,
     u"Zq8 Vw3;Lm5 Tk9 Hb2;Rj7 Xp4 Nc6;Gy1 Fd0 Ks8;Qe3 Wu5 Io7;Ah9 Vz2JP\r"},
};

// The forms the typed characters take inside the driver and the services it calls, whole: as
// typed (UTF-16 and the low bytes), the entries kept, the 64-byte form and its conversion.
struct Forms {
  std::vector<UINT8> TypedWide, TypedNarrow, KeptWide, Narrow, Converted;
};

Forms FormsOf(const std::u16string &Typed, bool SpecialLayout,
              const std::array<UINT8, 256> &Conversion) {
  Forms Made;
  std::u16string Kept;
  for (CHAR16 C : Typed) {
    if (C == u'\r') break;
    Made.TypedWide.push_back(static_cast<UINT8>(C));
    Made.TypedWide.push_back(static_cast<UINT8>(C >> 8));
    Made.TypedNarrow.push_back(static_cast<UINT8>(C));
    if (C == u'\b') {
      if (!Kept.empty()) Kept.pop_back();
      continue;
    }
    // What password entry stores: under the normal layout only the accepted characters, under
    // the special one the converted byte; never more than 64.
    if (SpecialLayout) {
      const UINT8 Out = Conversion[C & 0xFF];
      if (Out >= 0x20 && Out <= 0x7F && Kept.size() < 64) Kept += static_cast<CHAR16>(Out);
    } else if (support::AcceptedCharacters().find(C) != std::u16string::npos && Kept.size() < 64) {
      Kept += C;
    }
  }
  const std::array<UINT8, 64> Narrow = support::NarrowForm(Kept);
  for (CHAR16 C : Kept) {
    Made.KeptWide.push_back(static_cast<UINT8>(C));
    Made.KeptWide.push_back(static_cast<UINT8>(C >> 8));
  }
  Made.Narrow.assign(Narrow.begin(), Narrow.end());
  const std::array<UINT8, 64> Converted = SpecialLayout ? Narrow : support::Through(Conversion, Narrow);
  Made.Converted.assign(Converted.begin(), Converted.end());
  return Made;
}

std::vector<sim::FormPair> Paired(const Forms &First, const Forms &Second) {
  return {{"typed, UTF-16", First.TypedWide, Second.TypedWide},
          {"typed, low bytes", First.TypedNarrow, Second.TypedNarrow},
          {"password buffer entries", First.KeptWide, Second.KeptWide},
          {"64-byte form", First.Narrow, Second.Narrow},
          {"converted form", First.Converted, Second.Converted}};
}

// The frames the driver has just left are overwritten by whatever it calls next, which can hide
// a missing wipe. So the console reset at Enter, the first call after the digest and after the
// wipe of the password buffer, copies the whole stack: the dead frames of the digest and the
// live frame of ReadPassword must both be clean by then. It runs on the firmware's stack and
// copies word by word through volatile reads, into a copy made before the runs.
class StackAtEnter {
 public:
  StackAtEnter(sim::SimFirmware &Fw, const sim::DriverStack &Stack)
      : ConIn_(Fw.SystemTable()->ConIn), Copy_(Stack.Memory().second / 8, 0) {
    Base = reinterpret_cast<const volatile UINT64 *>(Stack.Memory().first);
    Words = Copy_.size();
    Into = Copy_.data();
    Forward = ConIn_->Reset;
    ConIn_->Reset = &Reset;
  }
  ~StackAtEnter() { ConIn_->Reset = Forward; }
  const UINT8 *Copy() const { return reinterpret_cast<const UINT8 *>(Copy_.data()); }

 private:
  // The copy reads the live frames' redzones too, which AddressSanitizer would report, and
  // the dead frames below, which memcheck would.
  __attribute__((no_sanitize("address"))) static EFI_STATUS EFIAPI
  Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended) {
    VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(Base, Words * 8);
    for (size_t Index = 0; Index < Words; Index++) Into[Index] = Base[Index];
    VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(Base, Words * 8);
    VALGRIND_MAKE_MEM_DEFINED(Into, Words * 8);
    return Forward(This, Extended);
  }

  static inline const volatile UINT64 *Base = nullptr;
  static inline size_t Words = 0;
  static inline UINT64 *Into = nullptr;
  static inline EFI_INPUT_RESET Forward = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn_;
  std::vector<UINT64> Copy_;
};

using SecretsTest = TableTest;

TEST_P(SecretsTest, ThePasswordAndItsCounterpartLeaveTheSameMemory) {
  for (const SecretCase &Case : SecretCases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    // Conversions that change every byte they touch, so the converted form is a form of its own.
    std::array<UINT8, 256> Conversion{};
    for (UINTN Index = 0; Index < 256; Index++) Conversion[Index] = static_cast<UINT8>(Index);
    for (UINTN Letter = 0; Letter < 26; Letter++) {
      Conversion['a' + Letter] = static_cast<UINT8>('A' + (Letter + 13) % 26);
      Conversion['A' + Letter] = static_cast<UINT8>('a' + (Letter + 13) % 26);
    }
    if (Case.SpecialLayout) {
      Fw.StoreBytes = {{0x70, 0x04}, {0x71, 0x12}};
    } else {
      for (UINTN Index = 1; Index < 256; Index++) Conversion[Index] |= 0x80;
    }
    const std::array<UINT8, 256> Counterconversion =
        Case.SpecialLayout ? sim::CounterpartKeyTable(Conversion)
                           : sim::CounterpartStringTable(Conversion);
    const std::u16string Counterpart = sim::CounterpartText(Case.Typed, Case.SpecialLayout);

    // The firmware's own work runs on a stack of its own, so that the driver's stack holds
    // only what the driver wrote.
    sim::TracedFirmware Traced(Fw);
    ASSERT_EQ(Driver->Entry(ImageHandle(), Traced.SystemTable()), EFI_SUCCESS);
    PASSWORD_PROVIDER_PROTOCOL *Record = Driver->Record();
    UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
    ASSERT_EQ(Record->Begin(Record, 10, 0, 0, Block), PROVIDER_SUCCESS);

    sim::DriverStack Stack(STACK_SIZE, STACK_FILL);
    StackAtEnter AtEnter(Fw, Stack);
    // The caller's areas lie off the stack: the digest handed back differs, as it should.
    struct {
      UINT32 Mode = 1;
      UINT8 Digest[PROVIDER_DIGEST_SIZE] = {};
      UINT32 Result = 0;
    } Caller;
    sim::TwinRecord First, Second;
    const std::string Ends = sim::RunTwins(
        [&](int Twin, sim::TwinRecord &Kept) {
          if (Case.SpecialLayout) {
            Fw.KeyTable = Twin == 0 ? Conversion : Counterconversion;
          } else {
            Fw.StringTable = Twin == 0 ? Conversion : Counterconversion;
          }
          Fw.Script(sim::Type(Twin == 0 ? Case.Typed : Counterpart));
          Stack.Run([&] {
            Caller.Result = sim::CallEfi(Record->ReadPassword, Record, 0xA2A2A2A2, 0xA3A3A3A3,
                                         0xA4A4A4A4, &Caller.Mode, Caller.Digest,
                                         static_cast<UINT32>(sizeof Caller.Digest));
          });
          if (Caller.Result != PROVIDER_SUCCESS || Fw.DigestInputs.size() != 1) {
            Kept.Fail("the password was not read and digested once");
          }
          if (Stack.Used().second == 0) Kept.Fail("the call did not run on the owned stack");
          Kept.Keep("the stack when the console is reset at Enter", AtEnter.Copy(), STACK_SIZE);
          Kept.Keep("the stack after the call", Stack.Memory().first, STACK_SIZE);
          for (const auto &[Memory, Size] : Driver->ModuleData()) {
            Kept.Keep("the module data", Memory, Size);
          }
        },
        First, Second);
    ASSERT_EQ(Ends, "");
    ASSERT_EQ(First.Failure(), "");
    ASSERT_EQ(Second.Failure(), "");
    const Forms OfFirst = FormsOf(Case.Typed, Case.SpecialLayout, Conversion);
    const Forms OfSecond = FormsOf(Counterpart, Case.SpecialLayout, Counterconversion);
    if (!sim::ResidueJudgedHere()) GTEST_SKIP() << "memory tells nothing under valgrind";
    const std::vector<sim::Difference> Differences =
        sim::Compare(First, Second, Paired(OfFirst, OfSecond));
    EXPECT_TRUE(Differences.empty()) << "left behind, where the two runs differ:"
                                     << sim::Describe(Differences);
  }
}

// A counterpart takes the same path: the same keys are accepted, refused, erased and entered,
// and every character that is kept is another byte in every form.
TEST(Counterparts, KeepTheClassesAndChangeEveryByte) {
  const std::array<UINT8, 256> Table = support::ScrambledTable();
  for (const SecretCase &Case : SecretCases) {
    SCOPED_TRACE(Case.Name);
    const std::u16string Other = sim::CounterpartText(Case.Typed, Case.SpecialLayout);
    const std::array<UINT8, 256> OtherTable = Case.SpecialLayout
                                                  ? sim::CounterpartKeyTable(Table)
                                                  : sim::CounterpartStringTable(Table);
    ASSERT_EQ(Other.size(), Case.Typed.size());
    for (size_t Index = 0; Index < Other.size(); Index++) {
      const CHAR16 Mine = Case.Typed[Index], Theirs = Other[Index];
      if (Mine == u'\b' || Mine == u'\r') {
        EXPECT_EQ(Theirs, Mine);
        continue;
      }
      EXPECT_NE(Theirs & 0xFF, Mine & 0xFF) << Index;
      if (Case.SpecialLayout) {
        const UINT8 In = Table[Mine & 0xFF], Out = OtherTable[Theirs & 0xFF];
        EXPECT_NE(Out, In) << Index;
        EXPECT_EQ(Out >= 0x20 && Out <= 0x7F, In >= 0x20 && In <= 0x7F) << Index;
      } else {
        const auto Accepted = [](CHAR16 C) {
          return support::AcceptedCharacters().find(C) != std::u16string::npos;
        };
        EXPECT_EQ(Accepted(Theirs), Accepted(Mine)) << Index;
        if (Accepted(Mine)) {
          EXPECT_NE(OtherTable[Theirs], Table[Mine]) << Index;
        }
      }
    }
  }
}

// The comparison finds a single byte of difference and names it: which range, which offset,
// both bytes, and the form whose piece it is.
TEST(TwinRuns, NameASingleByteOfDifference) {
  std::vector<UINT8> Memory(256, STACK_FILL);
  const sim::FormPair Form{"typed", {'a', 0, 'b', 0}, {'c', 0, 'd', 0}};
  sim::TwinRecord First, Second;
  const std::string Ends = sim::RunTwins(
      [&](int Twin, sim::TwinRecord &Kept) {
        Memory[100] = Twin == 0 ? 'b' : 'd';
        Kept.Keep("the stack", Memory.data(), Memory.size());
      },
      First, Second);
  ASSERT_EQ(Ends, "");
  EXPECT_EQ(Memory[100], STACK_FILL) << "each run changed its own copy";
  const std::vector<sim::Difference> Differences = sim::Compare(First, Second, {Form});
  ASSERT_EQ(Differences.size(), 1u);
  EXPECT_EQ(Differences[0].Range, "the stack");
  EXPECT_EQ(Differences[0].Offset, 100u);
  EXPECT_EQ(Differences[0].First, std::vector<UINT8>{'b'});
  EXPECT_EQ(Differences[0].Second, std::vector<UINT8>{'d'});
  EXPECT_EQ(Differences[0].Explanation, "typed, byte 2 of it");
}

INSTANTIATE_ON_BOTH_BUILDS(SecretsTest);

}  // namespace

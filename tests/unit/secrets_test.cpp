// No trace of a typed password is left behind: ReadPassword runs on a stack that the test
// owns, and afterwards that stack and the driver's module data are searched for fragments of
// the password in every form it took: UTF-16 as typed, the narrow form, the converted form.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tests/sim/driver_stack.h"
#include "tests/sim/fragment_search.h"
#include "tests/sim/memcheck.h"
#include "tests/unit/test_support.h"

namespace {

constexpr size_t STACK_SIZE = 256 * 1024;
constexpr UINT8 STACK_FILL = 0xE7;
// Three consecutive characters count as a fragment.
constexpr size_t FRAGMENT = 3;

std::string Printable(const std::u16string &Text) {
  std::string Shown;
  for (CHAR16 C : Text) {
    char Escaped[8];
    std::snprintf(Escaped, sizeof Escaped, C >= 0x20 && C < 0x7F ? "%c" : "\\x%02X", C);
    Shown += Escaped;
  }
  return Shown;
}

class FragmentSearch {
 public:
  // Adds every run of FRAGMENT characters of Text in the narrow and the UTF-16 shape.
  void Add(const std::string &Form, const std::u16string &Text) {
    for (size_t Start = 0; Start + FRAGMENT <= Text.size(); Start++) {
      std::vector<UINT8> Narrow;
      std::vector<UINT8> Wide;
      for (size_t Index = Start; Index < Start + FRAGMENT; Index++) {
        Narrow.push_back(static_cast<UINT8>(Text[Index] & 0xFF));
        Wide.push_back(static_cast<UINT8>(Text[Index] & 0xFF));
        Wide.push_back(static_cast<UINT8>(Text[Index] >> 8));
      }
      const std::string Shown = " '" + Printable(Text.substr(Start, FRAGMENT)) + "'";
      Patterns_[Narrow] = Form + ", narrow" + Shown;
      Patterns_[Wide] = Form + ", UTF-16" + Shown;
    }
  }

  // Every place in Memory where a fragment lies, as "offset: form 'text'". A pointer kept on
  // the stack can hold three letters in its low bytes by chance, and where the process is
  // mapped changes from run to run: a hit lying wholly in aligned words that each hold an
  // address mapped in this process is such a pointer; password bytes packed in a buffer never
  // make one.
  std::set<std::string> Find(const UINT8 *Memory, size_t Size) const {
    std::vector<sim::Fragment> Fragments;
    for (const auto &[Bytes, Form] : Patterns_) Fragments.push_back({Bytes, Form});
    sim::ScanRules Rules;
    Rules.AddressesArePlain = true;
    Rules.TellingBytes = 1;
    std::set<std::string> Found;
    for (const sim::Residue &Hit : sim::FindFragments(Memory, Size, Fragments, Rules)) {
      Found.insert(std::to_string(Hit.Offset) + ": " + Hit.Found->Form);
    }
    return Found;
  }

 private:
  std::map<std::vector<UINT8>, std::string> Patterns_;
};

struct SecretCase {
  const char *Name;
  bool SpecialLayout;
  std::u16string Typed;  // with Backspace and Enter as \b and \r
};

// Passwords that share no three characters with any text the driver or the simulated
// firmware writes (its call log is built on the same stack), so that a hit is residue.
const SecretCase SecretCases[] = {
    {"typed and entered", false, u"Tq9 vLm;Wz4 Hb\r"},
    {"corrected with Backspace", false, u"pJ3kQw\b\b\bzN8 rY\r"},
    {"with rejected keys between", false, u"gV2-Rk:Jm\u00e9Pw5 q\r"},
    {"under the special layout", true, u"Mq4Vz\bJ Rk7;bW\r"},
    {"64 characters and one too many", false,
     u"Zq8 Vw3;Lm5 Tk9 Hb2;Rj7 Xp4 Nc6;Gy1 Fd0 Ks8;Qe3 Wu5 Io7;Ah9 Vz2JP\r"},
};

// The forms the typed characters take inside the driver and the services it calls.
FragmentSearch FormsOf(const SecretCase &Case, const std::array<UINT8, 256> &Conversion) {
  FragmentSearch Search;
  std::u16string Run;
  std::u16string Kept;
  auto Flush = [&] {
    std::u16string Converted;
    for (CHAR16 C : Run) Converted += static_cast<CHAR16>(Conversion[C & 0xFF]);
    Search.Add("typed", Run);
    Search.Add("converted", Converted);
    Run.clear();
  };
  for (CHAR16 C : Case.Typed) {
    if (C == u'\b' || C == u'\r') {
      Flush();
      if (C == u'\b' && !Kept.empty()) Kept.pop_back();
      continue;
    }
    Run += C;
    // What password entry stores: under the normal layout only the accepted characters, and
    // never more than 64.
    const bool Accepted =
        Case.SpecialLayout || support::AcceptedCharacters().find(C) != std::u16string::npos;
    if (Accepted && Kept.size() < 64) Kept += C;
  }
  Flush();
  Run = Kept;
  Flush();
  return Search;
}

std::set<std::string> Difference(const std::set<std::string> &After,
                                 const std::set<std::string> &Before) {
  std::set<std::string> New;
  for (const std::string &Hit : After) {
    if (Before.count(Hit) == 0) New.insert(Hit);
  }
  return New;
}

std::string Listed(const std::set<std::string> &Hits) {
  std::string Text;
  for (const std::string &Hit : Hits) Text += "\n  " + Hit;
  return Text;
}

// The frames the driver has just left are overwritten by whatever it calls next, which can hide
// a missing wipe. So the console reset at Enter, the first call after the digest and after the
// wipe of the password buffer, copies the whole stack before anything runs below it: the dead
// frames of the digest and the live frame of ReadPassword must both be clean by then. It calls
// nothing before the copy and copies word by word through volatile reads, so that its own
// frame stays one word and the compiler turns nothing into a call.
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

TEST_P(SecretsTest, NoFragmentOfThePasswordIsLeftBehind) {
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
      Fw.KeyTable = Conversion;
    } else {
      for (UINTN Index = 1; Index < 256; Index++) Conversion[Index] |= 0x80;
      Fw.StringTable = Conversion;
    }
    PASSWORD_PROVIDER_PROTOCOL *Record = Armed(10);
    const FragmentSearch Search = FormsOf(Case, Conversion);

    std::set<std::string> ModuleBefore;
    for (const auto &[Memory, Size] : Driver->ModuleData()) {
      for (const std::string &Hit : Search.Find(Memory, Size)) ModuleBefore.insert(Hit);
    }

    Fw.Script(sim::Type(Case.Typed));
    sim::DriverStack Stack(STACK_SIZE, STACK_FILL);
    support::ReadOutcome Outcome{};
    {
      StackAtEnter AtEnter(Fw, Stack);
      Stack.Run([&] { Outcome = support::Read(Record); });
      const std::set<std::string> Dead = Search.Find(AtEnter.Copy(), STACK_SIZE);
      EXPECT_TRUE(Dead.empty()) << "on the stack when the console is reset at Enter:"
                                << Listed(Dead);
    }

    ASSERT_EQ(Outcome.Result, PROVIDER_SUCCESS);
    ASSERT_EQ(Fw.DigestInputs.size(), 1u);
    ASSERT_GT(Stack.Used().second, 0u) << "the call ran on the owned stack";

    const std::set<std::string> OnStack = Search.Find(Stack.Memory().first, STACK_SIZE);
    // The texts the firmware logged while the password was typed share nothing with it.
    std::string Texts(std::begin(HalvexLoginTypeVar), std::end(HalvexLoginTypeVar) - 1);
    Texts += " KO";
    for (const std::string &Line : Fw.CallLog) Texts += Line + "\n";
    ASSERT_TRUE(Search.Find(reinterpret_cast<const UINT8 *>(Texts.data()), Texts.size()).empty())
        << "a password of this case is part of a firmware text; choose another";

    EXPECT_TRUE(OnStack.empty()) << "on the stack (" << Stack.Used().second
                                 << " bytes used):" << Listed(OnStack);
    std::set<std::string> ModuleAfter;
    for (const auto &[Memory, Size] : Driver->ModuleData()) {
      for (const std::string &Hit : Search.Find(Memory, Size)) ModuleAfter.insert(Hit);
    }
    const std::set<std::string> InModule = Difference(ModuleAfter, ModuleBefore);
    EXPECT_TRUE(InModule.empty()) << "in the module data:" << Listed(InModule);
  }
}

// The search itself finds each form where it lies, so an empty result means something.
TEST(SecretsSearch, FindsEveryFormOfAFragment) {
  std::array<UINT8, 256> Conversion{};
  for (UINTN Index = 0; Index < 256; Index++) Conversion[Index] = static_cast<UINT8>(Index ^ 0x80);
  const FragmentSearch Search = FormsOf({"", false, u"abcd\r"}, Conversion);
  const std::vector<std::vector<UINT8>> Planted = {
      {'b', 'c', 'd'}, {'a', 0, 'b', 0, 'c', 0}, {0xE1, 0xE2, 0xE3}, {0xE2, 0, 0xE3, 0, 0xE4, 0}};
  for (const std::vector<UINT8> &Bytes : Planted) {
    std::vector<UINT8> Memory(64, STACK_FILL);
    std::copy(Bytes.begin(), Bytes.end(), Memory.begin() + 20);
    EXPECT_FALSE(Search.Find(Memory.data(), Memory.size()).empty());
  }
  const std::vector<UINT8> Unrelated = {'a', 'b', 'd', 'c', 'b', 'a'};
  EXPECT_TRUE(Search.Find(Unrelated.data(), Unrelated.size()).empty());

  // An address that happens to hold the letters in its low bytes is not a hit: in a mapped
  // area of 16 MiB one address ends in 'b', 'c', 'd'.
  const std::vector<UINT8> Area(17 << 20);
  const auto Start = reinterpret_cast<UINT64>(Area.data());
  const UINT64 Address = Start + ((0x646362 - Start) & 0xFFFFFF);
  std::vector<UINT64> Words(8, 0);
  Words[3] = Address;
  EXPECT_TRUE(Search.Find(reinterpret_cast<const UINT8 *>(Words.data()), 64).empty());
  Words[3] = Address | (UINT64{0xFF} << 56);  // not an address any more
  EXPECT_FALSE(Search.Find(reinterpret_cast<const UINT8 *>(Words.data()), 64).empty());
}

INSTANTIATE_ON_BOTH_BUILDS(SecretsTest);

}  // namespace

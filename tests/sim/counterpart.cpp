#include "tests/sim/counterpart.h"

namespace sim {

namespace {

// The 64 characters the normal layout accepts, in order; each becomes the next one.
constexpr char ACCEPTED[] =
    " 0123456789;ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t ACCEPTED_COUNT = sizeof ACCEPTED - 1;
static_assert(ACCEPTED_COUNT == 64, "the accepted set");

int AcceptedIndex(CHAR16 C) {
  for (size_t Index = 0; Index < ACCEPTED_COUNT; Index++) {
    if (C == static_cast<CHAR16>(ACCEPTED[Index])) return static_cast<int>(Index);
  }
  return -1;
}

// A low byte moves one step round 1..255, and 0 stays (a key without a character converts from
// 0 in both runs; the table then tells the two apart).
UINT8 OtherLowByte(UINT8 Low) { return Low == 0 ? 0 : static_cast<UINT8>(Low % 255 + 1); }
// A high byte never becomes 0, so the character is above 0xFF: refused by the normal layout,
// and never Backspace, Enter or no character.
UINT8 OtherHighByte(UINT8 High) { return High == 0xFF ? 1 : static_cast<UINT8>(High + 1); }
// A converted byte stays in its class: 0x20 to 0x7F, or below, or above.
UINT8 OtherConverted(UINT8 Converted) { return static_cast<UINT8>(Converted ^ 1); }

}  // namespace

CHAR16 CounterpartChar(CHAR16 C, bool SpecialLayout) {
  if (C == 0 || C == 0x08 || C == 0x0D) return C;
  const int Accepted = AcceptedIndex(C);
  if (!SpecialLayout && Accepted >= 0) {
    return static_cast<CHAR16>(ACCEPTED[(static_cast<size_t>(Accepted) + 1) % ACCEPTED_COUNT]);
  }
  return static_cast<CHAR16>(OtherHighByte(static_cast<UINT8>(C >> 8)) << 8 |
                             OtherLowByte(static_cast<UINT8>(C)));
}

std::u16string CounterpartText(const std::u16string &Text, bool SpecialLayout) {
  std::u16string Other;
  for (CHAR16 C : Text) Other += CounterpartChar(C, SpecialLayout);
  return Other;
}

std::array<UINT8, 256> CounterpartKeyTable(const std::array<UINT8, 256> &Table) {
  std::array<UINT8, 256> Other{};
  for (size_t Input = 0; Input < 256; Input++) {
    Other[OtherLowByte(static_cast<UINT8>(Input))] = OtherConverted(Table[Input]);
  }
  return Other;
}

std::array<UINT8, 256> CounterpartStringTable(const std::array<UINT8, 256> &Table) {
  std::array<UINT8, 256> Other = Table;
  for (size_t Index = 0; Index < ACCEPTED_COUNT; Index++) {
    const auto From = static_cast<UINT8>(ACCEPTED[Index]);
    const auto To = static_cast<UINT8>(ACCEPTED[(Index + 1) % ACCEPTED_COUNT]);
    Other[To] = OtherConverted(Table[From]);
  }
  return Other;
}

}  // namespace sim

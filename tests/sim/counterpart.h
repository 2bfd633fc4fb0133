// A password's counterpart, for the twin runs (twin_runs.h): the same length and the same
// kinds of keys, so that the driver takes the same path through its code, but a different byte
// in every place where a form of the password carries it. Under the normal layout an accepted
// character becomes another accepted one and a refused one another refused one; under the
// special layout every character key gets another low byte and the layout service's table is
// changed with it, so that each key still converts into the same class (0x20 to 0x7F, or not)
// but to another byte. Backspace, Enter and keys without a character stay as they are.
#pragma once

#include <array>
#include <string>

#include "platform/efi_base.h"

namespace sim {

CHAR16 CounterpartChar(CHAR16 UnicodeChar, bool SpecialLayout);
std::u16string CounterpartText(const std::u16string &Text, bool SpecialLayout);

// The conversion the counterpart's firmware makes: ConvertKey's table for the special layout,
// so that Table'[low byte of the counterpart] differs from Table[low byte] in the same class.
std::array<UINT8, 256> CounterpartKeyTable(const std::array<UINT8, 256> &Table);
// ConvertString's table for the normal layout: the counterpart of each accepted character
// converts to another byte than the character itself did.
std::array<UINT8, 256> CounterpartStringTable(const std::array<UINT8, 256> &Table);

}  // namespace sim

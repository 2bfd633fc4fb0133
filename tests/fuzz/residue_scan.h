// Looks for password material left in memory after a call: pieces of the password in the
// forms it takes inside the driver (the 16-bit buffer entries, the 64-byte form, the
// converted form, the digest area of the digest service).
//
// This file is built without the fuzzer's comparison feedback: otherwise the fuzzer would
// learn the bytes that lie on the stack and type them as a password.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "platform/efi_base.h"

namespace fuzz {

// A piece of password material: a byte string that must not be found after the call.
struct Fragment {
  std::vector<UINT8> Bytes;
  std::string Form;  // which form it is, for the message
};

struct Residue {
  size_t Offset;  // where in the scanned range
  const Fragment *Found;
};

// Every place in [Begin, Begin + Size) where a fragment lies, as long as the place overlaps
// a byte for which Changed (when given) is true.
std::vector<Residue> FindFragments(const UINT8 *Begin, size_t Size,
                                   const std::vector<Fragment> &Fragments,
                                   const std::vector<bool> *Changed = nullptr);

}  // namespace fuzz

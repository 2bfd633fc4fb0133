// Looks for password material left in memory after a call: pieces of the password in the
// forms it takes inside the driver and the services (the 16-bit buffer entries, the 64-byte
// form, the converted form, the digest service's output), for the secrets test and the fuzzer.
//
// In the fuzz build this file is built without coverage feedback: otherwise the fuzzer would
// learn the bytes that lie on the stack and type them as a password.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "platform/efi_base.h"

namespace sim {

// A piece of password material: a byte string that must not be found after the call.
struct Fragment {
  std::vector<UINT8> Bytes;
  std::string Form;  // which form it is, for the message
};

struct Residue {
  size_t Offset;  // where in the scanned range
  const Fragment *Found;
};

// Bytes that every stack holds in plenty (small counts, -1, the paint): a piece of password
// material must be at least half other bytes to be telling, and a place where it lies must
// hold that many telling bytes too.
bool PlainByte(UINT8 Byte);

struct ScanRules {
  // When given: a place counts only if it overlaps a byte for which Changed is true.
  const std::vector<bool> *Changed = nullptr;
  // The driver writes return addresses, saved frame pointers and the addresses of its locals
  // and of the firmware's records after the password exists, and where this process is
  // mapped decides what their bytes look like. With AddressesArePlain, the bytes of an
  // aligned word that holds an address mapped in this process count as plain, unless the
  // eight bytes of the word occur in Material (the password's own forms, whole).
  bool AddressesArePlain = false;
  const std::vector<std::vector<UINT8>> *Material = nullptr;
  // How many telling bytes a place must hold; 0: at least half of its bytes.
  size_t TellingBytes = 0;
};

// Every place in [Begin, Begin + Size) where a fragment lies and which holds enough telling
// bytes, under Rules.
std::vector<Residue> FindFragments(const UINT8 *Begin, size_t Size,
                                   const std::vector<Fragment> &Fragments,
                                   const ScanRules &Rules = {});

}  // namespace sim

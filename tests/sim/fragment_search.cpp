#include "tests/sim/fragment_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "tests/sim/driver_stack.h"

namespace sim {

namespace {

// The ranges of this process that an address the driver holds can point into: its stack, its
// code and data, the firmware's records and the caller's areas. Mappings larger than this are
// a sanitizer's shadow, which nothing the driver holds points into.
constexpr UINT64 LARGEST_MAPPING = 64ULL << 20;

std::vector<std::pair<UINT64, UINT64>> MappedRanges() {
  std::vector<std::pair<UINT64, UINT64>> Ranges;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long First = 0, Last = 0;
    char Access[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &First, &Last, Access) != 3) continue;
    if (Access[0] != 'r' && Access[2] != 'x') continue;
    const bool Named =
        Line.find("[heap]") != std::string::npos || Line.find("[stack]") != std::string::npos;
    if (Named || Last - First <= LARGEST_MAPPING) Ranges.emplace_back(First, Last);
  }
  return Ranges;
}

class AddressWords {
 public:
  AddressWords(const ScanRules &Rules, const UINT8 *Begin, size_t Size)
      : Rules_(Rules), Begin_(reinterpret_cast<uintptr_t>(Begin)), End_(Begin_ + Size) {}

  // Whether the byte at Place lies in an aligned word of the scanned range that reads as an
  // address of this process and not as eight bytes of the password.
  bool Covers(const UINT8 *Place) {
    if (!Rules_.AddressesArePlain) return false;
    const auto Word = reinterpret_cast<uintptr_t>(Place) & ~uintptr_t{7};
    if (Word < Begin_ || Word + 8 > End_) return false;
    UINT64 Value;
    std::memcpy(&Value, reinterpret_cast<const void *>(Word), sizeof Value);
    // Canonical user-space addresses only: the top 17 bits are zero.
    if ((Value >> 47) != 0 || Value < 0x10000) return false;
    if (!Loaded_) {
      Ranges_ = MappedRanges();
      Loaded_ = true;
    }
    const bool Mapped = std::any_of(Ranges_.begin(), Ranges_.end(), [&](const auto &Range) {
      return Value >= Range.first && Value < Range.second;
    });
    if (!Mapped) return false;
    if (Rules_.Material != nullptr) {
      UINT8 Bytes[8];
      std::memcpy(Bytes, &Value, sizeof Bytes);
      for (const std::vector<UINT8> &Form : *Rules_.Material) {
        if (std::search(Form.begin(), Form.end(), Bytes, Bytes + 8) != Form.end()) return false;
      }
    }
    return true;
  }

 private:
  const ScanRules &Rules_;
  uintptr_t Begin_;
  uintptr_t End_;
  bool Loaded_ = false;
  std::vector<std::pair<UINT64, UINT64>> Ranges_;
};

}  // namespace

bool PlainByte(UINT8 Byte) {
  return Byte == 0 || Byte == 0xFF || Byte == DriverStack::PAINT;
}

std::vector<Residue> FindFragments(const UINT8 *Begin, size_t Size,
                                   const std::vector<Fragment> &Fragments, const ScanRules &Rules) {
  // Fragments by their first byte, so that each place is compared with few of them.
  std::vector<const Fragment *> ByFirstByte[256];
  for (const Fragment &Piece : Fragments) {
    if (!Piece.Bytes.empty()) {
      ByFirstByte[Piece.Bytes[0]].push_back(&Piece);
    }
  }
  AddressWords Addresses(Rules, Begin, Size);
  std::vector<Residue> Found;
  for (size_t Offset = 0; Offset < Size; Offset++) {
    for (const Fragment *Piece : ByFirstByte[Begin[Offset]]) {
      const size_t Length = Piece->Bytes.size();
      if (Length > Size - Offset) {
        continue;
      }
      size_t Matched = 1;
      while (Matched < Length && Begin[Offset + Matched] == Piece->Bytes[Matched]) {
        Matched++;
      }
      if (Matched != Length) {
        continue;
      }
      bool Fresh = Rules.Changed == nullptr;
      for (size_t Index = Offset; !Fresh && Index < Offset + Length; Index++) {
        Fresh = (*Rules.Changed)[Index];
      }
      if (!Fresh) {
        continue;
      }
      size_t Telling = 0;
      for (size_t Index = Offset; Index < Offset + Length; Index++) {
        if (!PlainByte(Begin[Index]) && !Addresses.Covers(Begin + Index)) Telling++;
      }
      if (Rules.TellingBytes != 0 ? Telling >= Rules.TellingBytes : 2 * Telling >= Length) {
        Found.push_back({Offset, Piece});
      }
    }
  }
  return Found;
}

}  // namespace sim

/*
 * Searches a byte range for the given fragments by trying, at each offset, those that start with
 * the byte found there. Matches may overlap, and each result points into the caller's Fragments,
 * which must outlive it.
 */
#include "tests/fuzz/residue_scan.h"

namespace fuzz {

std::vector<Residue> FindFragments(const UINT8 *Begin, size_t Size,
                                   const std::vector<Fragment> &Fragments,
                                   const std::vector<bool> *Changed) {
  // Fragments by their first byte, so that each place is compared with few of them.
  std::vector<const Fragment *> ByFirstByte[256];
  for (const Fragment &Piece : Fragments) {
    if (!Piece.Bytes.empty()) {
      ByFirstByte[Piece.Bytes[0]].push_back(&Piece);
    }
  }
  std::vector<Residue> Found;
  for (size_t Offset = 0; Offset < Size; Offset++) {
    for (const Fragment *Piece : ByFirstByte[Begin[Offset]]) {
      const size_t Length = Piece->Bytes.size();
      // Written as a subtraction so that nothing is read past the end: with Size 10, a 4-byte
      // fragment is last tried at offset 6.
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
      // Without Changed every match counts; otherwise one changed byte inside the match is enough.
      bool Fresh = Changed == nullptr;
      for (size_t Index = Offset; !Fresh && Index < Offset + Length; Index++) {
        Fresh = (*Changed)[Index];
      }
      if (Fresh) {
        Found.push_back({Offset, Piece});
      }
    }
  }
  return Found;
}

}  // namespace fuzz

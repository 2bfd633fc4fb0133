#include "platform/memory.h"

void CopyMem(void *Destination, const void *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return;
  }
  if (To < From) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    // Copy from the end, so that an overlapping source is read before it is overwritten.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
}

void ZeroMem(void *Buffer, UINTN Length) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = 0;
  }
}

BOOLEAN SameBytes(const void *A, const void *B, UINTN Length) {
  const auto *First = static_cast<const UINT8 *>(A);
  const auto *Second = static_cast<const UINT8 *>(B);
  UINT8 Difference = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Difference |= static_cast<UINT8>(First[Index] ^ Second[Index]);
  }
  return Difference == 0 ? TRUE : FALSE;
}

void WipeSecret(void *Buffer, UINTN Length) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = 0;
  }
  // The barrier tells the compiler the zeroed memory is observed, so the stores stay.
  __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}

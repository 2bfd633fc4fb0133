/*
 * Appends text and numbers to a fixed buffer. Each appender writes through Put, which enforces the
 * limit, and returns the line so that calls chain.
 */
#include "platform/text_line.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr UINTN MAX_HEX_DIGITS = 16;

}  // namespace

void TEXT_LINE::Put(char Character) {
  // The array has one element beyond the capacity, so the NUL still fits after 200 characters.
  if (Used < TEXT_LINE_CAPACITY) {
    Line[Used++] = Character;
    Line[Used] = '\0';
  }
}

TEXT_LINE &TEXT_LINE::Text(const char *Piece) {
  for (; *Piece != '\0'; Piece++) {
    Put(*Piece);
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Hex(UINT64 Value, UINTN Digits) {
  // A 17th digit would shift a 64-bit value by 64, which is undefined.
  if (Digits > MAX_HEX_DIGITS) {
    Digits = MAX_HEX_DIGITS;
  }
  Text("0x");
  for (UINTN Digit = Digits; Digit > 0; Digit--) {
    // Hex(0x1A, 4) shifts by 12, 8, 4 and 0 and gives 0x001a.
    Put(HEX_DIGITS[(Value >> (4 * (Digit - 1))) & 0xF]);
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Decimal(UINT64 Value) {
  char Digits[20];  // 2^64 - 1 has 20 decimal digits
  UINTN Count = 0;
  // The body runs once even for zero, giving "0". Digits come lowest first, 305 as 5, 0, 3, so
  // they are emitted backwards.
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Bytes(const UINT8 *Data, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Put(HEX_DIGITS[Data[Index] >> 4]);
    Put(HEX_DIGITS[Data[Index] & 0xF]);
  }
  return *this;
}

// A line of ASCII text built from pieces in a fixed buffer: the trace lines of the reference
// services and what the login demo shows and reports. Numbers are written here and nowhere
// else. A piece that does not fit is cut off; the text always ends with a NUL.
#pragma once

#include "platform/efi_base.h"

#define TEXT_LINE_CAPACITY 200

class TEXT_LINE {
 public:
  TEXT_LINE &Text(const char *Piece);
  // "0x" and then Digits lowercase hexadecimal digits (at most 16): the low 4 * Digits bits
  // of Value, with leading zeros.
  TEXT_LINE &Hex(UINT64 Value, UINTN Digits);
  // Value in decimal, no leading zeros.
  TEXT_LINE &Decimal(UINT64 Value);
  // Each byte as two lowercase hexadecimal digits, without a prefix or separators.
  TEXT_LINE &Bytes(const UINT8 *Data, UINTN Length);

  const char *Chars() const { return Line; }
  UINTN Length() const { return Used; }

 private:
  void Put(char Character);

  char Line[TEXT_LINE_CAPACITY + 1] = {};
  UINTN Used = 0;
};

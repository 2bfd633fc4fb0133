// The one number and hex formatter of the services and the demo, against the host C
// library's printf as the reference.
#include "platform/text_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Width feeds the * of a format such as "0x%0*llx", so it must be positive with such a format and
// left at 0 otherwise; a mismatch would make snprintf read the wrong arguments. The 64 bytes
// suffice for the longest results here, 20 decimal digits or 0x with 16 hex digits.
std::string Printf(const char *Format, unsigned long long Value, int Width = 0) {
  char Buffer[64];
  if (Width > 0) {
    std::snprintf(Buffer, sizeof Buffer, Format, Width, Value);
  } else {
    std::snprintf(Buffer, sizeof Buffer, Format, Value);
  }
  return Buffer;
}

// Mostly edges where the digit count or the integer width changes: 9 to 10, 15 to 16, 255 to 256,
// and both sides of 32 bits. Zero must still give one digit.
const std::vector<UINT64> VALUES = {0,
                                    1,
                                    9,
                                    10,
                                    15,
                                    16,
                                    255,
                                    256,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x100000000ULL,
                                    30000,
                                    600000,
                                    0x8000000000000000ULL,
                                    0x800000000000000EULL,
                                    0xFFFFFFFFFFFFFFFFULL};

TEST(TextLineTest, DecimalMatchesPrintf) {
  for (const UINT64 Value : VALUES) {
    TEXT_LINE Line;
    Line.Decimal(Value);
    EXPECT_EQ(Line.Chars(), Printf("%llu", Value)) << Value;
  }
}

TEST(TextLineTest, HexMatchesPrintfAtEveryWidth) {
  for (const UINT64 Value : VALUES) {
    // Sixteen digits keep the value whole, since shifting a 64-bit 1 by 64 is undefined.
    for (UINTN Digits = 1; Digits <= 16; Digits++) {
      // The low 4 * Digits bits, zero-padded to exactly Digits digits.
      const UINT64 Kept = Digits == 16 ? Value : Value & ((1ULL << (4 * Digits)) - 1);
      TEXT_LINE Line;
      // The formatter gets the unmasked value and must drop the high digits itself: 256 in 2
      // digits gives 0x00.
      Line.Hex(Value, Digits);
      EXPECT_EQ(Line.Chars(), Printf("0x%0*llx", Kept, static_cast<int>(Digits)))
          << Value << " in " << Digits << " digits";
    }
  }
}

TEST(TextLineTest, HexWiderThanSixteenDigitsIsSixteen) {
  TEXT_LINE Line;
  Line.Hex(0x800000000000000EULL, 40);
  EXPECT_STREQ(Line.Chars(), "0x800000000000000e");
}

TEST(TextLineTest, BytesMatchPrintfPerByte) {
  std::vector<UINT8> Data(256);
  std::string Expected;
  for (unsigned Index = 0; Index < Data.size(); Index++) {
    Data[Index] = static_cast<UINT8>(255 - Index);
  }
  TEXT_LINE Line;
  // Bytes 0xff down to 0xa6 make 180 characters, which must fit the line or the comparison fails.
  Line.Bytes(Data.data(), 90);
  for (unsigned Index = 0; Index < 90; Index++) {
    Expected += Printf("%02llx", Data[Index]);
  }
  EXPECT_EQ(Line.Chars(), Expected);
}

TEST(TextLineTest, PiecesJoinInOrder) {
  TEXT_LINE Line;
  const UINT8 Block[] = {0x00, 0xA5, 0x0F};
  Line.Text("load-status=").Hex(0x800000000000000EULL, 16).Text(" count=").Decimal(24).Text(" ");
  Line.Bytes(Block, sizeof Block);
  EXPECT_STREQ(Line.Chars(), "load-status=0x800000000000000e count=24 00a50f");
  // Length leaves out the terminating null.
  EXPECT_EQ(Line.Length(), std::string(Line.Chars()).size());
}

// A line never runs past its buffer: what does not fit is cut off, whichever piece it is.
TEST(TextLineTest, LongLinesAreCutAtTheCapacity) {
  // Leaves room for three characters, so each Tail is the first three its piece would add; bytes
  // 01 02 become 010, cut inside the second byte.
  const std::string Long(TEXT_LINE_CAPACITY - 3, 'x');
  const UINT8 Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct CASE {
    const char *Name;
    void (*Add)(TEXT_LINE &Line, const UINT8 *Data);
    std::string Tail;
  };
  const CASE Cases[] = {
      {"text", [](TEXT_LINE &Line, const UINT8 *) { Line.Text("abcdef"); }, "abc"},
      {"hex", [](TEXT_LINE &Line, const UINT8 *) { Line.Hex(0xABCD, 4); }, "0xa"},
      {"decimal", [](TEXT_LINE &Line, const UINT8 *) { Line.Decimal(123456); }, "123"},
      {"bytes", [](TEXT_LINE &Line, const UINT8 *Bytes) { Line.Bytes(Bytes, 8); }, "010"},
  };
  for (const CASE &Case : Cases) {
    TEXT_LINE Line;
    Line.Text(Long.c_str());
    Case.Add(Line, Data);
    // The line is already full, so this must add nothing.
    Line.Text("more");
    // Length reaches the whole capacity in characters, so the terminator needs a place beyond it.
    EXPECT_EQ(Line.Length(), static_cast<UINTN>(TEXT_LINE_CAPACITY)) << Case.Name;
    EXPECT_EQ(std::string(Line.Chars()), Long + Case.Tail) << Case.Name;
  }
}

}  // namespace

// What the login demo shows: a message area on the 80x25 console and, in test mode, the same
// lines on the debug channel for a harness to read.
#pragma once

#include "platform/efi_system_table.h"

#define REPORT_LINE_CAPACITY 240

// One line of text built from pieces, kept in UTF-16 for the console and in ASCII for the
// debug channel. Pieces that do not fit are cut off.
class ReportLine {
 public:
  ReportLine &Text(const char *Text);
  ReportLine &Hex(UINT64 Value, unsigned Digits);
  ReportLine &Decimal(UINT64 Value);
  ReportLine &Bytes(const UINT8 *Bytes, UINTN Length);
  const CHAR16 *Wide() const { return Wide_; }
  const char *Narrow() const { return Narrow_; }

 private:
  void Put(char Character);
  CHAR16 Wide_[REPORT_LINE_CAPACITY + 1] = {};
  char Narrow_[REPORT_LINE_CAPACITY + 1] = {};
  UINTN Length_ = 0;
};

// Sets the 80x25 mode, clears the screen and draws the title and the key help.
void StartScreen(EFI_SYSTEM_TABLE *SystemTable);

// Turns the debug channel on: from then on Say also writes there, and Trace works.
void EnableTrace();
BOOLEAN TraceEnabled();

// Writes the line to the next row of the message area (and the debug channel).
void Say(const ReportLine &Line);
// Writes the line to the debug channel only.
void Trace(const ReportLine &Line);
// The row and column at which the next Say will write.
UINTN NextMessageRow();

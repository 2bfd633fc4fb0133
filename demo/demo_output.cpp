#include "demo/demo_output.h"

#include "platform/debug_channel.h"

namespace {

// The message area ends above the password line that the reference prompt draws on row 20.
constexpr UINTN FIRST_MESSAGE_ROW = 2;
constexpr UINTN LAST_MESSAGE_ROW = 17;
constexpr UINTN MESSAGE_COLUMN = 2;
constexpr UINTN HELP_ROW = 23;
// Column 77 of the last row belongs to the layout indicator, and writing the last cell of
// the screen would scroll it: console text stays left of column 76.
constexpr UINTN MESSAGE_WIDTH = 74;

struct DEMO_SCREEN {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  UINTN MessageRow;
  BOOLEAN Trace;
};

DEMO_SCREEN Screen;

void DrawFrame() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Screen.ConOut;
  (void)ConOut->SetAttribute(ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
  (void)ConOut->ClearScreen(ConOut);
  (void)ConOut->SetCursorPosition(ConOut, MESSAGE_COLUMN, 0);
  (void)ConOut->SetAttribute(ConOut, EFI_WHITE | EFI_BACKGROUND_BLACK);
  (void)ConOut->OutputString(ConOut, u"Login demo: a password provider on UEFI firmware");
  (void)ConOut->SetAttribute(ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
  (void)ConOut->SetCursorPosition(ConOut, MESSAGE_COLUMN, HELP_ROW);
  (void)ConOut->OutputString(ConOut,
                             u"Enter: done  F1: entry mode (before typing)  Backspace or Ctrl-H");
  Screen.MessageRow = FIRST_MESSAGE_ROW;
}

}  // namespace

void ReportLine::Put(char Character) {
  if (Length_ < REPORT_LINE_CAPACITY) {
    Narrow_[Length_] = Character;
    Wide_[Length_] = static_cast<CHAR16>(static_cast<UINT8>(Character));
    Length_++;
    Narrow_[Length_] = '\0';
    Wide_[Length_] = 0;
  }
}

ReportLine &ReportLine::Text(const char *Text) {
  for (; *Text != '\0'; Text++) {
    Put(*Text);
  }
  return *this;
}

ReportLine &ReportLine::Hex(UINT64 Value, unsigned Digits) {
  Text("0x");
  for (int Shift = static_cast<int>(Digits) * 4 - 4; Shift >= 0; Shift -= 4) {
    Put("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  }
  return *this;
}

ReportLine &ReportLine::Decimal(UINT64 Value) {
  char Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

ReportLine &ReportLine::Bytes(const UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Put("0123456789abcdef"[Bytes[Index] >> 4]);
    Put("0123456789abcdef"[Bytes[Index] & 0xF]);
  }
  return *this;
}

void StartScreen(EFI_SYSTEM_TABLE *SystemTable) {
  Screen.ConOut = SystemTable->ConOut;
  // The provider's layout indicator expects the 80x25 screen; OVMF boots in 100x31.
  (void)Screen.ConOut->SetMode(Screen.ConOut, 0);
  DrawFrame();
}

void EnableTrace() {
  Screen.Trace = TRUE;
}

BOOLEAN TraceEnabled() {
  return Screen.Trace;
}

UINTN NextMessageRow() {
  return Screen.MessageRow > LAST_MESSAGE_ROW ? FIRST_MESSAGE_ROW : Screen.MessageRow;
}

void Say(const ReportLine &Line) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Screen.ConOut;
  // A long line goes on over as many rows as it needs.
  const CHAR16 *Rest = Line.Wide();
  do {
    if (Screen.MessageRow > LAST_MESSAGE_ROW) {
      DrawFrame();
    }
    CHAR16 Shown[MESSAGE_WIDTH + 1];
    UINTN Length = 0;
    for (; Length < MESSAGE_WIDTH && Rest[Length] != 0; Length++) {
      Shown[Length] = Rest[Length];
    }
    Shown[Length] = 0;
    Rest += Length;
    (void)ConOut->SetCursorPosition(ConOut, MESSAGE_COLUMN, Screen.MessageRow);
    (void)ConOut->OutputString(ConOut, Shown);
    Screen.MessageRow++;
  } while (*Rest != 0);
  Trace(Line);
}

void Trace(const ReportLine &Line) {
  if (Screen.Trace) {
    DebugChannelWrite(Line.Narrow());
    DebugChannelWrite("\n");
  }
}

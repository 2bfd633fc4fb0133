#include "login/login_output.h"

#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

constexpr UINTN SCREEN_MODE_80X25 = 0;
constexpr UINTN TITLE_ROW = 0;
constexpr UINTN LOCK_KIND_ROW = 1;
// The message area, for notes and a trace on the screen, ends above the login's fields; the
// reference prompt draws the password line on row 20 and the entry mode on row 21.
constexpr UINTN FIRST_MESSAGE_ROW = 2;
constexpr UINTN LAST_MESSAGE_ROW = 13;
constexpr UINTN FIELD_ROWS[] = {15, 16, 17, 18};  // by LOGIN_FIELD
constexpr UINTN HELP_ROW = 23;
constexpr UINTN TEXT_COLUMN = 2;
// Every row is written from column 2 and stays left of column 76: column 77 of the last row
// belongs to the layout indicator, and text that reaches column 79 makes the console wrap.
constexpr UINTN TEXT_WIDTH = 74;
constexpr UINTN CONTINUATION_INDENT = 2;
constexpr UINTN TEXT_ATTRIBUTE = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
constexpr UINTN TITLE_ATTRIBUTE = EFI_WHITE | EFI_BACKGROUND_BLACK;

constexpr char TITLE[] = "System login";
constexpr char KEY_HINTS[] =
    "Enter: done   F1: entry mode (before typing)   Backspace/Ctrl-H: erase";
static_assert(sizeof KEY_HINTS - 1 <= TEXT_WIDTH, "the key hints fit on one row");

struct LOGIN_SCREEN {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  UINTN MessageRow;
};

LOGIN_SCREEN Screen;

// Writes Length characters of Text at Column of Row and blanks the rest of the row's width.
void WriteRow(UINTN Row, UINTN Column, const char *Text, UINTN Length, UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Screen.ConOut;
  CHAR16 Shown[TEXT_WIDTH + 1];
  const UINTN Width = TEXT_COLUMN + TEXT_WIDTH - Column;
  for (UINTN Index = 0; Index < Width; Index++) {
    Shown[Index] = Index < Length ? static_cast<CHAR16>(static_cast<UINT8>(Text[Index])) : u' ';
  }
  Shown[Width] = 0;
  (void)ConOut->SetAttribute(ConOut, Attribute);
  (void)ConOut->SetCursorPosition(ConOut, Column, Row);
  (void)ConOut->OutputString(ConOut, Shown);
  (void)ConOut->SetAttribute(ConOut, TEXT_ATTRIBUTE);
  // A row may show a digest, on the user's request: the copy does not outlive the write.
  WipeSecret(Shown, sizeof Shown);
}

UINTN TextLength(const char *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

void ClearMessageArea() {
  for (UINTN Row = FIRST_MESSAGE_ROW; Row <= LAST_MESSAGE_ROW; Row++) {
    WriteRow(Row, TEXT_COLUMN, "", 0, TEXT_ATTRIBUTE);
  }
  Screen.MessageRow = FIRST_MESSAGE_ROW;
}

// Writes Text over as many rows of the message area as it needs, broken at spaces.
void WriteMessage(const char *Text) {
  UINTN Indent = 0;
  do {
    if (Screen.MessageRow > LAST_MESSAGE_ROW) {
      ClearMessageArea();
    }
    const UINTN Room = TEXT_WIDTH - Indent;
    UINTN Length = TextLength(Text);
    UINTN Next = Length;
    if (Length > Room) {
      Length = Room;
      while (Length > 0 && Text[Length] != ' ') {
        Length--;
      }
      if (Length == 0) {
        Length = Room;  // one word longer than the row: cut it
      }
      Next = Text[Length] == ' ' ? Length + 1 : Length;
    }
    WriteRow(Screen.MessageRow++, TEXT_COLUMN + Indent, Text, Length, TEXT_ATTRIBUTE);
    Text += Next;
    Indent = CONTINUATION_INDENT;
  } while (*Text != '\0');
}

}  // namespace

void StartScreen() {
  Screen.ConOut = ImageTables.SystemTable->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Screen.ConOut;
  // The provider's layout indicator expects the 80x25 screen; OVMF boots in 100x31.
  (void)ConOut->SetMode(ConOut, SCREEN_MODE_80X25);
  (void)ConOut->SetAttribute(ConOut, TEXT_ATTRIBUTE);
  (void)ConOut->ClearScreen(ConOut);
  WriteRow(TITLE_ROW, TEXT_COLUMN, TITLE, sizeof TITLE - 1, TITLE_ATTRIBUTE);
  WriteRow(HELP_ROW, TEXT_COLUMN, KEY_HINTS, sizeof KEY_HINTS - 1, TEXT_ATTRIBUTE);
  Screen.MessageRow = FIRST_MESSAGE_ROW;
}

void ShowLockKind(const char *Text) {
  const UINTN Length = TextLength(Text);
  WriteRow(LOCK_KIND_ROW, TEXT_COLUMN, Text, Length < TEXT_WIDTH ? Length : TEXT_WIDTH,
           TEXT_ATTRIBUTE);
  TraceToChannel(Text);
}

void ShowField(LOGIN_FIELD Field, const char *Text) {
  const UINTN Length = TextLength(Text);
  WriteRow(FIELD_ROWS[Field], TEXT_COLUMN, Text, Length < TEXT_WIDTH ? Length : TEXT_WIDTH,
           Field == LoginFieldResult ? TITLE_ATTRIBUTE : TEXT_ATTRIBUTE);
  if (Length > 0) {
    TraceToChannel(Text);
  }
}

void ShowField(LOGIN_FIELD Field, const TEXT_LINE &Line) {
  ShowField(Field, Line.Chars());
}

void ShowMessage(const char *Text) {
  WriteMessage(Text);
}

void Say(const TEXT_LINE &Line) {
  WriteMessage(Line.Chars());
  TraceToChannel(Line.Chars());
}

UINTN NextMessageRow() {
  return Screen.MessageRow > LAST_MESSAGE_ROW ? FIRST_MESSAGE_ROW : Screen.MessageRow;
}

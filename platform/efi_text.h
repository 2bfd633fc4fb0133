// Simple text input and output interfaces of the console.
#pragma once

#include "platform/efi_base.h"

// A character key arrives with ScanCode SCAN_NULL and its character in UnicodeChar; a function or
// cursor key arrives with a scan code and CHAR_NULL. ReadPassword therefore tests ScanCode for F1
// before it looks at UnicodeChar.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY is two 16-bit fields");
static_assert(offsetof(EFI_INPUT_KEY, UnicodeChar) == 2, "UnicodeChar follows ScanCode");

#define SCAN_NULL 0x0000
// Scan codes and characters overlap in value: 8 is Delete in ScanCode but Backspace in
// UnicodeChar, so compare each constant with its own field.
#define SCAN_DELETE 0x0008
#define SCAN_F1 0x000B
#define SCAN_ESC 0x0017
#define CHAR_NULL 0x0000
#define CHAR_BACKSPACE 0x0008
#define CHAR_CARRIAGE_RETURN 0x000D

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                             BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                                EFI_INPUT_KEY *Key);

// ReadKeyStroke returns at once, with an error when no key is pending, which lets the provider's
// key wait poll it between timer checks. Reset drops pending keystrokes.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Reset) == 0, "Reset is member 0");
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 8,
              "ReadKeyStroke is member 1");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24, "three members");

// Live state kept by the firmware: callers read it here and change it through the protocol's
// functions. ShowLayoutIndicator copies the attribute and cursor position before it draws, since
// its own calls alter them.
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, Attribute) == 8, "Attribute at 8");
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 12, "CursorColumn at 12");
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16, "CursorRow at 16");
// Five INT32 fields and a BOOLEAN take 21 bytes; alignment to 4 pads them to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "SIMPLE_TEXT_OUTPUT_MODE is 24 bytes");

// Foregrounds occupy bits 0 to 3 and backgrounds bits 4 to 6, so one of each combines with OR:
// light gray on blue is 0x07 | 0x10 = 0x17.
#define EFI_LIGHTGRAY 0x07
#define EFI_WHITE 0x0F
#define EFI_BACKGROUND_BLACK 0x00
#define EFI_BACKGROUND_BLUE 0x10

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                             const CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                               UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                    UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
// Column and Row count from zero: the last cell of an 80 by 25 screen is 79, 24.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                          UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                    BOOLEAN Visible);

// Calls reach the firmware by member offset, so the order is a binary contract: SetAttribute,
// member 5, sits at 5 * 8 = 40. Inserting or reordering a member would send calls to the wrong
// function.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "member 1");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 32, "member 4");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40, "member 5");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 48, "member 6");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56, "member 7");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64, "member 8");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72, "Mode follows");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "ten members");

// The password prompt and the key alert. The prompt draws a password line of one mark per
// typed character and an entry-mode line; it learns the count, never the characters. The
// alert flashes the password line and rings the terminal bell.
#include "platform/efi_serial_io.h"
#include "services/services_state.h"

namespace {

constexpr UINTN PROMPT_COLUMN = 2;
constexpr UINTN PROMPT_ROW = 20;
constexpr UINTN MODE_ROW = PROMPT_ROW + 1;
constexpr UINT32 PROMPT_FIELD_WIDTH = 64;  // the longest password
constexpr CHAR16 PROMPT_LABEL[] = u"Password: ";
constexpr UINTN PROMPT_LABEL_LENGTH = sizeof PROMPT_LABEL / sizeof(CHAR16) - 1;
constexpr UINTN PROMPT_ATTRIBUTE = EFI_WHITE | EFI_BACKGROUND_BLACK;
constexpr UINTN FLASH_ATTRIBUTE = 0x0F | 0x40;  // white on red
constexpr UINTN FLASH_MICROSECONDS = 120000;

// Draws the password line in Attribute and leaves the cursor after the last mark, where the
// provider's blinking cursor then shows the user where typing goes.
void DrawPasswordLine(UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = ImageTables.SystemTable->ConOut;
  const INT32 SavedAttribute = ConOut->Mode->Attribute;
  UINT32 Count = ServicesState.PromptCount;
  if (Count > PROMPT_FIELD_WIDTH) {
    Count = PROMPT_FIELD_WIDTH;
  }

  CHAR16 Line[PROMPT_LABEL_LENGTH + PROMPT_FIELD_WIDTH + 1];
  UINTN Length = 0;
  for (UINTN Index = 0; Index < PROMPT_LABEL_LENGTH; Index++) {
    Line[Length++] = PROMPT_LABEL[Index];
  }
  for (UINT32 Index = 0; Index < PROMPT_FIELD_WIDTH; Index++) {
    Line[Length++] = Index < Count ? u'*' : u' ';
  }
  Line[Length] = 0;

  (void)ConOut->SetCursorPosition(ConOut, PROMPT_COLUMN, PROMPT_ROW);
  (void)ConOut->SetAttribute(ConOut, Attribute);
  (void)ConOut->OutputString(ConOut, Line);
  (void)ConOut->SetAttribute(ConOut, static_cast<UINTN>(SavedAttribute));
  (void)ConOut->SetCursorPosition(ConOut, PROMPT_COLUMN + PROMPT_LABEL_LENGTH + Count, PROMPT_ROW);
}

void DrawModeLine(UINT32 ModeTwo) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = ImageTables.SystemTable->ConOut;
  const INT32 Column = ConOut->Mode->CursorColumn;
  const INT32 Row = ConOut->Mode->CursorRow;
  (void)ConOut->SetCursorPosition(ConOut, PROMPT_COLUMN, MODE_ROW);
  (void)ConOut->OutputString(
      ConOut, ModeTwo != 0 ? u"Entry mode: 2 (F1 switches)" : u"Entry mode: 1 (F1 switches)");
  (void)ConOut->SetCursorPosition(ConOut, static_cast<UINTN>(Column), static_cast<UINTN>(Row));
}

EFI_STATUS EFIAPI Update(PASSWORD_PROMPT_PROTOCOL * /*This*/, UINT32 Kind, UINTN /*Reserved1*/,
                         UINTN /*Reserved2*/, UINT32 Value) {
  switch (Kind) {
    case PROMPT_SHOW_COUNT:
      ServicesState.PromptCount = Value;
      DrawPasswordLine(PROMPT_ATTRIBUTE);
      break;
    case PROMPT_SHOW_MODE:
      DrawModeLine(Value);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  TraceServiceCall(Kind == PROMPT_SHOW_COUNT ? "prompt-count" : "prompt-mode", "value", Value);
  return EFI_SUCCESS;
}

// Rings the bell of a terminal on the serial port, when the platform has one.
void RingTerminalBell() {
  EFI_SERIAL_IO_PROTOCOL *Serial = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_SERIAL_IO_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Serial)))) {
    return;
  }
  UINT8 Bell = 0x07;
  UINTN Size = sizeof Bell;
  (void)Serial->Write(Serial, &Size, &Bell);
}

EFI_STATUS EFIAPI Alert(KEY_ALERT_PROTOCOL * /*This*/, UINT32 Value) {
  DrawPasswordLine(FLASH_ATTRIBUTE);
  RingTerminalBell();
  (void)ImageTables.BootServices->Stall(FLASH_MICROSECONDS);
  DrawPasswordLine(PROMPT_ATTRIBUTE);
  TraceServiceCall("alert", "value", Value);
  return EFI_SUCCESS;
}

}  // namespace

PASSWORD_PROMPT_PROTOCOL PromptService = {nullptr, Update};
KEY_ALERT_PROTOCOL AlertService = {Alert};

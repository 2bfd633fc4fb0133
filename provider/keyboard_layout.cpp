#include "provider/keyboard_layout.h"

#include "platform/memory.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

namespace {

constexpr UINT16 LANGUAGE_KOREAN = 0x0412;

// Bottom right corner of the 80 by 25 text screen.
constexpr UINTN INDICATOR_COLUMN = 77;
constexpr UINTN INDICATOR_ROW = 24;
constexpr UINTN INDICATOR_ATTRIBUTE = EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE;

constexpr UINT8 FIRST_ACCEPTED_BYTE = 0x20;
constexpr UINT8 LAST_ACCEPTED_BYTE = 0x7F;

}  // namespace

// Searched from the first row to the last; the first row with the identifier wins.
const LAYOUT_ENTRY LayoutTable[1] = {
    {LANGUAGE_KOREAN, u"KO"},
};

namespace {

const LAYOUT_ENTRY *FindLayout(UINT16 LanguageId) {
  // Unrolled over the table's rows (any count of at least its one row will do), the search
  // becomes a comparison with a constant, and the image needs neither the table nor the
  // relocations of its pointers.
#pragma GCC unroll 8
  for (const LAYOUT_ENTRY &Entry : LayoutTable) {
    if (Entry.LanguageId == LanguageId) {
      return &Entry;
    }
  }
  return nullptr;
}

EFI_STATUS ReadLayoutStoreByte(UINT32 Offset, UINT8 *Value) {
  return ModuleState.StoreService->ReadByte(ModuleState.StoreService, LAYOUT_STORE_SELECTOR,
                                            Offset, Value);
}

}  // namespace

BOOLEAN DetectKeyboardLayout() {
  ModuleState.LayoutId = 0;
  ModuleState.LayoutActive = FALSE;

  if (ModuleState.StoreService == nullptr &&
      EFI_ERROR(LookUp(LAYOUT_STORE_PROTOCOL_GUID, ModuleState.StoreService))) {
    return FALSE;
  }

  // Offset 0x71 holds the low byte and is read first; 0x70 holds the high byte.
  UINT8 Low = 0;
  UINT8 High = 0;
  const BOOLEAN Read = !EFI_ERROR(ReadLayoutStoreByte(LAYOUT_STORE_OFFSET_LOW, &Low)) &&
                       !EFI_ERROR(ReadLayoutStoreByte(LAYOUT_STORE_OFFSET_HIGH, &High));
  const UINT16 Id = static_cast<UINT16>(High * 256 + Low);
  // One wipe of the two bytes serves a failed read and a completed one alike.
  WipeSecret(&Low, sizeof Low);
  WipeSecret(&High, sizeof High);

  if (!Read || FindLayout(Id) == nullptr) {
    return FALSE;
  }
  ModuleState.LayoutId = Id;
  ModuleState.LayoutActive = TRUE;
  return TRUE;
}

void RunLayoutStartSteps() {
  KEYBOARD_LAYOUT_PROTOCOL *LayoutService = ModuleState.LayoutService;
  if (LayoutService != nullptr) {
    (void)LayoutService->SelectLayout(LayoutService, ModuleState.LayoutId, 1, 0, 0);
  }
  ShowLayoutIndicator();
}

void ShowLayoutIndicator() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = ModuleState.SystemTable->ConOut;
  const INT32 Attribute = ConOut->Mode->Attribute;
  const INT32 Column = ConOut->Mode->CursorColumn;
  const INT32 Row = ConOut->Mode->CursorRow;

  (void)ConOut->SetCursorPosition(ConOut, INDICATOR_COLUMN, INDICATOR_ROW);
  (void)ConOut->SetAttribute(ConOut, INDICATOR_ATTRIBUTE);
  if (const LAYOUT_ENTRY *Entry = FindLayout(ModuleState.LayoutId)) {
    (void)ConOut->OutputString(ConOut, Entry->ShortCode);
  }
  (void)ConOut->SetCursorPosition(ConOut, static_cast<UINTN>(Column), static_cast<UINTN>(Row));
  (void)ConOut->SetAttribute(ConOut, static_cast<UINTN>(Attribute));
}

BOOLEAN ApplySpecialLayoutKeyRule(CHAR16 UnicodeChar, UINTN Count, CHAR16 *Value) {
  UINT8 In = static_cast<UINT8>(UnicodeChar);
  // Not every layout service writes its output byte; a zero left here is rejected below.
  UINT8 Out = 0;
  if (ModuleState.LayoutService != nullptr) {
    (void)ModuleState.LayoutService->ConvertKey(ModuleState.LayoutService, &In, &Out, 1);
  }

  const BOOLEAN Accepted =
      Count < PASSWORD_MAX_LENGTH && Out >= FIRST_ACCEPTED_BYTE && Out <= LAST_ACCEPTED_BYTE;
  *Value = Accepted ? Out : 0;
  WipeSecret(&In, sizeof In);
  WipeSecret(&Out, sizeof Out);
  return Accepted;
}

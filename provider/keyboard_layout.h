// The special keyboard layout: its table, its detection at start-up and what it changes in
// password entry.
#pragma once

#include "platform/efi_base.h"

// A row of the layout table: the language identifier the layout store holds, and the
// indicator shown while the layout is in force.
struct LAYOUT_ENTRY {
  UINT16 LanguageId;
  const CHAR16 *ShortCode;
};

extern const LAYOUT_ENTRY LayoutTable[1];

// Settles once, at start-up, whether the special layout is in force (LayoutActive, LayoutId)
// from the two bytes of the layout store.
BOOLEAN DetectKeyboardLayout();

// Run at the start of every password entry while the special layout is in force.
void RunLayoutStartSteps();

void ShowLayoutIndicator();

// Decides a typed character under the special layout. Every character is converted on its
// own, even when the buffer is full; a converted byte in 0x20..0x7F is accepted as Value.
BOOLEAN ApplySpecialLayoutKeyRule(CHAR16 UnicodeChar, UINTN Count, CHAR16 *Value);

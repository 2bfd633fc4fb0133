// The keyboard layout service and the layout store.
#include "platform/memory.h"
#include "services/platform_settings.h"
#include "services/services_state.h"

namespace {

// One conversion table for every layout: the US layout, where each byte stands for itself.
struct CONVERSION_TABLE {
  UINT8 Bytes[256];
};

constexpr CONVERSION_TABLE MakeIdentityTable() {
  CONVERSION_TABLE Table{};
  for (unsigned Index = 0; Index < 256; Index++) {
    Table.Bytes[Index] = static_cast<UINT8>(Index);
  }
  return Table;
}

constexpr CONVERSION_TABLE ConversionTable = MakeIdentityTable();

EFI_STATUS Convert(const UINT8 *Input, UINT8 *Output, UINTN Length) {
  if (Input == nullptr || Output == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Output[Index] = ConversionTable.Bytes[Input[Index]];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConvertString(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, const UINT8 *Input,
                                UINT8 *Output, UINTN Length) {
  return Convert(Input, Output, Length);
}

EFI_STATUS EFIAPI ConvertKey(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, const UINT8 *Input, UINT8 *Output,
                             UINTN Length) {
  return Convert(Input, Output, Length);
}

EFI_STATUS EFIAPI SelectLayout(KEYBOARD_LAYOUT_PROTOCOL * /*This*/, UINT32 LanguageId,
                               UINT32 /*One*/, UINT32 /*Reserved1*/, UINTN /*Reserved2*/) {
  ServicesState.SelectedLayout = LanguageId;
  TraceServiceCall("select-layout", "id", LanguageId);
  return EFI_SUCCESS;
}

// The store is read afresh on every call, so a change of the variable takes effect at the
// next start of whoever reads it.
EFI_STATUS EFIAPI ReadByte(LAYOUT_STORE_PROTOCOL * /*This*/, UINT32 Selector, UINT32 Offset,
                           UINT8 *Value) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Selector != LAYOUT_STORE_SELECTOR) {
    return EFI_UNSUPPORTED;
  }
  if (Offset < LAYOUT_STORE_FIRST_OFFSET ||
      Offset >= LAYOUT_STORE_FIRST_OFFSET + LAYOUT_STORE_BYTES) {
    return EFI_NOT_FOUND;
  }
  UINT8 Bytes[LAYOUT_STORE_BYTES] = {0, 0};
  UINTN Size = sizeof Bytes;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ImageTables.RuntimeServices->GetVariable(
      PlatformLayoutStoreVar, &PLATFORM_SETTINGS_VENDOR_GUID, &Attributes, &Size, Bytes);
  // A variable of any other size is not a layout store: the store then holds nothing.
  if (EFI_ERROR(Status) || Size != sizeof Bytes) {
    return EFI_NOT_FOUND;
  }
  *Value = Bytes[Offset - LAYOUT_STORE_FIRST_OFFSET];
  ZeroMem(Bytes, sizeof Bytes);
  return EFI_SUCCESS;
}

}  // namespace

KEYBOARD_LAYOUT_PROTOCOL LayoutService = {ConvertString, ConvertKey, SelectLayout};
LAYOUT_STORE_PROTOCOL StoreService = {ReadByte};

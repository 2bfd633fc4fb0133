/*
 * Recognises the firmware by the prefix of its vendor string.
 */
#include "login/firmware_quirks.h"

#include "platform/image_tables.h"

BOOLEAN FirmwareCanPowerOff() {
  constexpr char UBOOT_VENDOR[] = "Das U-Boot";
  const CHAR16 *Vendor = ImageTables.SystemTable->FirmwareVendor;
  if (Vendor == nullptr) {
    return TRUE;
  }
  for (UINTN Index = 0; UBOOT_VENDOR[Index] != '\0'; Index++) {
    // A shorter vendor string differs at its NUL, so nothing past it is read.
    if (Vendor[Index] != static_cast<CHAR16>(UBOOT_VENDOR[Index])) {
      return TRUE;
    }
  }
  return FALSE;
}

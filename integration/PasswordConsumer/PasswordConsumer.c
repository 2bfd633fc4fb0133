/** @file
  A consumer of the password provider, as a firmware component in C would be written: it finds
  the record with LocateProtocol, arms it with Begin, reads one password with ReadPassword
  and reports each result on the debug channel (I/O port 0x402), in the same line shapes as
  the login demo's test mode. Then it arms the provider for one second, lets the read time
  out, and powers the machine off.

  The digest area is 64 bytes filled with 0xA5 of which the provider is offered 16, so the
  report shows that nothing beyond them was written.
**/

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "provider/password_provider.h"

#define DEBUG_CHANNEL_PORT  0x402
#define AREA_SIZE           64
#define AREA_FILL           0xA5
#define FIRST_TIMEOUT       10
#define SECOND_TIMEOUT      1

STATIC VOID
ReportLine (
  IN CONST CHAR8  *Line
  )
{
  for ( ; *Line != '\0'; Line++) {
    IoWrite8 (DEBUG_CHANNEL_PORT, (UINT8)*Line);
  }

  IoWrite8 (DEBUG_CHANNEL_PORT, '\n');
}

/// Appends Size bytes as lowercase hex to Line, as far as Capacity allows. (PrintLib's %x
/// writes capitals.)
STATIC VOID
AppendHex (
  IN OUT CHAR8        *Line,
  IN     UINTN        Capacity,
  IN     CONST UINT8  *Bytes,
  IN     UINTN        Size
  )
{
  STATIC CONST CHAR8  Digits[] = "0123456789abcdef";
  UINTN               Length;
  UINTN               Index;

  Length = AsciiStrLen (Line);
  for (Index = 0; Index < Size && Length + 2 < Capacity; Index++) {
    Line[Length++] = Digits[Bytes[Index] >> 4];
    Line[Length++] = Digits[Bytes[Index] & 0x0F];
  }

  Line[Length] = '\0';
}

STATIC VOID
Arm (
  IN PASSWORD_PROVIDER_PROTOCOL  *Provider,
  IN UINT32                      Seconds
  )
{
  CHAR8   Line[128];
  UINT8   Block[PROVIDER_RESULT_BLOCK_SIZE];
  UINT32  Result;

  SetMem (Block, sizeof Block, AREA_FILL);
  Result = Provider->Begin (Provider, Seconds, 0, 0, Block);
  AsciiSPrint (Line, sizeof Line, "begin timeout=%u result=0x%08x block=", Seconds, Result);
  AppendHex (Line, sizeof Line, Block, sizeof Block);
  ReportLine (Line);
}

STATIC VOID
ReadOne (
  IN PASSWORD_PROVIDER_PROTOCOL  *Provider
  )
{
  CHAR8   Line[192];
  UINT8   Area[AREA_SIZE];
  UINT32  Mode;
  UINT32  Result;

  Mode = ENTRY_MODE_1 | ENTRY_MODE_2;
  SetMem (Area, sizeof Area, AREA_FILL);
  AsciiSPrint (Line, sizeof Line, "read-start mode=%u size=%u", Mode, PROVIDER_DIGEST_SIZE);
  ReportLine (Line);
  Result = Provider->ReadPassword (Provider, 0, 0, 0, &Mode, Area, PROVIDER_DIGEST_SIZE);
  AsciiSPrint (Line, sizeof Line, "read result=0x%08x mode=%u", Result, Mode);
  ReportLine (Line);
  AsciiSPrint (Line, sizeof Line, "read-area area=");
  AppendHex (Line, sizeof Line, Area, sizeof Area);
  ReportLine (Line);
  // The digest is not a secret the way the password is, but nothing keeps it here either.
  ZeroMem (Area, sizeof Area);
}

EFI_STATUS
EFIAPI
PasswordConsumerMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_GUID                    ProviderGuid = PASSWORD_PROVIDER_PROTOCOL_GUID_VALUE;
  PASSWORD_PROVIDER_PROTOCOL  *Provider;
  EFI_STATUS                  Status;
  CHAR8                       Line[128];

  // The read waits for a person; the firmware's five-minute watchdog must not end it.
  gBS->SetWatchdogTimer (0, 0, 0, NULL);
  Print (L"Password consumer (C): type a password and press Enter.\n");

  Provider = NULL;
  Status   = gBS->LocateProtocol (&ProviderGuid, NULL, (VOID **)&Provider);
  if (EFI_ERROR (Status)) {
    AsciiSPrint (Line, sizeof Line, "consumer locate status=0x%016lx", (UINT64)Status);
  } else {
    AsciiSPrint (
      Line,
      sizeof Line,
      "consumer locate status=0x%016lx provider-code=%u record-size=%u",
      (UINT64)Status,
      Provider->ProviderCode,
      (UINT32)sizeof (PASSWORD_PROVIDER_PROTOCOL)
      );
  }

  ReportLine (Line);

  if (!EFI_ERROR (Status)) {
    Arm (Provider, FIRST_TIMEOUT);
    ReadOne (Provider);
    Arm (Provider, SECOND_TIMEOUT);
    ReadOne (Provider);
    AsciiSPrint (Line, sizeof Line, "end result=0x%08x", Provider->End (Provider));
    ReportLine (Line);
  }

  ReportLine ("consumer shutdown");
  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}

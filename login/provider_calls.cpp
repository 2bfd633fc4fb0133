#include "login/provider_calls.h"

#include "login/login_output.h"
#include "login/test_hooks.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

PASSWORD_PROVIDER_PROTOCOL *LoginProvider;

namespace {

constexpr UINTN AREA_SIZE = 64;    // the largest digest area a command may ask for
constexpr UINT8 AREA_FILL = 0xA5;  // shows which bytes the provider wrote or cleared

}  // namespace

BOOLEAN FindProvider() {
  if (LoginProvider != nullptr) {
    return TRUE;
  }
  const EFI_STATUS Status = ImageTables.BootServices->LocateProtocol(
      &PASSWORD_PROVIDER_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&LoginProvider));
  TEXT_LINE Line;
  Line.Text("locate-provider status=").Hex(Status, 16);
  if (EFI_ERROR(Status)) {
    LoginProvider = nullptr;
  } else {
    Line.Text(" provider-code=").Decimal(LoginProvider->ProviderCode);
  }
  Trace(Line);
  return LoginProvider != nullptr ? TRUE : FALSE;
}

UINT32 BeginLogin(UINT32 TimeoutSeconds) {
  UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
  for (UINT8 &Byte : Block) {
    Byte = AREA_FILL;
  }
  const UINT32 Result = LoginProvider->Begin(LoginProvider, TimeoutSeconds, 0, 0, Block);
  Trace(TEXT_LINE()
            .Text("begin timeout=")
            .Decimal(TimeoutSeconds)
            .Text(" result=")
            .Hex(Result, 8)
            .Text(" block=")
            .Bytes(Block, sizeof Block));
  return Result;
}

// The caller's area is filled first, so that the trace shows exactly which bytes the
// provider cleared and wrote.
UINT32 ReadOnePassword(UINT32 *Mode, UINT32 DigestSize, UINT8 *Digest) {
  UINT8 Area[AREA_SIZE];
  for (UINT8 &Byte : Area) {
    Byte = AREA_FILL;
  }
  if (DigestSize > AREA_SIZE) {
    DigestSize = AREA_SIZE;
  }
  Trace(TEXT_LINE().Text("read-start mode=").Decimal(*Mode).Text(" size=").Decimal(DigestSize));
  StartStopwatch();
  const UINT32 Result = LoginProvider->ReadPassword(LoginProvider, 0, 0, 0, Mode, Area, DigestSize);
  const UINT32 FirmwareMilliseconds = StopwatchMilliseconds();
  Trace(TEXT_LINE()
            .Text("read result=")
            .Hex(Result, 8)
            .Text(" mode=")
            .Decimal(*Mode)
            .Text(" firmware-ms=")
            .Decimal(FirmwareMilliseconds));
  // A digest is a password verifier: in the trace and on the screen only in test mode. The
  // line that carries the digest in hex is wiped with the area.
  if (TraceEnabled()) {
    TEXT_LINE Line;
    TraceToChannel(Line.Text("read-area area=").Bytes(Area, sizeof Area));
    WipeSecret(&Line, sizeof Line);
  }
  ShowDigestWhenAsked(Area, PROVIDER_DIGEST_SIZE);
  CopyMem(Digest, Area, PROVIDER_DIGEST_SIZE);
  WipeSecret(Area, sizeof Area);
  return Result;
}

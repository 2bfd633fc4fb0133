#include "test_mode/tcg2_log.h"

#include "login/test_hooks.h"
#include "platform/efi_tcg2.h"
#include "platform/image_tables.h"
#include "platform/memory.h"

namespace {

constexpr UINT16 ALG_SHA256 = 0x000B;
constexpr UINT32 SHA256_SIZE = 32;
constexpr UINT32 MAX_ALGORITHMS = 8;
constexpr UINT32 SHOWN_DATA = 40;

UINT32 Le32(const UINT8 *Bytes) {
  UINT32 Value;
  CopyMem(&Value, Bytes, sizeof Value);
  return Value;
}

UINT16 Le16(const UINT8 *Bytes) {
  UINT16 Value;
  CopyMem(&Value, Bytes, sizeof Value);
  return Value;
}

struct ALGORITHMS {
  UINT32 Count;
  UINT16 Id[MAX_ALGORITHMS];
  UINT16 Size[MAX_ALGORITHMS];
};

// The first event (the SHA-1 form) holds the log's header: the banks and their digest sizes.
const UINT8 *ReadHeader(const UINT8 *At, ALGORITHMS *Algorithms) {
  const UINT32 EventSize = Le32(At + 28);
  const UINT8 *Event = At + 32;
  Algorithms->Count = Le32(Event + 24);
  if (Algorithms->Count > MAX_ALGORITHMS) {
    return nullptr;
  }
  for (UINT32 Index = 0; Index < Algorithms->Count; Index++) {
    Algorithms->Id[Index] = Le16(Event + 28 + 4 * Index);
    Algorithms->Size[Index] = Le16(Event + 30 + 4 * Index);
  }
  return Event + EventSize;
}

UINT32 DigestSize(const ALGORITHMS &Algorithms, UINT16 Id) {
  for (UINT32 Index = 0; Index < Algorithms.Count; Index++) {
    if (Algorithms.Id[Index] == Id) {
      return Algorithms.Size[Index];
    }
  }
  return 0;
}

BOOLEAN ReadPcr(EFI_TCG2_PROTOCOL *Tcg2, UINT32 Pcr, UINT8 *Value) {
  UINT8 Command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7E, 0, 0, 0, 1, 0, 0x0B, 3, 0, 0, 0};
  Command[17 + Pcr / 8] = static_cast<UINT8>(1u << (Pcr % 8));
  UINT8 Response[64];
  ZeroMem(Response, sizeof Response);
  (void)Tcg2->SubmitCommand(Tcg2, sizeof Command, Command, sizeof Response, Response);
  const BOOLEAN Answered = Response[0] == 0x80 && (Response[6] | Response[7] | Response[8] |
                                                   Response[9]) == 0;
  if (!Answered || Response[27] != 1 || Response[28] != 0 || Response[29] != SHA256_SIZE) {
    return FALSE;
  }
  CopyMem(Value, Response + 30, SHA256_SIZE);
  return TRUE;
}

}  // namespace

void TraceTcg2Log(UINT32 Pcr) {
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  EFI_PHYSICAL_ADDRESS Location = 0, Last = 0;
  BOOLEAN Truncated = FALSE;
  ALGORITHMS Algorithms = {};
  if (Pcr > 23 ||
      EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Tcg2))) ||
      EFI_ERROR(Tcg2->GetEventLog(Tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &Location, &Last,
                                  &Truncated)) ||
      Location == 0) {
    Trace(TEXT_LINE().Text("tcg2-log none"));
    return;
  }
  const UINT8 *At = ReadHeader(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Location)),
                               &Algorithms);
  const UINT8 *End = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Last));
  UINT32 Events = 0;
  while (At != nullptr && Last != 0 && At <= End) {
    const UINT32 Index = Le32(At);
    const UINT32 Type = Le32(At + 4);
    const UINT32 Count = Le32(At + 8);
    const UINT8 *Digest = At + 12;
    const UINT8 *Sha256 = nullptr;
    for (UINT32 Each = 0; Each < Count && Each < MAX_ALGORITHMS; Each++) {
      const UINT16 Id = Le16(Digest);
      if (Id == ALG_SHA256) {
        Sha256 = Digest + 2;
      }
      Digest += 2 + DigestSize(Algorithms, Id);
    }
    const UINT32 DataSize = Le32(Digest);
    const UINT8 *Data = Digest + 4;
    if (Index == Pcr && Sha256 != nullptr) {
      Events++;
      TEXT_LINE Line;
      Line.Text("tcg2-event pcr=").Decimal(Index).Text(" type=").Hex(Type, 8).Text(" sha256=");
      Line.Bytes(Sha256, SHA256_SIZE);
      if (DataSize <= SHOWN_DATA) {
        Line.Text(" data=").Bytes(Data, DataSize);
      } else {
        Line.Text(" data-size=").Decimal(DataSize);
      }
      Trace(Line);
    }
    At = Data + DataSize;
  }
  UINT8 Value[SHA256_SIZE];
  TEXT_LINE Line;
  Line.Text("tcg2-log pcr=").Decimal(Pcr).Text(" events=").Decimal(Events);
  Line.Text(" truncated=").Decimal(Truncated ? 1 : 0).Text(" sha256=");
  if (ReadPcr(Tcg2, Pcr, Value)) {
    Line.Bytes(Value, sizeof Value);
  } else {
    Line.Text("unread");
  }
  Trace(Line);
}

#include "tpm/tcg2_measure.h"

#include "platform/memory.h"

UINT32 FormTcg2Event(UINT32 Pcr, UINT32 EventType, const UINT8 *Data, UINT32 DataSize,
                     TCG2_EVENT_RECORD *Record) {
  if (DataSize > TCG2_EVENT_DATA_CAPACITY) {
    return 0;
  }
  ZeroMem(Record, sizeof *Record);
  EFI_TCG2_EVENT Event;
  const UINT32 Size = static_cast<UINT32>(offsetof(EFI_TCG2_EVENT, Event)) + DataSize;
  Event.Size = Size;
  Event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  Event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  Event.Header.PCRIndex = Pcr;
  Event.Header.EventType = EventType;
  CopyMem(Record->Bytes, &Event, offsetof(EFI_TCG2_EVENT, Event));
  CopyMem(Record->Bytes + offsetof(EFI_TCG2_EVENT, Event), Data, DataSize);
  return Size;
}

UINT32 Tcg2ActiveBanks(EFI_TCG2_PROTOCOL *Tcg2) {
  EFI_TCG2_BOOT_SERVICE_CAPABILITY Capability;
  ZeroMem(&Capability, sizeof Capability);
  Capability.Size = sizeof Capability;
  if (Tcg2 == nullptr || EFI_ERROR(Tcg2->GetCapability(Tcg2, &Capability)) ||
      !Capability.TPMPresentFlag) {
    return 0;
  }
  return Capability.ActivePcrBanks;
}

EFI_STATUS Tcg2MeasureEvent(EFI_TCG2_PROTOCOL *Tcg2, UINT32 Pcr, UINT32 EventType,
                            const UINT8 *Data, UINT32 DataSize) {
  TCG2_EVENT_RECORD Record;
  if (FormTcg2Event(Pcr, EventType, Data, DataSize, &Record) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Flags 0: extended and logged; the firmware hashes Data, as it is, in every active bank.
  return Tcg2->HashLogExtendEvent(Tcg2, 0, reinterpret_cast<UINTN>(Data), DataSize,
                                  reinterpret_cast<EFI_TCG2_EVENT *>(Record.Bytes));
}

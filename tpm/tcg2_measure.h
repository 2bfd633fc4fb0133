// An event of the system's own, measured through the firmware's TCG2 protocol: hashed by the
// firmware into the PCR's every active bank, and appended to the event log the operating
// system reads. The digest is that of the event's data itself, so a host replays the PCR from
// the log alone.
#pragma once

#include "platform/efi_tcg2.h"

// The largest event's data the record holds.
inline constexpr UINT32 TCG2_EVENT_DATA_CAPACITY = 64;

struct TCG2_EVENT_RECORD {
  UINT8 Bytes[sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER) + TCG2_EVENT_DATA_CAPACITY];
};

// Lays out the event for HashLogExtendEvent in Record; its size, or 0 when Data does not fit.
UINT32 FormTcg2Event(UINT32 Pcr, UINT32 EventType, const UINT8 *Data, UINT32 DataSize,
                     TCG2_EVENT_RECORD *Record);

// The PCR banks the firmware extends (EFI_TCG2_BOOT_HASH_ALG_*), 0 where it reports no TPM
// present or no capability.
UINT32 Tcg2ActiveBanks(EFI_TCG2_PROTOCOL *Tcg2);

// Extends Pcr with the event of Data (its SHA digest in every bank) and logs it.
EFI_STATUS Tcg2MeasureEvent(EFI_TCG2_PROTOCOL *Tcg2, UINT32 Pcr, UINT32 EventType,
                            const UINT8 *Data, UINT32 DataSize);

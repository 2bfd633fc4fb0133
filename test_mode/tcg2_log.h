// Test mode: what the firmware's TCG2 event log holds for one PCR, and the PCR's SHA-256 value,
// on the debug channel, so that a harness replays the PCR from the log and compares.
#pragma once

#include "platform/efi_base.h"

// One "tcg2-event pcr=P type=T sha256=D data=..." line per event of Pcr in the log (data for
// events of at most 40 bytes, else data-size), then "tcg2-log pcr=P events=N truncated=B
// sha256=V" with the PCR's value as the TPM reads it; "tcg2-log none" without a TCG2 log.
void TraceTcg2Log(UINT32 Pcr);

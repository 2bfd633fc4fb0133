// The grant, measured: after the right password the login extends one event of its own into
// a PCR, once a boot, so that a disk key sealed to that PCR opens only on a boot that was
// granted. The event is a fixed string of the system's own: nothing secret, nothing derived
// from the password, the same on every machine, so that a policy is computed from the log.
//
// Why PCR 5: the firmware itself extends it after the grant, at ExitBootServices. A replay of
// the event by an operating system started without the password comes after those, so it
// never gives the granted value; PCR 5 holds neither the kernel (PCR 4) nor its command line
// (PCR 9), so a key sealed to it survives a kernel update.
#pragma once

#include "platform/efi_tcg2.h"

inline constexpr UINT32 GRANT_PCR = 5;
inline constexpr UINT32 GRANT_EVENT_TYPE = EV_EFI_ACTION;
// The event's data, without a terminating zero.
inline constexpr char GRANT_EVENT[] = "Power-on password: access granted";
inline constexpr UINT32 GRANT_EVENT_SIZE = sizeof GRANT_EVENT - 1;

enum GRANT_MEASURE_RESULT : UINT32 {
  GrantMeasured,      // the event is in GRANT_PCR and the log
  GrantNoTpm,         // no TCG2 protocol, or no TPM behind it
  GrantBankInactive,  // the TPM's SHA-256 bank is off: a sealed key has nothing to match
  GrantPcrRefused,    // the PCR is not one known to take an application's extend
  GrantExtendFailed,  // the firmware refused the extend
};

// TRUE for a PCR that an extend from a boot application reaches without harm: 0 to 15. The
// OS resets 16 and 23 at will; 17 to 22 belong to other localities, and a refused extend of
// 17 or 22 turns off the firmware's later measurements for the rest of the boot.
BOOLEAN GrantPcrExtendable(UINT32 Pcr);

// The decision and the extend, over the firmware's protocol (null where there is none).
GRANT_MEASURE_RESULT MeasureGrantWith(EFI_TCG2_PROTOCOL *Tcg2, UINT32 Pcr);

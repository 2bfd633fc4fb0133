#include "login/tpm/grant_measure.h"

#include "tpm/tcg2_measure.h"

BOOLEAN GrantPcrExtendable(UINT32 Pcr) {
  return Pcr <= 15 ? TRUE : FALSE;
}

GRANT_MEASURE_RESULT MeasureGrantWith(EFI_TCG2_PROTOCOL *Tcg2, UINT32 Pcr) {
  const UINT32 Banks = Tcg2ActiveBanks(Tcg2);
  if (Banks == 0) {
    return GrantNoTpm;
  }
  if ((Banks & EFI_TCG2_BOOT_HASH_ALG_SHA256) == 0) {
    return GrantBankInactive;
  }
  if (!GrantPcrExtendable(Pcr)) {
    return GrantPcrRefused;
  }
  const EFI_STATUS Status = Tcg2MeasureEvent(Tcg2, Pcr, GRANT_EVENT_TYPE,
                                             reinterpret_cast<const UINT8 *>(GRANT_EVENT),
                                             GRANT_EVENT_SIZE);
  return EFI_ERROR(Status) ? GrantExtendFailed : GrantMeasured;
}

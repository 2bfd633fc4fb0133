// The TPM client's transport in the images: TPM commands through the firmware's TCG2
// protocol, the one TCG2-specific piece. Firmware differ in how SubmitCommand reports a TPM
// error: EDK2 returns success whatever the TPM answered, U-Boot returns EFI_DEVICE_ERROR
// whenever the TPM's code is not zero, with the response still in the buffer. So the
// response's own header decides, never the status. The output size passed is the smaller of
// the buffer and the protocol's MaxResponseSize: EDK2 on a CRB interface refuses a larger one.
#pragma once

#include "platform/efi_tcg2.h"
#include "tpm/tpm_types.h"

struct TCG2_TRANSPORT {
  EFI_TCG2_PROTOCOL *Tcg2;
  UINT32 MaxResponseSize;
};

// TRUE when Tcg2 reports a TPM present; Transport then sends through it (Context is Channel).
BOOLEAN OpenTcg2Transport(EFI_TCG2_PROTOCOL *Tcg2, TCG2_TRANSPORT *Channel,
                          TPM_TRANSPORT *Transport);

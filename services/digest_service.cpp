// The password digest service: SHA-256 of the password's 64-byte form.
#include "platform/memory.h"
#include "services/services_state.h"
#include "services/sha256.h"

namespace {

EFI_STATUS EFIAPI Digest(PASSWORD_DIGEST_PROTOCOL * /*This*/, const UINT8 *Data,
                         UINTN DataLength, UINT8 *Output) {
  if (Data == nullptr || Output == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Sha256(Data, DataLength, Output);
  TraceServiceCall("digest", "length", static_cast<UINT32>(DataLength));
  return EFI_SUCCESS;
}

}  // namespace

PASSWORD_DIGEST_PROTOCOL DigestService = {Digest};

#include "tpm/tcg2_transport.h"

#include "platform/memory.h"

namespace {

constexpr UINT32 HEADER_SIZE = 10;

BOOLEAN Tcg2Exchange(void *Context, const UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                     UINT32 ResponseCapacity, UINT32 *ResponseSize) {
  TCG2_TRANSPORT *Channel = static_cast<TCG2_TRANSPORT *>(Context);
  const UINT32 Capacity =
      ResponseCapacity < Channel->MaxResponseSize ? ResponseCapacity : Channel->MaxResponseSize;
  if (Capacity < HEADER_SIZE) {
    return FALSE;
  }
  // A header left zero is no response: the tag of every TPM response starts with 0x80.
  ZeroMem(Response, HEADER_SIZE);
  (void)Channel->Tcg2->SubmitCommand(Channel->Tcg2, CommandSize, const_cast<UINT8 *>(Command),
                                     Capacity, Response);
  const UINT32 Size = (static_cast<UINT32>(Response[2]) << 24) |
                      (static_cast<UINT32>(Response[3]) << 16) |
                      (static_cast<UINT32>(Response[4]) << 8) | Response[5];
  if (Response[0] != 0x80 || Size < HEADER_SIZE || Size > Capacity) {
    return FALSE;
  }
  *ResponseSize = Size;
  return TRUE;
}

}  // namespace

BOOLEAN OpenTcg2Transport(EFI_TCG2_PROTOCOL *Tcg2, TCG2_TRANSPORT *Channel,
                          TPM_TRANSPORT *Transport) {
  EFI_TCG2_BOOT_SERVICE_CAPABILITY Capability;
  ZeroMem(&Capability, sizeof Capability);
  Capability.Size = sizeof Capability;
  if (Tcg2 == nullptr || EFI_ERROR(Tcg2->GetCapability(Tcg2, &Capability)) ||
      !Capability.TPMPresentFlag) {
    return FALSE;
  }
  Channel->Tcg2 = Tcg2;
  // A firmware too old to report the size is taken at the size every TPM 2.0 supports.
  Channel->MaxResponseSize = Capability.MaxResponseSize != 0 ? Capability.MaxResponseSize : 1024;
  Transport->Exchange = Tcg2Exchange;
  Transport->Context = Channel;
  return TRUE;
}

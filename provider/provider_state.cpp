#include "provider/provider_state.h"

MODULE_STATE ModuleState;

// One out-of-line copy serves every lookup: inlined, each of them would repeat the call
// sequence.
__attribute__((noinline)) EFI_STATUS LocateService(const EFI_GUID &Guid, void **Field) {
  *Field = nullptr;
  return ModuleState.BootServices->LocateProtocol(&Guid, nullptr, Field);
}

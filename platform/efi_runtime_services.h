// Runtime services table: the variable services are typed, the rest stay opaque.
#pragma once

#include "platform/efi_base.h"

// Lays out the firmware table through which variables are read and written and the machine is
// reset. Firmware owns the table, so the opaque slots must stay in place for the typed calls to
// land correctly.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, giving 0x6.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U

enum EFI_RESET_TYPE : UINT32 { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2 };

// *DataSize is the capacity on entry; with EFI_BUFFER_TOO_SMALL it returns the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                              UINTN *DataSize, void *Data);
// A DataSize of 0 deletes the variable.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, const void *Data);
// Does not return, so anything to be kept must be written before the call.
typedef void(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                        UINTN DataSize, void *ResetData);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  void *SetVirtualAddressMap;
  void *ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  void *GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  void *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};
// Six opaque pointers follow the header: 24 + 6 * 8 = 72.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72, "GetVariable at 72");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88, "SetVariable at 88");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104, "ResetSystem at 104");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136, "EFI_RUNTIME_SERVICES of UEFI 2.x");

// Boot services table. Members the project calls are typed; the others stay opaque pointers
// so that every offset stays right.
#pragma once

#include "platform/efi_base.h"

// Describes the table of function pointers through which an image calls the firmware, with one
// typedef for each typed slot. A timer, for instance, goes through CreateEvent, then SetTimer on
// the event that came back, and CloseEvent at the end. Results arrive through pointer parameters,
// while the returned EFI_STATUS tells whether the call worked. Firmware fills the table, so the
// member order is a binary contract, and the assertions turn a shifted offset into a build error.
#define EVT_TIMER 0x80000000U
// Combined with EVT_TIMER (0x80000200 together), this runs the notify function when the timer
// fires. WaitForEvent and CheckEvent reject an event of this kind as an invalid parameter.
#define EVT_NOTIFY_SIGNAL 0x00000200U
#define TPL_APPLICATION 4
// Code at this level interrupts code at TPL_APPLICATION (8 over 4), so data shared with a notify
// function can change between two statements of the main code.
#define TPL_CALLBACK 8

// The UINT32 base fixes the argument at the four bytes firmware expects. A new SetTimer call on an
// event replaces its earlier setting.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
// ByProtocol searches by the Protocol argument, ByRegisterNotify by the SearchKey that
// RegisterProtocolNotify handed out.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_MEMORY_TYPE : UINT32 { EfiLoaderData = 2, EfiBootServicesData = 4 };

// Firmware makes this call, so a callback defined without EFIAPI would look for its arguments in
// the wrong registers on x64.
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                               void **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction,
                                              void *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                           UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                                UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol,
                                                          EFI_EVENT Event, void **Registration);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                            const EFI_GUID *Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType,
                                                            void *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 void **Interface);
struct EFI_DEVICE_PATH_PROTOCOL;
// Finds the handle with Protocol whose device path is the longest prefix of *DevicePath, and
// moves *DevicePath past that prefix.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                                    EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                            void *DevicePath, void *SourceBuffer,
                                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                             CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                      UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Connects drivers to Controller, those of DriverImageHandles (a null-ended list, or null)
// tried first; Recursive goes on to the children they make.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE Controller,
                                                    EFI_HANDLE *DriverImageHandles,
                                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                    BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                    UINTN DataSize, CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                      const EFI_GUID *Protocol,
                                                      void *SearchKey, UINTN *NoHandles,
                                                      EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                 EFI_EVENT_NOTIFY NotifyFunction,
                                                 const void *NotifyContext,
                                                 const EFI_GUID *EventGroup, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, void *Registration,
                                                 void **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *RaiseTPL;
  void *RestoreTPL;
  void *AllocatePages;
  void *FreePages;
  void *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  void *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  void *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  void *LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  void *InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  void *UnloadImage;
  void *ExitBootServices;
  void *GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  void *DisconnectController;
  void *OpenProtocol;
  void *CloseProtocol;
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  void *CalculateCrc32;
  void *CopyMem;
  void *SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool at 64");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80, "CreateEvent at 80");
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 88, "SetTimer at 88");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112, "CloseEvent at 112");
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 120, "CheckEvent at 120");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128,
              "InstallProtocolInterface at 128");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, "HandleProtocol at 152");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184, "LocateDevicePath at 184");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168,
              "RegisterProtocolNotify at 168");
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200, "LoadImage at 200");
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 208, "StartImage at 208");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248, "Stall at 248");
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256, "SetWatchdogTimer at 256");
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 264, "ConnectController at 264");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312,
              "LocateHandleBuffer at 312");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "LocateProtocol at 320");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368, "CreateEventEx at 368");
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "EFI_BOOT_SERVICES of UEFI 2.x");

// The event group the boot manager signals just before it starts any boot option.
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

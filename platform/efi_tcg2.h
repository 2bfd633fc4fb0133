// The firmware's TPM 2.0 protocol. The login uses GetCapability (is a TPM there, how long
// may a response be, which PCR banks are active), SubmitCommand (one TPM command, its response
// back) and HashLogExtendEvent (the grant's one event, hashed into a PCR and logged); the test
// image reads the log with GetEventLog. The PCR-bank members stay opaque.
#pragma once

#include "platform/efi_base.h"

typedef UINT64 EFI_PHYSICAL_ADDRESS;

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Laid out with natural alignment: firmware fills at most Size bytes, so a caller that sets
// Size to sizeof gets every member, and an older firmware leaves the later ones untouched.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  UINT32 ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1,
              "StructureVersion at 1");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8,
              "HashAlgorithmBitmap at 8");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16,
              "TPMPresentFlag at 16");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18,
              "MaxCommandSize at 18");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20,
              "MaxResponseSize at 20");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32,
              "ActivePcrBanks at 32");
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "the capability is 36 bytes");

// The active-bank bits of the capability.
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;

// The event log formats; the crypto-agile one lists every active bank's digest per event.
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

// The event types the login logs.
inline constexpr UINT32 EV_EFI_ACTION = 0x80000007;

// An event as HashLogExtendEvent takes it: packed, Size counting the whole record, the event's
// data after the header.
#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
#pragma pack(pop)
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "the event header is 14 bytes");
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18, "the event's data at 18");
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, UINT32 EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(
    EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);

struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  void *GetActivePcrBanks;
  void *SetActivePcrBanks;
  void *GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0, "GetCapability at 0");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16, "HashLogExtendEvent at 16");
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 24, "SubmitCommand at 24");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56, "EFI_TCG2_PROTOCOL size");

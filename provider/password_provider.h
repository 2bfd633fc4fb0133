// The provider record that consumers find by its GUID, and its result codes.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID PASSWORD_PROVIDER_PROTOCOL_GUID = {
    0x13DC32CC, 0xA8DF, 0x425A, {0xB7, 0x75, 0xF1, 0x6C, 0x14, 0xB9, 0xC7, 0xD1}};

// Provider result codes are 32 bits wide and are not EFI_STATUS values.
#define PROVIDER_SUCCESS 0x00000000U
#define PROVIDER_ARMED 0x00000001U
#define PROVIDER_EMPTY_INPUT 0x00000002U
#define PROVIDER_UNSUPPORTED 0x80000001U
#define PROVIDER_TIMEOUT 0x80000002U
#define PROVIDER_NOT_READY 0x80000003U

// What start-up stores in ProviderCode, and what GetStatus reports from start-up on.
#define PROVIDER_CODE 24U
#define PROVIDER_STATUS_VALUE 2U

// ReadPassword accepts at most this many characters.
#define PASSWORD_MAX_LENGTH 64

#define PROVIDER_RESULT_BLOCK_SIZE 16
#define PROVIDER_DIGEST_SIZE 16

// Entry mode bits of ReadPassword: bit 0 offers mode 1, bit 1 offers mode 2.
#define ENTRY_MODE_1 1U
#define ENTRY_MODE_2 2U

struct PASSWORD_PROVIDER_PROTOCOL;

typedef UINT32(EFIAPI *PROVIDER_SIMPLE_OPERATION)(PASSWORD_PROVIDER_PROTOCOL *This);
typedef UINT32(EFIAPI *PROVIDER_GET_STATUS)(PASSWORD_PROVIDER_PROTOCOL *This, UINT32 *Status,
                                            UINT8 *Block);
typedef UINT32(EFIAPI *PROVIDER_BEGIN)(PASSWORD_PROVIDER_PROTOCOL *This, UINT32 Timeout,
                                       UINTN A3, UINTN A4, UINT8 *Block);
typedef UINT32(EFIAPI *PROVIDER_READ_PASSWORD)(PASSWORD_PROVIDER_PROTOCOL *This, UINTN A2,
                                               UINTN A3, UINTN A4, UINT32 *Mode, UINT8 *Digest,
                                               UINT32 DigestSize);

struct PASSWORD_PROVIDER_PROTOCOL {
  EFI_GUID ProviderId;
  EFI_GUID CredentialClass;
  UINT32 ProviderCode;
  UINT32 Padding;  // aligns the operations
  PROVIDER_SIMPLE_OPERATION Initialize;
  PROVIDER_GET_STATUS GetStatus;
  PROVIDER_BEGIN Begin;
  PROVIDER_SIMPLE_OPERATION End;
  PROVIDER_READ_PASSWORD ReadPassword;
  PROVIDER_SIMPLE_OPERATION Reserved1;
  PROVIDER_SIMPLE_OPERATION Reserved2;
  PROVIDER_SIMPLE_OPERATION Reserved3;
  PROVIDER_SIMPLE_OPERATION Terminate;
};
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, CredentialClass) == 16, "at 16");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, ProviderCode) == 32, "at 32");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, Initialize) == 40, "slot 0 at 40");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, GetStatus) == 48, "slot 1 at 48");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, Begin) == 56, "slot 2 at 56");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, End) == 64, "slot 3 at 64");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, ReadPassword) == 72, "slot 4 at 72");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, Reserved1) == 80, "slot 5 at 80");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, Reserved3) == 96, "slot 7 at 96");
static_assert(offsetof(PASSWORD_PROVIDER_PROTOCOL, Terminate) == 104, "slot 8 at 104");
static_assert(sizeof(PASSWORD_PROVIDER_PROTOCOL) == 112, "the record is 112 bytes");

UINT32 EFIAPI ReadPassword(PASSWORD_PROVIDER_PROTOCOL *This, UINTN A2, UINTN A3, UINTN A4,
                           UINT32 *Mode, UINT8 *Digest, UINT32 DigestSize);

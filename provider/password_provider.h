/** @file
  The password provider's contract with its consumers: the record installed under
  PASSWORD_PROVIDER_PROTOCOL_GUID, its nine operations, their result codes, the entry modes
  of ReadPassword, and the login-type variable that Begin writes.

  Every fact of the contract is stated here once; the driver, the tests and the login demo take
  them from this header. It compiles as C (C11) and as C++, with the same layout, and needs
  only the UEFI base types UINT8, UINT16, UINT32, UINTN, CHAR16, EFI_GUID and EFIAPI:

  - An EDK2 module (X64) has them already: its AutoGen.h includes Uefi.h ahead of every
    source, and ProcessorBind.h defines MDE_CPU_X64. Put the folder that holds provider/ on
    the include path (the package's DEC [Includes]) and #include "provider/password_provider.h".
  - Everything else takes them from this tree's platform/efi_base.h, with the tree's root on
    the include path.

  C code uses the *_GUID_VALUE macros as initialisers, e.g.
      EFI_GUID Guid = PASSWORD_PROVIDER_PROTOCOL_GUID_VALUE;
  and LOGIN_TYPE_VARIABLE_NAME as the variable's name; C++ code also gets them as constants.
**/
#ifndef PROVIDER_PASSWORD_PROVIDER_H_
#define PROVIDER_PASSWORD_PROVIDER_H_

#ifndef MDE_CPU_X64
#include "platform/efi_base.h"
#endif

/// The record's protocol GUID: consumers find the record with LocateProtocol under it.
#define PASSWORD_PROVIDER_PROTOCOL_GUID_VALUE \
  {0x13DC32CC, 0xA8DF, 0x425A, {0xB7, 0x75, 0xF1, 0x6C, 0x14, 0xB9, 0xC7, 0xD1}}

/// ProviderId, the first field of the record: this provider among others.
#define PASSWORD_PROVIDER_ID_GUID_VALUE \
  {0xC3900217, 0xD12D, 0x4FEA, {0xA8, 0xA3, 0x15, 0x2A, 0xA9, 0xEA, 0x5B, 0x2A}}

/// CredentialClass, the second field: the UEFI password credential class.
#define PASSWORD_CREDENTIAL_CLASS_GUID_VALUE \
  {0xF8E5058C, 0xCCB6, 0x4714, {0xB2, 0x20, 0x3F, 0x7E, 0x3A, 0x64, 0x0B, 0xD1}}

/// Vendor GUID of the login-type variable that Begin writes.
#define LOGIN_TYPE_VENDOR_GUID_VALUE \
  {0x58DB3A8B, 0x7E15, 0x4112, {0xBA, 0x47, 0x30, 0x1E, 0x1B, 0x42, 0x05, 0x8B}}

/// The login-type variable: Begin writes it with SetVariable (name, vendor GUID, attributes,
/// 2 bytes, LOGIN_TYPE_PASSWORD little-endian) on every call, ignoring the result, and the
/// driver never reads it back. Attributes 6: boot-service and runtime access, not
/// non-volatile, so it lives until the next reset.
#define LOGIN_TYPE_VARIABLE_NAME u"HalvexLoginTypeVar"
#define LOGIN_TYPE_VARIABLE_ATTRIBUTES 0x00000006U
#define LOGIN_TYPE_PASSWORD 1U

/// Result codes of every operation. They are 32 bits wide and are not EFI_STATUS values:
/// widened to 64 bits, 0x80000001 is a positive number, not a UEFI error status.
#define PROVIDER_SUCCESS 0x00000000U
#define PROVIDER_ARMED 0x00000001U
#define PROVIDER_EMPTY_INPUT 0x00000002U
#define PROVIDER_UNSUPPORTED 0x80000001U
#define PROVIDER_TIMEOUT 0x80000002U
#define PROVIDER_NOT_READY 0x80000003U

/// What start-up stores in ProviderCode, and what GetStatus reports from start-up on.
#define PROVIDER_CODE 24U
#define PROVIDER_STATUS_VALUE 2U

/// ReadPassword accepts at most this many characters.
#define PASSWORD_MAX_LENGTH 64

/// The Block that GetStatus and Begin fill, and the digest that ReadPassword hands back.
#define PROVIDER_RESULT_BLOCK_SIZE 16
#define PROVIDER_DIGEST_SIZE 16

/// Entry mode bits of ReadPassword's Mode: bit 0 offers mode 1, bit 1 offers mode 2. With both
/// set the user may switch with F1, and Mode then holds the number of the mode in force, 1 or
/// 2.
#define ENTRY_MODE_1 1U
#define ENTRY_MODE_2 2U

typedef struct PASSWORD_PROVIDER_PROTOCOL PASSWORD_PROVIDER_PROTOCOL;

/**
  The type of every operation that takes the record alone: Initialize, End, Reserved1 to
  Reserved3 and Terminate.

  @param This  The record; ignored.
**/
typedef UINT32(EFIAPI *PROVIDER_SIMPLE_OPERATION)(PASSWORD_PROVIDER_PROTOCOL *This);

/**
  Reports the status value and whether the provider is armed.

  @param This    The record; ignored.
  @param Status  Receives PROVIDER_STATUS_VALUE, in every case and first.
  @param Block   PROVIDER_RESULT_BLOCK_SIZE bytes; when armed they receive zeros, otherwise
                 they are left alone.

  @retval PROVIDER_SUCCESS  The provider is not armed.
  @retval PROVIDER_ARMED    The provider is armed (Begin, and no End, Initialize or Terminate
                            since).
**/
typedef UINT32(EFIAPI *PROVIDER_GET_STATUS)(PASSWORD_PROVIDER_PROTOCOL *This, UINT32 *Status,
                                            UINT8 *Block);

/**
  Arms the provider: stores the time-out of the next ReadPassword, fills Block, and writes the
  login-type variable. A later Begin replaces the time-out and writes the variable again.

  @param This       The record; ignored.
  @param Timeout    Seconds that ReadPassword waits for the first key; 0 waits for ever.
  @param Reserved1  Ignored.
  @param Reserved2  Ignored.
  @param Block      PROVIDER_RESULT_BLOCK_SIZE bytes that receive zeros.

  @retval PROVIDER_SUCCESS  Always, whether or not the variable could be written.
**/
typedef UINT32(EFIAPI *PROVIDER_BEGIN)(PASSWORD_PROVIDER_PROTOCOL *This, UINT32 Timeout,
                                       UINTN Reserved1, UINTN Reserved2, UINT8 *Block);

/**
  Reads one password from the console keyboard and hands back its digest. Up to
  PASSWORD_MAX_LENGTH characters (space, digits, semicolon, Latin letters), Backspace, Enter,
  and F1 to switch the entry mode before the first character. The prompt service is told the
  count, never the characters; the characters are wiped before the return. Only the wait for
  the first key can time out.

  @param This        The record; ignored.
  @param Reserved1   Ignored.
  @param Reserved2   Ignored.
  @param Reserved3   Ignored.
  @param Mode        In: the ENTRY_MODE_* bits offered. With both set it is set to 1 at the
                     start and to the mode in force at each switch; otherwise never written.
  @param Digest      The caller's area; DigestSize bytes of it are zeroed first, whatever the
                     outcome, and on success its first PROVIDER_DIGEST_SIZE bytes receive the
                     digest.
  @param DigestSize  Size of the area in bytes; at least PROVIDER_DIGEST_SIZE.

  @retval PROVIDER_SUCCESS      Enter after at least one character; Digest holds the digest.
  @retval PROVIDER_EMPTY_INPUT  Enter with no character; Digest is all zero.
  @retval PROVIDER_TIMEOUT      No key came within the time-out of Begin.
  @retval PROVIDER_NOT_READY    The provider is not armed; the keyboard was not touched.
  @retval PROVIDER_UNSUPPORTED  Armed, but Digest is null or DigestSize is below
                                PROVIDER_DIGEST_SIZE; the keyboard was not touched.
**/
typedef UINT32(EFIAPI *PROVIDER_READ_PASSWORD)(PASSWORD_PROVIDER_PROTOCOL *This, UINTN Reserved1,
                                               UINTN Reserved2, UINTN Reserved3, UINT32 *Mode,
                                               UINT8 *Digest, UINT32 DigestSize);

/// The record, 112 bytes on x64. Built into the driver's image and installed as it is; the
/// consumer keeps its address for good.
struct PASSWORD_PROVIDER_PROTOCOL {
  EFI_GUID ProviderId;       ///< PASSWORD_PROVIDER_ID_GUID_VALUE
  EFI_GUID CredentialClass;  ///< PASSWORD_CREDENTIAL_CLASS_GUID_VALUE
  UINT32 ProviderCode;       ///< PROVIDER_CODE once the driver has started
  UINT32 Padding;            ///< zero; aligns the operations
  /// Slot 0. Disarms the provider and sets the status value.
  /// @retval PROVIDER_SUCCESS  Always.
  PROVIDER_SIMPLE_OPERATION Initialize;
  /// Slot 1. See PROVIDER_GET_STATUS.
  PROVIDER_GET_STATUS GetStatus;
  /// Slot 2. See PROVIDER_BEGIN.
  PROVIDER_BEGIN Begin;
  /// Slot 3. Disarms the provider.
  /// @retval PROVIDER_UNSUPPORTED  Always, after disarming.
  PROVIDER_SIMPLE_OPERATION End;
  /// Slot 4. See PROVIDER_READ_PASSWORD.
  PROVIDER_READ_PASSWORD ReadPassword;
  /// Slots 5 to 7. One routine that does nothing.
  /// @retval PROVIDER_UNSUPPORTED  Always.
  PROVIDER_SIMPLE_OPERATION Reserved1;
  PROVIDER_SIMPLE_OPERATION Reserved2;
  PROVIDER_SIMPLE_OPERATION Reserved3;
  /// Slot 8. The same routine as Initialize.
  /// @retval PROVIDER_SUCCESS  Always.
  PROVIDER_SIMPLE_OPERATION Terminate;
};

// The layout is the contract: the same checks hold in C and in C++.
#ifdef __cplusplus
#define PASSWORD_PROVIDER_LAYOUT_CHECK(Condition, Message) static_assert(Condition, Message)
#else
#define PASSWORD_PROVIDER_LAYOUT_CHECK(Condition, Message) _Static_assert(Condition, Message)
#endif
#define PASSWORD_PROVIDER_AT(Field, Offset)                                            \
  PASSWORD_PROVIDER_LAYOUT_CHECK(__builtin_offsetof(PASSWORD_PROVIDER_PROTOCOL, Field) == \
                                     (Offset),                                          \
                                 #Field " at " #Offset)
PASSWORD_PROVIDER_LAYOUT_CHECK(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
PASSWORD_PROVIDER_AT(ProviderId, 0);
PASSWORD_PROVIDER_AT(CredentialClass, 16);
PASSWORD_PROVIDER_AT(ProviderCode, 32);
PASSWORD_PROVIDER_AT(Padding, 36);
PASSWORD_PROVIDER_AT(Initialize, 40);
PASSWORD_PROVIDER_AT(GetStatus, 48);
PASSWORD_PROVIDER_AT(Begin, 56);
PASSWORD_PROVIDER_AT(End, 64);
PASSWORD_PROVIDER_AT(ReadPassword, 72);
PASSWORD_PROVIDER_AT(Reserved1, 80);
PASSWORD_PROVIDER_AT(Reserved2, 88);
PASSWORD_PROVIDER_AT(Reserved3, 96);
PASSWORD_PROVIDER_AT(Terminate, 104);
PASSWORD_PROVIDER_LAYOUT_CHECK(sizeof(PASSWORD_PROVIDER_PROTOCOL) == 112,
                               "the record is 112 bytes");
#undef PASSWORD_PROVIDER_AT

#ifdef __cplusplus
inline constexpr EFI_GUID PASSWORD_PROVIDER_PROTOCOL_GUID = PASSWORD_PROVIDER_PROTOCOL_GUID_VALUE;
inline constexpr EFI_GUID PASSWORD_PROVIDER_ID_GUID = PASSWORD_PROVIDER_ID_GUID_VALUE;
inline constexpr EFI_GUID PASSWORD_CREDENTIAL_CLASS_GUID = PASSWORD_CREDENTIAL_CLASS_GUID_VALUE;
inline constexpr EFI_GUID LOGIN_TYPE_VENDOR_GUID = LOGIN_TYPE_VENDOR_GUID_VALUE;
inline constexpr CHAR16 HalvexLoginTypeVar[] = LOGIN_TYPE_VARIABLE_NAME;
#endif

#endif  // PROVIDER_PASSWORD_PROVIDER_H_

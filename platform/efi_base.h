// Base types of the UEFI specification, as the driver and its peers see them on x64 and on
// AArch64 (both 64-bit and little-endian). C code includes this header too (through the
// provider's contract header), so it is written in the common part of C11 and C++17.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(__cplusplus) && !defined(static_assert) && __STDC_VERSION__ < 202311L
// C11 spells it _Static_assert; <assert.h>, which would name it, is not a freestanding header.
#define static_assert _Static_assert
#endif

// EFIAPI, the processor's UEFI calling convention. This header is all a C consumer includes,
// so the compiler's own target names the processor here, the one place that asks.
#if defined(__x86_64__)
#include "platform/x64/efi_calling_convention.h"
#elif defined(__aarch64__)
#include "platform/aarch64/efi_calling_convention.h"
#else
#error "UEFI images are built for x64 and AArch64"
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uint64_t UINTN;
#ifdef __cplusplus
typedef char16_t CHAR16;
#else
typedef uint16_t CHAR16;  // what C11's u"" literals are made of
#endif
// Firmware booleans are one byte; C++ bool is not guaranteed to be.
typedef uint8_t BOOLEAN;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;

typedef struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

typedef struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// An error status has the top bit of the natural-width integer set.
#define EFI_ERROR_BIT (1ULL << 63)
#define EFI_ERROR(Status) (((Status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)
#define EFI_ALREADY_STARTED (EFI_ERROR_BIT | 20)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

// The firmware's random-number protocol, as the UEFI specification lays it out. The
// reference services use it for the digest salt.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDF, 0xC2, 0xE0, 0xC8}};

struct EFI_RNG_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_GUID *RNGAlgorithmList);
// A null algorithm asks for the firmware's default one.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0, "GetInfo at 0");
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8, "GetRNG at 8");
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16, "EFI_RNG_PROTOCOL size");

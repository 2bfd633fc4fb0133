// The five services that other firmware components publish and the driver leans on. Only the
// members listed here are called; their positions and arguments are the contract.
#pragma once

#include "platform/efi_base.h"

inline constexpr EFI_GUID PASSWORD_DIGEST_PROTOCOL_GUID = {
    0x73E47354, 0xB0C5, 0x4E00, {0xA7, 0x14, 0x9D, 0x0D, 0x5A, 0x4F, 0xDB, 0xFD}};
inline constexpr EFI_GUID PASSWORD_PROMPT_PROTOCOL_GUID = {
    0x56350810, 0x2CB2, 0x4AA0, {0x96, 0xD2, 0x66, 0xD1, 0xB8, 0xE1, 0xAA, 0xC2}};
inline constexpr EFI_GUID KEY_ALERT_PROTOCOL_GUID = {
    0xE01FC710, 0xBA41, 0x493B, {0xA9, 0x19, 0x53, 0x58, 0x33, 0x68, 0xF6, 0xD9}};
inline constexpr EFI_GUID KEYBOARD_LAYOUT_PROTOCOL_GUID = {
    0xE3ABB023, 0xB8B1, 0x4696, {0x98, 0xE1, 0x8E, 0xED, 0xC3, 0xD3, 0xC6, 0x3D}};
inline constexpr EFI_GUID LAYOUT_STORE_PROTOCOL_GUID = {
    0x82B244DC, 0x8503, 0x454B, {0xA9, 0x6A, 0xD0, 0xD2, 0xE0, 0x0B, 0xF8, 0x6A}};

// The digested form of a password is always this long, and the digest area is this big.
#define PASSWORD_FORM_LENGTH 64
#define DIGEST_AREA_SIZE 32

struct PASSWORD_DIGEST_PROTOCOL;
// Output is a zeroed 32-byte area; the service leaves a digest of the 64 bytes in it.
typedef EFI_STATUS(EFIAPI *PASSWORD_DIGEST)(PASSWORD_DIGEST_PROTOCOL *This, const UINT8 *Data,
                                            UINTN DataLength, UINT8 *Output);
struct PASSWORD_DIGEST_PROTOCOL {
  PASSWORD_DIGEST Digest;
};
static_assert(offsetof(PASSWORD_DIGEST_PROTOCOL, Digest) == 0, "Digest is member 0");

#define PROMPT_SHOW_COUNT 2
#define PROMPT_SHOW_MODE 3

struct PASSWORD_PROMPT_PROTOCOL;
// Kind 2 carries the character count, kind 3 the entry mode; never a character.
typedef EFI_STATUS(EFIAPI *PASSWORD_PROMPT_UPDATE)(PASSWORD_PROMPT_PROTOCOL *This, UINT32 Kind,
                                                   UINTN Reserved1, UINTN Reserved2,
                                                   UINT32 Value);
struct PASSWORD_PROMPT_PROTOCOL {
  void *Reserved;  // member 0 is never called
  PASSWORD_PROMPT_UPDATE Update;
};
static_assert(offsetof(PASSWORD_PROMPT_PROTOCOL, Update) == 8, "Update is member 1");

#define KEY_ALERT_REJECTED_KEY 8

struct KEY_ALERT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *KEY_ALERT)(KEY_ALERT_PROTOCOL *This, UINT32 Value);
struct KEY_ALERT_PROTOCOL {
  KEY_ALERT Alert;
};
static_assert(offsetof(KEY_ALERT_PROTOCOL, Alert) == 0, "Alert is member 0");

struct KEYBOARD_LAYOUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_CONVERT)(KEYBOARD_LAYOUT_PROTOCOL *This,
                                                    const UINT8 *Input, UINT8 *Output,
                                                    UINTN Length);
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_SELECT)(KEYBOARD_LAYOUT_PROTOCOL *This,
                                                   UINT32 LanguageId, UINT32 One, UINT32 Reserved1,
                                                   UINTN Reserved2);
struct KEYBOARD_LAYOUT_PROTOCOL {
  KEYBOARD_LAYOUT_CONVERT ConvertString;
  KEYBOARD_LAYOUT_CONVERT ConvertKey;
  KEYBOARD_LAYOUT_SELECT SelectLayout;
};
static_assert(offsetof(KEYBOARD_LAYOUT_PROTOCOL, ConvertString) == 0, "member 0");
static_assert(offsetof(KEYBOARD_LAYOUT_PROTOCOL, ConvertKey) == 8, "member 1");
static_assert(offsetof(KEYBOARD_LAYOUT_PROTOCOL, SelectLayout) == 16, "member 2");

// The store that holds the keyboard layout identifier, and where in it.
#define LAYOUT_STORE_SELECTOR 0x57
#define LAYOUT_STORE_OFFSET_HIGH 0x70
#define LAYOUT_STORE_OFFSET_LOW 0x71

struct LAYOUT_STORE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *LAYOUT_STORE_READ_BYTE)(LAYOUT_STORE_PROTOCOL *This, UINT32 Selector,
                                                   UINT32 Offset, UINT8 *Value);
struct LAYOUT_STORE_PROTOCOL {
  LAYOUT_STORE_READ_BYTE ReadByte;
};
static_assert(offsetof(LAYOUT_STORE_PROTOCOL, ReadByte) == 0, "ReadByte is member 0");

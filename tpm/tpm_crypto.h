// The TPM's symmetric cryptography on the client's side, over the services' SHA-256: HMAC,
// the key derivation KDFa (SHA-256, counter mode), and the XOR of a parameter with its mask.
#pragma once

#include "platform/efi_base.h"

// HMAC-SHA256 (RFC 2104) over the concatenation of up to three parts (null ones skipped).
void HmacSha256(const UINT8 *Key, UINTN KeyLength, const UINT8 *Part1, UINTN Length1,
                const UINT8 *Part2, UINTN Length2, const UINT8 *Part3, UINTN Length3, UINT8 *Mac);

// KDFa with SHA-256: Bits (a multiple of 8, at most 8 * 1024) of HMAC(Key, counter || Label ||
// 0 || ContextU || ContextV || Bits), counter from 1. Label is a short text such as "ATH" or
// "XOR", its terminating zero part of the input; either context may be null.
void TpmKdfa(const UINT8 *Key, UINTN KeyLength, const char *Label, const UINT8 *ContextU,
             UINTN ULength, const UINT8 *ContextV, UINTN VLength, UINT32 Bits, UINT8 *Out);

// KDFe with SHA-256: Bits (a multiple of 8, at most 256) of SHA-256(counter || Z || Label || 0
// || PartyU || PartyV), counter 1: the salt of a session from an ECDH shared value Z.
void TpmKdfe(const UINT8 *Z, UINTN ZLength, const char *Label, const UINT8 *PartyU, UINTN ULength,
             const UINT8 *PartyV, UINTN VLength, UINT32 Bits, UINT8 *Out);

// XORs Length bytes of Data with KDFa(Key, "XOR", NonceNewer, NonceOlder, 8 * Length): the
// parameter encryption of a session whose symmetric algorithm is XOR with SHA-256. The same
// call encrypts and decrypts.
void TpmXorParameter(const UINT8 *Key, UINTN KeyLength, const UINT8 *NonceNewer,
                     const UINT8 *NonceOlder, UINT8 *Data, UINTN Length);

// The length of an authValue without its trailing zero bytes, which the TPM drops before it
// keys anything with it.
UINTN TpmTrimmedAuthLength(const UINT8 *AuthValue, UINTN Length);

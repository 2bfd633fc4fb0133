// SHA-256 (FIPS 180-4) for the reference digest service. Freestanding, so the firmware image
// and the host tests compile the same file.
#pragma once

#include "platform/efi_base.h"

#define SHA256_BLOCK_SIZE 64
#define SHA256_DIGEST_SIZE 32

struct SHA256_CONTEXT {
  UINT32 State[8];
  UINT64 TotalLength;  // bytes hashed so far
  UINT8 Block[SHA256_BLOCK_SIZE];
  UINTN BlockLength;   // bytes waiting in Block
};

void Sha256Init(SHA256_CONTEXT *Context);
void Sha256Update(SHA256_CONTEXT *Context, const UINT8 *Data, UINTN Length);
// Writes the 32-byte digest and wipes the context, which may hold message bytes.
void Sha256Final(SHA256_CONTEXT *Context, UINT8 *Digest);

void Sha256(const UINT8 *Data, UINTN Length, UINT8 *Digest);

// One compression of a 64-byte block into State, for callers that pad their own blocks
// (PBKDF2's inner loop, where every message has the same length). The message schedule is
// wiped before it returns.
void Sha256Compress(UINT32 *State, const UINT8 *Block);

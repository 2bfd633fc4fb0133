// SHA-256 (FIPS 180-4) for the reference digest service. Freestanding, so the firmware image
// and the host tests compile the same file.
#pragma once

#include "platform/efi_base.h"

#define SHA256_BLOCK_SIZE 64
#define SHA256_DIGEST_SIZE 32

// The 64 round constants K of FIPS 180-4, for every implementation of the compression.
extern const UINT32 SHA256_ROUND_CONSTANTS[64];

struct SHA256_CONTEXT {
  UINT32 State[8];
  UINT64 TotalLength;  // bytes hashed so far
  UINT8 Block[SHA256_BLOCK_SIZE];
  UINTN BlockLength;  // bytes waiting in Block
};

void Sha256Init(SHA256_CONTEXT *Context);
void Sha256Update(SHA256_CONTEXT *Context, const UINT8 *Data, UINTN Length);
// Writes the 32-byte digest and wipes the context, which may hold message bytes.
void Sha256Final(SHA256_CONTEXT *Context, UINT8 *Digest);

void Sha256(const UINT8 *Data, UINTN Length, UINT8 *Digest);

// The two implementations of the compression: the processor's SHA instructions when it has
// them and the firmware has enabled the unit that runs them (cpu_sha256.h, asked on first
// use), the portable code otherwise. Both give the same results.
enum SHA256_ENGINE : UINT32 {
  Sha256EngineUnchosen = 0,
  Sha256EnginePortable = 1,
  Sha256EngineShaExtensions = 2,
};

// The implementation in use, chosen on the first call.
SHA256_ENGINE Sha256ActiveEngine();
// Puts one implementation in use (tests and benchmarks take each path in turn). FALSE, and
// nothing changes, for the extensions where they may not run.
BOOLEAN Sha256SelectEngine(SHA256_ENGINE Engine);

// One compression of a 64-byte block into State, for callers that pad their own blocks
// (PBKDF2's inner loop, where every message has the same length). The message schedule is
// wiped before it returns.
void Sha256Compress(UINT32 *State, const UINT8 *Block);

// Zeroes the registers the compression in use may have left message words and states in: the
// vector registers after the SHA extensions; the portable code uses general registers only,
// which the calling convention and later code overwrite.
void Sha256WipeRegisters();

// Elliptic-curve Diffie-Hellman on NIST P-256, the client's side of a salted session whose salt
// key is an ECC key: an ephemeral key pair per session, and the x-coordinate of the shared
// point. Freestanding: 32-bit limbs with 64-bit products (Montgomery multiplication modulo the
// field prime), Jacobian coordinates, no division, no heap.
#pragma once

#include "platform/efi_base.h"

#define TPM_P256_SIZE 32

// An affine point, each coordinate 32 bytes big-endian, as the TPM marshals a TPMS_ECC_POINT's
// two TPM2B's.
struct TPM_ECC_POINT {
  UINT8 X[TPM_P256_SIZE];
  UINT8 Y[TPM_P256_SIZE];
};

// TRUE when Point's coordinates are below the prime and it lies on the curve.
BOOLEAN TpmP256OnCurve(const TPM_ECC_POINT &Point);

// For the 32-byte big-endian Scalar (1 to the group order minus 1): Public = Scalar * G and
// SharedX = the x-coordinate of Scalar * Peer. FALSE for a scalar out of range or a Peer off
// the curve.
BOOLEAN TpmP256Ecdh(const UINT8 *Scalar, const TPM_ECC_POINT &Peer, TPM_ECC_POINT *Public,
                    UINT8 *SharedX);

// Reduces 32 big-endian bytes modulo the group order into Scalar: FALSE when the result is
// zero (a scalar no key may have).
BOOLEAN TpmP256ScalarFrom(const UINT8 *Bytes, UINT8 *Scalar);

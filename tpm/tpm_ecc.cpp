#include "tpm/tpm_ecc.h"

#include "platform/memory.h"

namespace {

constexpr UINT32 LIMBS = 8;
typedef UINT32 FIELD[LIMBS];  // least significant limb first

// The field prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1, the group order n, the curve's b and
// its generator G.
constexpr FIELD PRIME = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                         0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr FIELD ORDER = {0xFC632551, 0xF3B9CAC2, 0xA7179E84, 0xBCE6FAAD,
                         0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF};
constexpr FIELD CURVE_B = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                           0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};
constexpr FIELD GENERATOR_X = {0xD898C296, 0xF4A13945, 0x2DEB33A0, 0x77037D81,
                               0x63A440F2, 0xF8BCE6E5, 0xE12C4247, 0x6B17D1F2};
constexpr FIELD GENERATOR_Y = {0x37BF51F5, 0xCBB64068, 0x6B315ECE, 0x2BCE3357,
                               0x7C0F9E16, 0x8EE7EB4A, 0xFE1A7F9B, 0x4FE342E2};

void Copy(UINT32 *Out, const UINT32 *In) {
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    Out[Limb] = In[Limb];
  }
}

BOOLEAN IsZero(const UINT32 *A) {
  UINT32 Any = 0;
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    Any |= A[Limb];
  }
  return Any == 0 ? TRUE : FALSE;
}

BOOLEAN AtLeast(const UINT32 *A, const UINT32 *B) {
  for (UINT32 Limb = LIMBS; Limb-- > 0;) {
    if (A[Limb] != B[Limb]) {
      return A[Limb] > B[Limb] ? TRUE : FALSE;
    }
  }
  return TRUE;
}

// A - B into Out; the borrow.
UINT32 SubtractLimbs(const UINT32 *A, const UINT32 *B, UINT32 *Out) {
  UINT64 Borrow = 0;
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    const UINT64 Difference = static_cast<UINT64>(A[Limb]) - B[Limb] - Borrow;
    Out[Limb] = static_cast<UINT32>(Difference);
    Borrow = (Difference >> 32) & 1;
  }
  return static_cast<UINT32>(Borrow);
}

// A + B into Out; the carry.
UINT32 AddLimbs(const UINT32 *A, const UINT32 *B, UINT32 *Out) {
  UINT64 Carry = 0;
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    Carry += static_cast<UINT64>(A[Limb]) + B[Limb];
    Out[Limb] = static_cast<UINT32>(Carry);
    Carry >>= 32;
  }
  return static_cast<UINT32>(Carry);
}

// Field arithmetic modulo p on values below p.
void Add(const UINT32 *A, const UINT32 *B, UINT32 *Out) {
  const UINT32 Carry = AddLimbs(A, B, Out);
  if (Carry != 0 || AtLeast(Out, PRIME)) {
    (void)SubtractLimbs(Out, PRIME, Out);
  }
}

void Subtract(const UINT32 *A, const UINT32 *B, UINT32 *Out) {
  if (SubtractLimbs(A, B, Out) != 0) {
    (void)AddLimbs(Out, PRIME, Out);
  }
}

// Out = A * B / 2^256 mod p. -1/p mod 2^32 is 1, as p's lowest limb is 2^32 - 1.
void Multiply(const UINT32 *A, const UINT32 *B, UINT32 *Out) {
  UINT32 T[LIMBS + 2] = {};
  for (UINT32 Row = 0; Row < LIMBS; Row++) {
    UINT64 Carry = 0;
    for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
      Carry += static_cast<UINT64>(T[Limb]) + static_cast<UINT64>(A[Limb]) * B[Row];
      T[Limb] = static_cast<UINT32>(Carry);
      Carry >>= 32;
    }
    Carry += T[LIMBS];
    T[LIMBS] = static_cast<UINT32>(Carry);
    T[LIMBS + 1] = static_cast<UINT32>(Carry >> 32);
    const UINT32 M = T[0];
    Carry = (static_cast<UINT64>(T[0]) + static_cast<UINT64>(M) * PRIME[0]) >> 32;
    for (UINT32 Limb = 1; Limb < LIMBS; Limb++) {
      Carry += static_cast<UINT64>(T[Limb]) + static_cast<UINT64>(M) * PRIME[Limb];
      T[Limb - 1] = static_cast<UINT32>(Carry);
      Carry >>= 32;
    }
    Carry += T[LIMBS];
    T[LIMBS - 1] = static_cast<UINT32>(Carry);
    T[LIMBS] = T[LIMBS + 1] + static_cast<UINT32>(Carry >> 32);
  }
  if (T[LIMBS] != 0 || AtLeast(T, PRIME)) {
    (void)SubtractLimbs(T, PRIME, T);
  }
  Copy(Out, T);
  WipeSecret(T, sizeof T);
}

void Square(const UINT32 *A, UINT32 *Out) {
  Multiply(A, A, Out);
}

// 2^512 mod p, by doubling 1 that many times: the factor into Montgomery form.
void MontgomerySquare(UINT32 *RSquared) {
  FIELD Value = {1};
  for (UINT32 Doubling = 0; Doubling < 512; Doubling++) {
    Add(Value, Value, Value);
  }
  Copy(RSquared, Value);
}

// A^(p-2) = 1/A (A in Montgomery form, not zero): square and multiply over p - 2's bits.
void Invert(const UINT32 *A, const UINT32 *One, UINT32 *Out) {
  FIELD Exponent;
  const FIELD TWO = {2};
  (void)SubtractLimbs(PRIME, TWO, Exponent);
  FIELD Result;
  Copy(Result, One);
  for (UINT32 Bit = 256; Bit-- > 0;) {
    Square(Result, Result);
    if (((Exponent[Bit / 32] >> (Bit % 32)) & 1) != 0) {
      Multiply(Result, A, Result);
    }
  }
  Copy(Out, Result);
}

struct CURVE {
  FIELD RSquared;
  FIELD One;  // 1 in Montgomery form
  FIELD B;    // b in Montgomery form
};

void PrepareCurve(CURVE *Curve) {
  MontgomerySquare(Curve->RSquared);
  const FIELD ONE = {1};
  Multiply(ONE, Curve->RSquared, Curve->One);
  Multiply(CURVE_B, Curve->RSquared, Curve->B);
}

// A point in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), Montgomery form; Z = 0 is the point
// at infinity.
struct JACOBIAN {
  FIELD X;
  FIELD Y;
  FIELD Z;
};

// For a = -3: delta = Z^2, gamma = Y^2, beta = X gamma, alpha = 3 (X - delta)(X + delta);
// X' = alpha^2 - 8 beta, Z' = (Y + Z)^2 - gamma - delta, Y' = alpha (4 beta - X') - 8 gamma^2.
void Double(const JACOBIAN &P, JACOBIAN *Out) {
  if (IsZero(P.Z)) {
    *Out = P;
    return;
  }
  FIELD Delta;
  FIELD Gamma;
  FIELD Beta;
  FIELD Alpha;
  FIELD T1;
  FIELD T2;
  Square(P.Z, Delta);
  Square(P.Y, Gamma);
  Multiply(P.X, Gamma, Beta);
  Subtract(P.X, Delta, T1);
  Add(P.X, Delta, T2);
  Multiply(T1, T2, Alpha);
  Add(Alpha, Alpha, T1);
  Add(T1, Alpha, Alpha);
  JACOBIAN R;
  Add(P.Y, P.Z, T1);
  Square(T1, T1);
  Subtract(T1, Gamma, T1);
  Subtract(T1, Delta, R.Z);
  Add(Beta, Beta, Beta);  // 2 beta
  Add(Beta, Beta, Beta);  // 4 beta
  Square(Alpha, T1);
  Add(Beta, Beta, T2);  // 8 beta
  Subtract(T1, T2, R.X);
  Subtract(Beta, R.X, T1);
  Multiply(Alpha, T1, T1);
  Square(Gamma, T2);
  Add(T2, T2, T2);
  Add(T2, T2, T2);
  Add(T2, T2, T2);  // 8 gamma^2
  Subtract(T1, T2, R.Y);
  *Out = R;
}

// P + Q, either of them infinity, equal or opposite.
void AddPoints(const JACOBIAN &P, const JACOBIAN &Q, JACOBIAN *Out) {
  if (IsZero(P.Z)) {
    *Out = Q;
    return;
  }
  if (IsZero(Q.Z)) {
    *Out = P;
    return;
  }
  FIELD Z1Z1;
  FIELD Z2Z2;
  FIELD U1;
  FIELD U2;
  FIELD S1;
  FIELD S2;
  FIELD H;
  FIELD I;
  FIELD J;
  FIELD R;
  FIELD V;
  FIELD T;
  Square(P.Z, Z1Z1);
  Square(Q.Z, Z2Z2);
  Multiply(P.X, Z2Z2, U1);
  Multiply(Q.X, Z1Z1, U2);
  Multiply(P.Y, Q.Z, S1);
  Multiply(S1, Z2Z2, S1);
  Multiply(Q.Y, P.Z, S2);
  Multiply(S2, Z1Z1, S2);
  Subtract(U2, U1, H);
  Subtract(S2, S1, R);
  if (IsZero(H)) {
    if (IsZero(R)) {
      Double(P, Out);
    } else {
      ZeroMem(Out, sizeof *Out);  // P = -Q
    }
    return;
  }
  Add(R, R, R);
  Add(H, H, I);
  Square(I, I);
  Multiply(H, I, J);
  Multiply(U1, I, V);
  JACOBIAN Sum;
  Square(R, T);
  Subtract(T, J, T);
  Subtract(T, V, T);
  Subtract(T, V, Sum.X);
  Subtract(V, Sum.X, T);
  Multiply(R, T, T);
  Multiply(S1, J, S1);
  Add(S1, S1, S1);
  Subtract(T, S1, Sum.Y);
  Add(P.Z, Q.Z, T);
  Square(T, T);
  Subtract(T, Z1Z1, T);
  Subtract(T, Z2Z2, T);
  Multiply(T, H, Sum.Z);
  *Out = Sum;
}

// Scalar * P, four bits at a time from the top, over a table of 0 P .. 15 P.
void ScalarMultiply(const UINT32 *Scalar, const JACOBIAN &P, JACOBIAN *Out) {
  JACOBIAN Table[16];
  ZeroMem(&Table[0], sizeof Table[0]);
  Table[1] = P;
  for (UINT32 Entry = 2; Entry < 16; Entry++) {
    AddPoints(Table[Entry - 1], P, &Table[Entry]);
  }
  JACOBIAN Result;
  ZeroMem(&Result, sizeof Result);
  for (UINT32 Nibble = 64; Nibble-- > 0;) {
    for (UINT32 Step = 0; Step < 4; Step++) {
      Double(Result, &Result);
    }
    const UINT32 Digit = (Scalar[Nibble / 8] >> (4 * (Nibble % 8))) & 0xF;
    // Every entry is read, the one wanted kept, so that the table's use does not follow the
    // scalar's digits.
    JACOBIAN Chosen;
    ZeroMem(&Chosen, sizeof Chosen);
    for (UINT32 Entry = 0; Entry < 16; Entry++) {
      const UINT32 Mask = 0U - static_cast<UINT32>(Entry == Digit);
      UINT32 *Into = reinterpret_cast<UINT32 *>(&Chosen);
      const UINT32 *From = reinterpret_cast<const UINT32 *>(&Table[Entry]);
      for (UINT32 Word = 0; Word < 3 * LIMBS; Word++) {
        Into[Word] = (Into[Word] & ~Mask) | (From[Word] & Mask);
      }
    }
    AddPoints(Result, Chosen, &Result);
  }
  *Out = Result;
  WipeSecret(Table, sizeof Table);
  WipeSecret(&Result, sizeof Result);
}

void FromBytes(const UINT8 *Bytes, UINT32 *Limbs) {
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    const UINT8 *At = Bytes + 4 * static_cast<UINTN>(LIMBS - 1 - Limb);
    Limbs[Limb] = (static_cast<UINT32>(At[0]) << 24) | (static_cast<UINT32>(At[1]) << 16) |
                  (static_cast<UINT32>(At[2]) << 8) | At[3];
  }
}

void ToBytes(const UINT32 *Limbs, UINT8 *Bytes) {
  for (UINT32 Limb = 0; Limb < LIMBS; Limb++) {
    UINT8 *At = Bytes + 4 * static_cast<UINTN>(LIMBS - 1 - Limb);
    At[0] = static_cast<UINT8>(Limbs[Limb] >> 24);
    At[1] = static_cast<UINT8>(Limbs[Limb] >> 16);
    At[2] = static_cast<UINT8>(Limbs[Limb] >> 8);
    At[3] = static_cast<UINT8>(Limbs[Limb]);
  }
}

// An affine point (plain coordinates below p) into Jacobian, Montgomery form; FALSE when it is
// not on the curve: y^2 = x^3 - 3x + b.
BOOLEAN ToJacobian(const CURVE &Curve, const TPM_ECC_POINT &Point, JACOBIAN *Out) {
  FIELD X;
  FIELD Y;
  FromBytes(Point.X, X);
  FromBytes(Point.Y, Y);
  if (AtLeast(X, PRIME) || AtLeast(Y, PRIME)) {
    return FALSE;
  }
  Multiply(X, Curve.RSquared, Out->X);
  Multiply(Y, Curve.RSquared, Out->Y);
  Copy(Out->Z, Curve.One);
  FIELD Left;
  FIELD Right;
  FIELD T;
  Square(Out->Y, Left);
  Square(Out->X, Right);
  Multiply(Right, Out->X, Right);
  Add(Out->X, Out->X, T);
  Add(T, Out->X, T);
  Subtract(Right, T, Right);
  Add(Right, Curve.B, Right);
  Subtract(Left, Right, T);
  return IsZero(T);
}

// Jacobian into affine plain coordinates; FALSE for the point at infinity.
BOOLEAN ToAffine(const CURVE &Curve, const JACOBIAN &P, TPM_ECC_POINT *Out) {
  if (IsZero(P.Z)) {
    return FALSE;
  }
  FIELD Inverse;
  FIELD Inverse2;
  FIELD Coordinate;
  const FIELD ONE = {1};
  Invert(P.Z, Curve.One, Inverse);
  Square(Inverse, Inverse2);
  Multiply(P.X, Inverse2, Coordinate);
  Multiply(Coordinate, ONE, Coordinate);
  ToBytes(Coordinate, Out->X);
  Multiply(Inverse2, Inverse, Inverse2);
  Multiply(P.Y, Inverse2, Coordinate);
  Multiply(Coordinate, ONE, Coordinate);
  ToBytes(Coordinate, Out->Y);
  return TRUE;
}

}  // namespace

BOOLEAN TpmP256OnCurve(const TPM_ECC_POINT &Point) {
  CURVE Curve;
  PrepareCurve(&Curve);
  JACOBIAN P;
  return ToJacobian(Curve, Point, &P);
}

BOOLEAN TpmP256ScalarFrom(const UINT8 *Bytes, UINT8 *Scalar) {
  FIELD Value;
  FromBytes(Bytes, Value);
  // Below 2^256 < 2n: one subtraction at most.
  if (AtLeast(Value, ORDER)) {
    (void)SubtractLimbs(Value, ORDER, Value);
  }
  ToBytes(Value, Scalar);
  const BOOLEAN Usable = IsZero(Value) ? FALSE : TRUE;
  WipeSecret(Value, sizeof Value);
  return Usable;
}

BOOLEAN TpmP256Ecdh(const UINT8 *Scalar, const TPM_ECC_POINT &Peer, TPM_ECC_POINT *Public,
                    UINT8 *SharedX) {
  CURVE Curve;
  PrepareCurve(&Curve);
  FIELD K;
  FromBytes(Scalar, K);
  JACOBIAN Generator;
  JACOBIAN Other;
  JACOBIAN Product;
  TPM_ECC_POINT Base;
  FIELD Coordinate;
  Copy(Coordinate, GENERATOR_X);
  ToBytes(Coordinate, Base.X);
  Copy(Coordinate, GENERATOR_Y);
  ToBytes(Coordinate, Base.Y);
  BOOLEAN Done = !IsZero(K) && !AtLeast(K, ORDER) && ToJacobian(Curve, Base, &Generator) &&
                 ToJacobian(Curve, Peer, &Other);
  if (Done) {
    ScalarMultiply(K, Generator, &Product);
    Done = ToAffine(Curve, Product, Public);
  }
  if (Done) {
    ScalarMultiply(K, Other, &Product);
    TPM_ECC_POINT Shared;
    Done = ToAffine(Curve, Product, &Shared);
    CopyMem(SharedX, Shared.X, TPM_P256_SIZE);
    WipeSecret(&Shared, sizeof Shared);
  }
  WipeSecret(K, sizeof K);
  WipeSecret(&Product, sizeof Product);
  return Done;
}

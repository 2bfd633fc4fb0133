// The TPM client's cryptography against OpenSSL's libcrypto: P-256 ECDH (tpm/tpm_ecc.cpp)
// against OpenSSL's point multiplication for a table of scalars and peers, KDFe against
// SHA-256, and KDFa and the parameter mask against KDFa written here over OpenSSL's HMAC. The
// inputs are fixed, so every run checks the same values.
#include "tpm/tpm_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "tpm/tpm_ecc.h"

namespace {

// Length bytes expanded from Seed by SHA-256 in counter mode.
std::vector<UINT8> Expand(const std::string &Seed, size_t Length) {
  std::vector<UINT8> Bytes;
  for (UINT32 Counter = 0; Bytes.size() < Length; Counter++) {
    const std::string Input = Seed + std::to_string(Counter);
    UINT8 Block[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(Input.data()), Input.size(), Block);
    Bytes.insert(Bytes.end(), Block, Block + sizeof Block);
  }
  Bytes.resize(Length);
  return Bytes;
}

BIGNUM *Number(const std::vector<UINT8> &Bytes) {
  return BN_bin2bn(Bytes.data(), static_cast<int>(Bytes.size()), nullptr);
}

std::vector<UINT8> Bytes32(const BIGNUM *Value) {
  std::vector<UINT8> Bytes(32);
  BN_bn2binpad(Value, Bytes.data(), 32);
  return Bytes;
}

// OpenSSL's P-256: Scalar * Point (the generator when Point is null), affine.
void OpensslMultiply(EC_GROUP *Group, const BIGNUM *Scalar, const EC_POINT *Point,
                     TPM_ECC_POINT *Out, EC_POINT **Kept = nullptr) {
  BN_CTX *Context = BN_CTX_new();
  EC_POINT *Product = EC_POINT_new(Group);
  if (Point == nullptr) {
    ASSERT_EQ(EC_POINT_mul(Group, Product, Scalar, nullptr, nullptr, Context), 1);
  } else {
    ASSERT_EQ(EC_POINT_mul(Group, Product, nullptr, Point, Scalar, Context), 1);
  }
  BIGNUM *X = BN_new();
  BIGNUM *Y = BN_new();
  ASSERT_EQ(EC_POINT_get_affine_coordinates(Group, Product, X, Y, Context), 1);
  std::memcpy(Out->X, Bytes32(X).data(), 32);
  std::memcpy(Out->Y, Bytes32(Y).data(), 32);
  BN_free(X);
  BN_free(Y);
  if (Kept != nullptr) {
    *Kept = Product;
  } else {
    EC_POINT_free(Product);
  }
  BN_CTX_free(Context);
}

// The client's ECDH against OpenSSL's point multiplication: the ephemeral public point and the
// shared x-coordinate, for scalars at the ends of the range, small ones whose multiples meet
// the table's entries, and values of full length; peers likewise.
TEST(TpmP256, EcdhMatchesOpenssl) {
  EC_GROUP *Group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_NE(Group, nullptr);
  const BIGNUM *Order = EC_GROUP_get0_order(Group);
  std::vector<std::vector<UINT8>> Scalars;
  for (BN_ULONG Small : {1, 2, 3, 15, 16, 17, 255}) {
    BIGNUM *Value = BN_new();
    BN_set_word(Value, Small);
    Scalars.push_back(Bytes32(Value));
    BN_free(Value);
  }
  for (BN_ULONG Below : {1, 2, 16}) {
    BIGNUM *Value = BN_dup(Order);
    BN_sub_word(Value, Below);
    Scalars.push_back(Bytes32(Value));
    BN_free(Value);
  }
  for (const char *Seed : {"ephemeral one", "ephemeral two", "ephemeral three"}) {
    std::vector<UINT8> Bytes = Expand(Seed, 32);
    Bytes[0] &= 0x7F;  // below the order
    Scalars.push_back(Bytes);
  }
  const std::vector<UINT8> PeerScalars[] = {Scalars[0], Scalars[8], Expand("the TPM's key", 32)};
  for (const std::vector<UINT8> &PeerScalar : PeerScalars) {
    BIGNUM *M = Number(PeerScalar);
    BN_CTX *Context = BN_CTX_new();
    BN_mod(M, M, Order, Context);
    BN_CTX_free(Context);
    TPM_ECC_POINT Peer;
    EC_POINT *PeerPoint = nullptr;
    OpensslMultiply(Group, M, nullptr, &Peer, &PeerPoint);
    EXPECT_TRUE(TpmP256OnCurve(Peer));
    for (const std::vector<UINT8> &Scalar : Scalars) {
      BIGNUM *K = Number(Scalar);
      TPM_ECC_POINT Public;
      TPM_ECC_POINT Shared;
      OpensslMultiply(Group, K, nullptr, &Public);
      OpensslMultiply(Group, K, PeerPoint, &Shared);
      TPM_ECC_POINT OurPublic;
      UINT8 OurShared[32];
      ASSERT_TRUE(TpmP256Ecdh(Scalar.data(), Peer, &OurPublic, OurShared));
      EXPECT_EQ(std::vector<UINT8>(OurPublic.X, OurPublic.X + 32),
                std::vector<UINT8>(Public.X, Public.X + 32));
      EXPECT_EQ(std::vector<UINT8>(OurPublic.Y, OurPublic.Y + 32),
                std::vector<UINT8>(Public.Y, Public.Y + 32));
      EXPECT_EQ(std::vector<UINT8>(OurShared, OurShared + 32),
                std::vector<UINT8>(Shared.X, Shared.X + 32));
      BN_free(K);
    }
    // A point off the curve is refused (an invalid-curve point would leak the scalar).
    TPM_ECC_POINT Bent = Peer;
    Bent.Y[31] ^= 1;
    EXPECT_FALSE(TpmP256OnCurve(Bent));
    TPM_ECC_POINT Public;
    UINT8 Shared[32];
    EXPECT_FALSE(TpmP256Ecdh(Scalars[0].data(), Bent, &Public, Shared));
    EC_POINT_free(PeerPoint);
    BN_free(M);
  }
  // Scalars out of range, and the reduction that makes one.
  const std::vector<UINT8> OrderBytes = Bytes32(Order);
  TPM_ECC_POINT Public;
  UINT8 Shared[32];
  TPM_ECC_POINT Generator;
  BIGNUM *One = BN_new();
  BN_one(One);
  OpensslMultiply(Group, One, nullptr, &Generator);
  const std::vector<UINT8> Zero(32, 0);
  EXPECT_FALSE(TpmP256Ecdh(Zero.data(), Generator, &Public, Shared));
  EXPECT_FALSE(TpmP256Ecdh(OrderBytes.data(), Generator, &Public, Shared));
  UINT8 Scalar[32];
  EXPECT_FALSE(TpmP256ScalarFrom(OrderBytes.data(), Scalar));
  EXPECT_FALSE(TpmP256ScalarFrom(Zero.data(), Scalar));
  BIGNUM *Above = BN_dup(Order);
  BN_add_word(Above, 5);
  EXPECT_TRUE(TpmP256ScalarFrom(Bytes32(Above).data(), Scalar));
  std::vector<UINT8> Five(32, 0);
  Five[31] = 5;
  EXPECT_EQ(std::vector<UINT8>(Scalar, Scalar + 32), Five);
  BN_free(Above);
  BN_free(One);
  EC_GROUP_free(Group);
}

// KDFe over OpenSSL's SHA-256: the salt from a shared value.
TEST(TpmKdfe, MatchesKdfeOverOpensslSha256) {
  const std::vector<UINT8> Z = Expand("shared", 32);
  const std::vector<UINT8> U = Expand("ephemeral x", 32);
  const std::vector<UINT8> V = Expand("key x", 32);
  std::vector<UINT8> Input = {0, 0, 0, 1};
  Input.insert(Input.end(), Z.begin(), Z.end());
  const std::string Label("SECRET", 7);
  Input.insert(Input.end(), Label.begin(), Label.end());
  Input.insert(Input.end(), U.begin(), U.end());
  Input.insert(Input.end(), V.begin(), V.end());
  std::vector<UINT8> Theirs(32);
  SHA256(Input.data(), Input.size(), Theirs.data());
  std::vector<UINT8> Ours(32);
  TpmKdfe(Z.data(), Z.size(), "SECRET", U.data(), U.size(), V.data(), V.size(), 256, Ours.data());
  EXPECT_EQ(Ours, Theirs);
}

// KDFa over OpenSSL's HMAC-SHA256.
std::vector<UINT8> OpensslKdfa(const std::vector<UINT8> &Key, const std::string &Label,
                               const std::vector<UINT8> &U, const std::vector<UINT8> &V,
                               UINT32 Bits) {
  std::vector<UINT8> Out;
  for (UINT32 Counter = 1; Out.size() < Bits / 8; Counter++) {
    std::vector<UINT8> Input = {static_cast<UINT8>(Counter >> 24),
                                static_cast<UINT8>(Counter >> 16), static_cast<UINT8>(Counter >> 8),
                                static_cast<UINT8>(Counter)};
    Input.insert(Input.end(), Label.begin(), Label.end());
    Input.push_back(0);
    Input.insert(Input.end(), U.begin(), U.end());
    Input.insert(Input.end(), V.begin(), V.end());
    for (int Shift = 24; Shift >= 0; Shift -= 8) {
      Input.push_back(static_cast<UINT8>(Bits >> Shift));
    }
    UINT8 Block[32];
    unsigned int Length = 0;
    HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), Input.data(), Input.size(), Block,
         &Length);
    Out.insert(Out.end(), Block, Block + Length);
  }
  Out.resize(Bits / 8);
  return Out;
}

TEST(TpmKdfa, MatchesKdfaOverOpensslHmac) {
  struct CASE {
    size_t KeyLength;
    const char *Label;
    size_t ULength;
    size_t VLength;
    UINT32 Bits;
  };
  const CASE Cases[] = {
      {32, "ATH", 32, 32, 256},     // a session key from a salt
      {48, "XOR", 32, 32, 8 * 28},  // the mask of the settings' copy
      {64, "XOR", 32, 32, 8 * 70},  // several blocks, a key of a whole HMAC block
      {100, "XOR", 32, 32, 8},      // a key longer than a block is hashed first
      {0, "ATH", 0, 32, 8 * 33},
  };
  for (const CASE &Case : Cases) {
    const std::vector<UINT8> Key = Expand("key", Case.KeyLength);
    const std::vector<UINT8> U = Expand("u", Case.ULength);
    const std::vector<UINT8> V = Expand("v", Case.VLength);
    std::vector<UINT8> Ours(Case.Bits / 8);
    TpmKdfa(Key.data(), Key.size(), Case.Label, U.empty() ? nullptr : U.data(), U.size(), V.data(),
            V.size(), Case.Bits, Ours.data());
    const std::vector<UINT8> Theirs = OpensslKdfa(Key, Case.Label, U, V, Case.Bits);
    EXPECT_EQ(Ours, Theirs) << Case.Label << " " << Case.Bits;
    if (std::string(Case.Label) == "XOR" && U.size() == 32 && V.size() == 32) {
      std::vector<UINT8> Data = Expand("parameter", Case.Bits / 8);
      std::vector<UINT8> Masked = Data;
      TpmXorParameter(Key.data(), Key.size(), U.data(), V.data(), Masked.data(), Masked.size());
      for (size_t Byte = 0; Byte < Data.size(); Byte++) {
        Data[Byte] ^= Theirs[Byte];
      }
      EXPECT_EQ(Masked, Data) << "the parameter mask is KDFa's \"XOR\"";
    }
  }
}

}  // namespace

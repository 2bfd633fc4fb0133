// The reference digest service as it ships: PlatformServicesDxe.efi loaded into the simulated
// firmware and its Digest called through the record it installs. The verifier is
// PBKDF2-HMAC-SHA256 of the 64-byte form under the machine's salt; the salt comes from the
// firmware's random-number protocol (or the processor when there is none), is made once and
// kept in a non-volatile variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi_rng.h"
#include "platform/efi_runtime_services.h"
#include "platform/firmware_services.h"
#include "services/machine_salt.h"
#include "services/pbkdf2.h"
#include "services/sha256.h"
#include "tests/sim/driver_stack.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"
#include "tests/unit/test_support.h"

namespace {

using Bytes = std::vector<UINT8>;

// A random-number protocol whose answers the test chooses.
struct FakeRng {
  EFI_RNG_PROTOCOL Protocol;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 Next = 0x40;  // first byte handed out; each later byte is one more
  std::vector<UINTN> Lengths;
  std::vector<bool> DefaultAlgorithm;
};
FakeRng *ActiveRng = nullptr;

EFI_STATUS EFIAPI FakeGetInfo(EFI_RNG_PROTOCOL *, UINTN *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeGetRng(EFI_RNG_PROTOCOL *, const EFI_GUID *Algorithm, UINTN Length,
                             UINT8 *Value) {
  ActiveRng->Lengths.push_back(Length);
  ActiveRng->DefaultAlgorithm.push_back(Algorithm == nullptr);
  if (EFI_ERROR(ActiveRng->Status)) {
    return ActiveRng->Status;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Value[Index] = ActiveRng->Next++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoStall(UINTN) {
  return EFI_SUCCESS;
}

Bytes Form(const std::string &Password) {
  Bytes Out(Password.begin(), Password.end());
  Out.resize(PASSWORD_FORM_LENGTH, 0);
  return Out;
}

Bytes Expected(const Bytes &FormBytes, const Bytes &Salt) {
  Bytes Out(DIGEST_AREA_SIZE);
  Pbkdf2HmacSha256(FormBytes.data(), FormBytes.size(), Salt.data(), Salt.size(),
                   PASSWORD_DIGEST_ITERATIONS, Out.data(), Out.size());
  return Out;
}

class DigestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream File(PLATFORM_SERVICES_IMAGE, std::ios::binary);
    File_.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    ASSERT_FALSE(File_.empty()) << "cannot read " << PLATFORM_SERVICES_IMAGE;
    Rng.Protocol = {FakeGetInfo, FakeGetRng};
    ActiveRng = &Rng;
    // The last-resort salt waits between counter samples.
    Fw.SystemTable()->BootServices->Stall = NoStall;
  }
  void TearDown() override { ActiveRng = nullptr; }

  // Loads a fresh copy of the image (a new boot of the same machine: the variable store
  // stays) and starts it.
  void Boot() {
    std::string Error;
    Image_ = sim::LoadPeImage(File_, &Error);
    ASSERT_TRUE(Image_) << Error;
    Fw.Installations.clear();
    ASSERT_EQ(Image_->Entry()(reinterpret_cast<EFI_HANDLE>(0x2000), Fw.SystemTable()), EFI_SUCCESS);
    Service = static_cast<PASSWORD_DIGEST_PROTOCOL *>(Fw.Installed(PASSWORD_DIGEST_PROTOCOL_GUID));
    ASSERT_NE(Service, nullptr);
  }

  Bytes Digest(const Bytes &FormBytes) {
    Bytes Out(DIGEST_AREA_SIZE, 0);
    EXPECT_EQ(Service->Digest(Service, FormBytes.data(), FormBytes.size(), Out.data()),
              EFI_SUCCESS);
    return Out;
  }

  const sim::Variable *StoredSalt() const {
    for (const sim::Variable &V : Fw.Variables) {
      if (V.Name == PlatformDigestSaltVar &&
          sim::SameGuid(V.Vendor, PLATFORM_SETTINGS_VENDOR_GUID)) {
        return &V;
      }
    }
    return nullptr;
  }

  size_t SaltWrites() const {
    return static_cast<size_t>(
        std::count_if(Fw.SetVariableCalls.begin(), Fw.SetVariableCalls.end(),
                      [](const sim::Variable &V) { return V.Name == PlatformDigestSaltVar; }));
  }

  void PutSalt(const Bytes &Salt) {
    Fw.Variables.push_back({PlatformDigestSaltVar, PLATFORM_SETTINGS_VENDOR_GUID,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Salt});
  }

  sim::SimFirmware Fw;
  FakeRng Rng;
  PASSWORD_DIGEST_PROTOCOL *Service = nullptr;

 private:
  std::vector<UINT8> File_;
  std::unique_ptr<sim::PeImage> Image_;
};

Bytes Counting(UINT8 First, size_t Length) {
  Bytes Out(Length);
  for (size_t Index = 0; Index < Length; Index++) Out[Index] = static_cast<UINT8>(First + Index);
  return Out;
}

// The first digest of a machine asks the random-number protocol (default algorithm) for 16
// bytes, keeps them non-volatile, and derives with them; later digests reuse them.
TEST_F(DigestServiceTest, FirstDigestMakesTheSaltFromTheRngProtocol) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  EXPECT_TRUE(Rng.Lengths.empty()) << "the salt is made on first use, not at start-up";
  EXPECT_EQ(StoredSalt(), nullptr);

  const Bytes Salt = Counting(0x40, MACHINE_SALT_SIZE);
  EXPECT_EQ(Digest(Form("a")), Expected(Form("a"), Salt));
  EXPECT_EQ(Rng.Lengths, std::vector<UINTN>{MACHINE_SALT_SIZE});
  EXPECT_EQ(Rng.DefaultAlgorithm, std::vector<bool>{true});
  const sim::Variable *Stored = StoredSalt();
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Stored->Data, Salt);

  EXPECT_EQ(Digest(Form("Secret 42;")), Expected(Form("Secret 42;"), Salt));
  EXPECT_EQ(Digest(Form("a")), Expected(Form("a"), Salt));
  EXPECT_EQ(Rng.Lengths.size(), 1u);
  EXPECT_EQ(SaltWrites(), 1u);
}

// The salt survives a restart: the next boot reads it back and makes none, so a verifier
// enrolled before still matches.
TEST_F(DigestServiceTest, NextBootReusesTheStoredSalt) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  const Bytes Enrolled = Digest(Form("correct horse"));
  Boot();
  EXPECT_EQ(Digest(Form("correct horse")), Enrolled);
  EXPECT_EQ(Rng.Lengths.size(), 1u);
  EXPECT_EQ(SaltWrites(), 1u);
}

TEST_F(DigestServiceTest, SaltAlreadyInTheStoreIsUsedAsItIs) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  const Bytes Salt = Counting(0xC0, MACHINE_SALT_SIZE);
  PutSalt(Salt);
  Boot();
  EXPECT_EQ(Digest(Form("ab")), Expected(Form("ab"), Salt));
  EXPECT_TRUE(Rng.Lengths.empty());
  EXPECT_EQ(SaltWrites(), 0u);
}

// A variable of another size is no salt: a new one from the protocol replaces it.
TEST_F(DigestServiceTest, SaltOfTheWrongSizeIsReplaced) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  for (size_t Size : {size_t{8}, size_t{32}}) {
    Fw.Variables.clear();
    Fw.SetVariableCalls.clear();
    Rng.Lengths.clear();
    PutSalt(Counting(0x01, Size));
    Boot();
    const Bytes Fresh = Counting(Rng.Next, MACHINE_SALT_SIZE);
    EXPECT_EQ(Digest(Form("q")), Expected(Form("q"), Fresh)) << Size << "-byte variable";
    ASSERT_NE(StoredSalt(), nullptr);
    EXPECT_EQ(StoredSalt()->Data, Fresh);
  }
}

// Without a usable protocol the processor's generator (or, lacking that, the hashed
// time-stamp counter) makes the salt: stored like any other, not all zero, different on
// another machine.
TEST_F(DigestServiceTest, WithoutTheRngProtocolTheSaltStillComesAndIsKept) {
  struct Case {
    bool Published;
    EFI_STATUS Status;
    const char *What;
  };
  const Case Cases[] = {{false, EFI_SUCCESS, "no protocol"},
                        {true, EFI_NOT_READY, "GetRNG fails"},
                        {true, EFI_UNSUPPORTED, "default algorithm unsupported"}};
  std::vector<Bytes> Salts;
  for (const Case &Row : Cases) {
    Fw.Variables.clear();
    Fw.Remove(EFI_RNG_PROTOCOL_GUID);
    if (Row.Published) {
      Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
    }
    Rng.Status = Row.Status;
    Boot();
    const Bytes Derived = Digest(Form("x"));
    const sim::Variable *Stored = StoredSalt();
    ASSERT_NE(Stored, nullptr) << Row.What;
    EXPECT_EQ(Stored->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    ASSERT_EQ(Stored->Data.size(), size_t{MACHINE_SALT_SIZE}) << Row.What;
    EXPECT_NE(Stored->Data, Bytes(MACHINE_SALT_SIZE, 0)) << Row.What;
    EXPECT_EQ(Derived, Expected(Form("x"), Stored->Data)) << Row.What;
    Salts.push_back(Stored->Data);
  }
  std::sort(Salts.begin(), Salts.end());
  EXPECT_EQ(std::unique(Salts.begin(), Salts.end()), Salts.end()) << "every machine's own salt";
}

// A store that refuses the salt: it still serves the whole boot, so enrolment and checking
// agree, and no second salt is made behind the first one's back.
TEST_F(DigestServiceTest, SaltTheStoreRefusesServesTheBoot) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Fw.SetVariableStatus = EFI_OUT_OF_RESOURCES;
  Boot();
  const Bytes Salt = Counting(0x40, MACHINE_SALT_SIZE);
  EXPECT_EQ(Digest(Form("z")), Expected(Form("z"), Salt));
  EXPECT_EQ(Digest(Form("z")), Expected(Form("z"), Salt));
  EXPECT_EQ(Rng.Lengths.size(), 1u);
  EXPECT_EQ(StoredSalt(), nullptr);
}

// The salt is what makes two machines' verifiers of one password differ; the password is
// what makes one machine's verifiers differ.
TEST_F(DigestServiceTest, VerifierDependsOnPasswordAndSalt) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  const Bytes First = Digest(Form("same"));
  EXPECT_NE(Digest(Form("samf")), First);
  Fw.Variables.clear();  // another machine
  Rng.Next = 0x90;
  Boot();
  EXPECT_NE(Digest(Form("same")), First);
}

// Nothing derived from the password stays on the stack the image's Digest ran on: not the
// padded key blocks, not the keyed hash states, not the last chain value, the last inner hash
// or the verifier itself. The values are derived on the host: U_c = T_c xor T_(c-1), where T_k
// is the derivation with k iterations.
TEST_F(DigestServiceTest, LeavesNothingOfThePasswordOnTheStack) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  // 64 characters, so that no needle is a run of zeros.
  const Bytes FormBytes = Form("Tr0ub4dor;3 correct horse battery staple 0123456789 abcdefghijk");
  const Bytes Salt = Counting(0x40, MACHINE_SALT_SIZE);
  auto DeriveWith = [&](UINT32 Iterations) {
    Bytes Out(DIGEST_AREA_SIZE);
    Pbkdf2HmacSha256(FormBytes.data(), FormBytes.size(), Salt.data(), Salt.size(), Iterations,
                     Out.data(), Out.size());
    return Out;
  };
  auto Xor = [](Bytes A, const Bytes &B) {
    for (size_t Index = 0; Index < A.size(); Index++) A[Index] ^= B[Index];
    return A;
  };
  auto Words = [](Bytes Big) {  // big-endian digest bytes as the hash state's words
    for (size_t Word = 0; Word < Big.size(); Word += 4) {
      std::reverse(Big.begin() + Word, Big.begin() + Word + 4);
    }
    return Big;
  };
  const UINT32 Count = PASSWORD_DIGEST_ITERATIONS;
  const Bytes Verifier = DeriveWith(Count);
  const Bytes LastChain = Xor(Verifier, DeriveWith(Count - 1));
  const Bytes ChainBefore = Xor(DeriveWith(Count - 1), DeriveWith(Count - 2));
  Bytes InnerKey(FormBytes), OuterKey(FormBytes);
  for (UINT8 &Byte : InnerKey) Byte ^= 0x36;
  for (UINT8 &Byte : OuterKey) Byte ^= 0x5C;
  auto KeyedState = [](const Bytes &PaddedKey) {
    SHA256_CONTEXT Context;
    Sha256Init(&Context);
    Sha256Compress(Context.State, PaddedKey.data());
    const auto *State = reinterpret_cast<const UINT8 *>(Context.State);
    return Bytes(State, State + sizeof Context.State);
  };
  Bytes LastInnerHash(SHA256_DIGEST_SIZE);
  {
    SHA256_CONTEXT Context;
    Sha256Init(&Context);
    Sha256Update(&Context, InnerKey.data(), InnerKey.size());
    Sha256Update(&Context, ChainBefore.data(), ChainBefore.size());
    Sha256Final(&Context, LastInnerHash.data());
  }

  constexpr UINT8 FILL = 0xCD;
  sim::DriverStack Stack(64 * 1024, FILL);
  Bytes Out(DIGEST_AREA_SIZE, 0);
  Stack.Run([&] { Service->Digest(Service, FormBytes.data(), FormBytes.size(), Out.data()); });
  ASSERT_EQ(Out, Verifier);
  ASSERT_GT(Stack.Used().second, 0u);

  const std::vector<UINT8> Memory(Stack.Memory().first,
                                  Stack.Memory().first + Stack.Memory().second);
  auto Holds = [&](const Bytes &Needle) {  // any 8 consecutive bytes of it
    for (size_t Start = 0; Start + 8 <= Needle.size(); Start += 8) {
      if (std::search(Memory.begin(), Memory.end(), Needle.begin() + Start,
                      Needle.begin() + Start + 8) != Memory.end()) {
        return true;
      }
    }
    return false;
  };
  const struct {
    Bytes Value;
    const char *What;
  } Needles[] = {
      {FormBytes, "the password form"},
      {InnerKey, "inner padded key"},
      {OuterKey, "outer padded key"},
      {KeyedState(InnerKey), "keyed inner state"},
      {KeyedState(OuterKey), "keyed outer state"},
      {LastChain, "last chain value"},
      {Words(LastChain), "last chain value as state words"},
      {LastInnerHash, "last inner hash"},
      {Words(LastInnerHash), "last inner hash as state words"},
      {Verifier, "the verifier"},
  };
  for (const auto &Needle : Needles) {
    EXPECT_FALSE(Holds(Needle.Value)) << Needle.What;
  }
}

TEST_F(DigestServiceTest, MissingBuffersAreRefusedAndNothingIsWritten) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  const Bytes FormBytes = Form("a");
  std::array<UINT8, DIGEST_AREA_SIZE> Out;
  Out.fill(0xA5);
  EXPECT_EQ(Service->Digest(Service, nullptr, PASSWORD_FORM_LENGTH, Out.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::count(Out.begin(), Out.end(), 0xA5), DIGEST_AREA_SIZE);
  EXPECT_EQ(Service->Digest(Service, FormBytes.data(), FormBytes.size(), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Rng.Lengths.empty());
}

}  // namespace

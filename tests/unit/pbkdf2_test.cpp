// The reference digest service's PBKDF2-HMAC-SHA256, against the vectors published in
// RFC 7914 (section 11) and against the host's OpenSSL over the lengths where HMAC and
// PBKDF2 change course: keys around the block size, salts that push the first HMAC message
// over a block boundary, outputs of one and of several blocks. Every case runs with the
// portable compression and with the SHA extensions' (when this processor has them).
#include "services/pbkdf2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "services/sha256.h"
#include "tests/sim/driver_stack.h"
#include "tests/sim/twin_runs.h"
#include "tests/unit/sha256_engines.h"
#include "tests/unit/test_support.h"

namespace {

std::string Hex(const std::vector<UINT8> &Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (UINT8 Byte : Bytes) {
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 0xF];
  }
  return Text;
}

std::vector<UINT8> Bytes(const std::string &Text) {
  return {Text.begin(), Text.end()};
}

// A pattern that differs from one length to the next, so no case is a prefix of another.
std::vector<UINT8> Pattern(size_t Length, unsigned Seed) {
  std::vector<UINT8> Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Out[Index] = static_cast<UINT8>(Seed * 29 + Index * 13 + (Index >> 3));
  }
  return Out;
}

std::vector<UINT8> Derive(const std::vector<UINT8> &Password, const std::vector<UINT8> &Salt,
                          UINT32 Iterations, size_t Length) {
  std::vector<UINT8> Out(Length, 0xEE);
  Pbkdf2HmacSha256(Password.data(), Password.size(), Salt.data(), Salt.size(), Iterations,
                   Out.data(), Out.size());
  return Out;
}

// What `openssl kdf` derives; empty when the host's OpenSSL could not be run.
std::string OpenSslDerive(const std::vector<UINT8> &Password, const std::vector<UINT8> &Salt,
                          UINT32 Iterations, size_t Length) {
  const std::string Command = "openssl kdf -keylen " + std::to_string(Length) +
                              " -kdfopt digest:SHA256 -kdfopt hexpass:" + Hex(Password) +
                              " -kdfopt hexsalt:" + Hex(Salt) +
                              " -kdfopt iter:" + std::to_string(Iterations) + " PBKDF2";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return "";
  }
  std::string Output;
  char Buffer[1024];
  size_t Read;
  while ((Read = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    Output.append(Buffer, Read);
  }
  if (pclose(Pipe) != 0) {
    return "";
  }
  // "AB:CD:..." on one line.
  std::string Digits;
  for (char Character : Output) {
    if (std::isxdigit(static_cast<unsigned char>(Character))) {
      Digits += static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
    }
  }
  return Digits;
}

struct PublishedVector {
  std::string Password;
  std::string Salt;
  UINT32 Iterations;
  std::string Expected;  // 64 bytes
};

TEST(Pbkdf2, MatchesRfc7914Vectors) {
  const PublishedVector Cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  support::ForEachEngine([&](SHA256_ENGINE) {
    for (const PublishedVector &Case : Cases) {
      EXPECT_EQ(Hex(Derive(Bytes(Case.Password), Bytes(Case.Salt), Case.Iterations, 64)),
                Case.Expected)
          << Case.Password << " / " << Case.Salt << " / " << Case.Iterations;
    }
  });
}

struct DerivationCase {
  size_t PasswordLength;
  size_t SaltLength;
  UINT32 Iterations;
  size_t OutputLength;
  const char *Why;
};

TEST(Pbkdf2, MatchesHostOpenSsl) {
  const DerivationCase Cases[] = {
      {64, 16, PASSWORD_DIGEST_MIN_ITERATIONS, 32,
       "the digest service's own shape: form, salt, verifier, at the floor of the count"},
      {64, 16, PASSWORD_DIGEST_LEGACY_ITERATIONS, 32, "a salt of the first form's count"},
      {64, 16, 1, 32, "one iteration is U1 alone"},
      {64, 16, 2, 32, "two iterations: U1 xor U2"},
      {0, 16, 3, 32, "empty password: an all-zero HMAC key block"},
      {1, 0, 3, 32, "empty salt: the first message is the block index alone"},
      {63, 16, 5, 32, "key one byte short of a block"},
      {65, 16, 5, 32, "key one byte over a block is hashed first"},
      {200, 16, 5, 32, "long key"},
      {64, 51, 5, 32, "salt and index fill the inner block up to the length field"},
      {64, 52, 5, 32, "salt and index push the padding into a second block"},
      {64, 60, 5, 32, "salt and index fill the inner block exactly"},
      {64, 130, 5, 32, "salt over two blocks"},
      {64, 16, 7, 1, "one byte of output"},
      {64, 16, 7, 31, "output one short of a block"},
      {64, 16, 7, 33, "output one into a second block"},
      {64, 16, 7, 100, "four blocks, the last one partial"},
  };
  for (const DerivationCase &Case : Cases) {
    const std::vector<UINT8> Password = Pattern(Case.PasswordLength, 1);
    const std::vector<UINT8> Salt = Pattern(Case.SaltLength, 2);
    const std::string Expected = OpenSslDerive(Password, Salt, Case.Iterations, Case.OutputLength);
    ASSERT_FALSE(Expected.empty()) << "the host's openssl kdf did not run";
    support::ForEachEngine([&](SHA256_ENGINE) {
      EXPECT_EQ(Hex(Derive(Password, Salt, Case.Iterations, Case.OutputLength)), Expected)
          << Case.Why;
    });
  }
}

// Each block of a longer output is derived on its own: the first 32 bytes of a 64-byte
// derivation equal a 32-byte one, and nothing past the requested length is written.
TEST(Pbkdf2, OutputLengthIsExact) {
  const std::vector<UINT8> Password = Pattern(64, 3);
  const std::vector<UINT8> Salt = Pattern(16, 4);
  const std::vector<UINT8> Long = Derive(Password, Salt, 10, 64);
  const std::vector<UINT8> Short = Derive(Password, Salt, 10, 32);
  EXPECT_TRUE(std::equal(Short.begin(), Short.end(), Long.begin()));

  std::vector<UINT8> Area(48, 0xA5);
  Pbkdf2HmacSha256(Password.data(), Password.size(), Salt.data(), Salt.size(), 10, Area.data(), 20);
  EXPECT_TRUE(std::equal(Area.begin(), Area.begin() + 20, Short.begin()));
  EXPECT_EQ(std::count(Area.begin() + 20, Area.end(), 0xA5), 28);
}

TEST(Pbkdf2, ZeroIterationsCountAsOne) {
  const std::vector<UINT8> Password = Pattern(64, 5);
  const std::vector<UINT8> Salt = Pattern(16, 6);
  EXPECT_EQ(Derive(Password, Salt, 0, 32), Derive(Password, Salt, 1, 32));
}

// The keyed HMAC states, the chain values and the running block are all derived from the
// password: after the call none of them may be left on the stack it ran on. Two derivations run
// from one starting point, each in a process of its own, with passwords that differ in every
// byte; the stacks they leave must be the same, byte for byte. Both compressions are held to
// it: the extensions' keeps its words in vector registers, the portable one a schedule ring and
// spilled working variables in its frame.
TEST(Pbkdf2, LeavesNothingOfThePasswordOnTheStack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer gives every local of the derivation a slot of its own between redzones,
  // so the hash's spilled temporaries stay in the derivation's own frame, where no build that
  // ships puts them. This build of the sources is held to it without the sanitizer, and the
  // shipped image in DigestServiceTest.LeavesNothingOfThePasswordOnTheStack.
  GTEST_SKIP() << "frames laid out by AddressSanitizer";
#endif
  const std::vector<UINT8> Password = Pattern(64, 7);
  std::vector<UINT8> Counterpart(Password);
  for (UINT8 &Byte : Counterpart) Byte ^= 0x5A;
  const std::vector<UINT8> Salt = Pattern(16, 8);

  // What a difference may be, in each run's values: the password, the padded keys and the
  // chain value that one iteration derives.
  auto FormsOf = [&](const std::vector<UINT8> &Key) {
    std::vector<UINT8> InnerKey(Key), OuterKey(Key);
    for (UINT8 &Byte : InnerKey) Byte ^= 0x36;
    for (UINT8 &Byte : OuterKey) Byte ^= 0x5C;
    return std::vector<std::vector<UINT8>>{Key, InnerKey, OuterKey, Derive(Key, Salt, 1, 32),
                                           Derive(Key, Salt, 2, 32)};
  };
  const char *const Names[] = {"the password", "inner padded key", "outer padded key", "U1",
                               "the running block"};
  const auto Mine = FormsOf(Password), Theirs = FormsOf(Counterpart);
  std::vector<sim::FormPair> Forms;
  for (size_t Index = 0; Index < Mine.size(); Index++) {
    Forms.push_back({Names[Index], Mine[Index], Theirs[Index]});
  }

  support::ForEachEngine([&](SHA256_ENGINE) {
    constexpr UINT8 FILL = 0xCD;
    sim::DriverStack Stack(64 * 1024, FILL);
    std::vector<UINT8> Output(32);
    // Both passwords are handed over from the same place: its address is on the stack too.
    std::vector<UINT8> Key(Password.size());
    sim::TwinRecord First, Second;
    const std::string Ends = sim::RunTwins(
        [&](int Twin, sim::TwinRecord &Kept) {
          Key = Twin == 0 ? Password : Counterpart;
          Stack.Run([&] {
            Pbkdf2HmacSha256(Key.data(), Key.size(), Salt.data(), Salt.size(), 2, Output.data(),
                             Output.size());
          });
          if (Stack.Used().second == 0) Kept.Fail("the derivation did not run on the stack");
          Kept.Keep("the stack", Stack.Memory().first, Stack.Memory().second);
        },
        First, Second);
    ASSERT_EQ(Ends, "");
    ASSERT_EQ(First.Failure() + Second.Failure(), "");
    if (!sim::ResidueJudgedHere()) GTEST_SKIP() << "memory tells nothing under valgrind";
    const std::vector<sim::Difference> Differences = sim::Compare(First, Second, Forms);
    EXPECT_TRUE(Differences.empty()) << "left on the stack:" << sim::Describe(Differences);
  });
}

}  // namespace

// The reference digest service's SHA-256, against the FIPS 180-4 examples and against the
// host's own SHA-256 (Python's hashlib) over every length around the block boundaries, with
// the portable compression and with the SHA extensions' (when this processor has them).
#include "services/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/sha256_engines.h"

namespace {

std::string Hex(const UINT8 *Bytes, size_t Length) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (size_t Index = 0; Index < Length; Index++) {
    Text += Digits[Bytes[Index] >> 4];
    Text += Digits[Bytes[Index] & 0xF];
  }
  return Text;
}

std::string DigestOf(const std::string &Message) {
  UINT8 Digest[SHA256_DIGEST_SIZE];
  Sha256(reinterpret_cast<const UINT8 *>(Message.data()), Message.size(), Digest);
  return Hex(Digest, sizeof Digest);
}

struct KnownDigest {
  std::string Message;
  std::string Expected;
};

// FIPS 180-4 (and its example documents): the one-block, two-block and long messages.
TEST(Sha256, MatchesFipsExamples) {
  const KnownDigest Cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  support::ForEachEngine([&](SHA256_ENGINE) {
    for (const KnownDigest &Case : Cases) {
      EXPECT_EQ(DigestOf(Case.Message), Case.Expected)
          << "message of " << Case.Message.size() << " bytes";
    }
  });
}

// Feeding a message in pieces of any size gives the digest of the whole.
TEST(Sha256, PiecewiseUpdatesEqualOneUpdate) {
  std::string Message;
  for (int Index = 0; Index < 300; Index++) {
    Message += static_cast<char>(Index * 7 + 3);
  }
  const std::string Whole = DigestOf(Message);
  for (size_t Piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u}) {
    SHA256_CONTEXT Context;
    Sha256Init(&Context);
    for (size_t Offset = 0; Offset < Message.size(); Offset += Piece) {
      const size_t Length = std::min(Piece, Message.size() - Offset);
      Sha256Update(&Context, reinterpret_cast<const UINT8 *>(Message.data()) + Offset, Length);
    }
    UINT8 Digest[SHA256_DIGEST_SIZE];
    Sha256Final(&Context, Digest);
    EXPECT_EQ(Hex(Digest, sizeof Digest), Whole) << "pieces of " << Piece;
    // The context held message bytes; Final leaves nothing of them behind.
    const auto *Bytes = reinterpret_cast<const UINT8 *>(&Context);
    EXPECT_EQ(std::count(Bytes, Bytes + sizeof Context, 0), static_cast<long>(sizeof Context));
  }
}

// Every length from 0 to 200 bytes (the padding's one- and two-block cases) and the
// password forms the provider digests, against Python's hashlib.
TEST(Sha256, MatchesHostSha256) {
  std::vector<std::string> Messages;
  for (int Length = 0; Length <= 200; Length++) {
    std::string Message;
    for (int Index = 0; Index < Length; Index++) {
      Message += static_cast<char>((Length * 31 + Index * 17) & 0xFF);
    }
    Messages.push_back(Message);
  }
  for (const char *Password : {"a", "correct horse battery staple", ";;;", "Z9"}) {
    std::string Form(Password);
    Form.resize(64, '\0');
    Messages.push_back(Form);
  }

  char InputPath[] = "/tmp/sha256-inputs-XXXXXX";
  const int Descriptor = mkstemp(InputPath);
  ASSERT_GE(Descriptor, 0);
  {
    std::ofstream Inputs(InputPath);
    for (const std::string &Message : Messages) {
      Inputs << Hex(reinterpret_cast<const UINT8 *>(Message.data()), Message.size()) << "\n";
    }
  }
  const std::string Command =
      std::string(
          "python3 -c 'import hashlib,sys\nfor line in open(sys.argv[1]):\n"
          " print(hashlib.sha256(bytes.fromhex(line.strip())).hexdigest())' ") +
      InputPath;
  FILE *Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Output;
  char Buffer[4096];
  size_t Read;
  while ((Read = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    Output.append(Buffer, Read);
  }
  ASSERT_EQ(pclose(Pipe), 0) << "python3 could not hash the inputs";
  close(Descriptor);
  unlink(InputPath);

  support::ForEachEngine([&](SHA256_ENGINE) {
    std::istringstream Lines(Output);
    std::string Expected;
    size_t Index = 0;
    while (std::getline(Lines, Expected)) {
      ASSERT_LT(Index, Messages.size());
      EXPECT_EQ(DigestOf(Messages[Index]), Expected)
          << "message of " << Messages[Index].size() << " bytes";
      Index++;
    }
    EXPECT_EQ(Index, Messages.size());
  });
}

// The implementation follows the processor and the firmware: the extensions exactly when CPUID
// reports them and the firmware enabled SSE (CR4.OSFXSR set, CR0.EM and CR0.TS clear); they
// cannot be put in use otherwise.
TEST(Sha256, EngineFollowsCpuidAndTheFirmwaresSseState) {
  const bool Extensions = support::HostHasShaExtensions();
  std::printf("this processor %s the SHA extensions\n", Extensions ? "has" : "lacks");
  const struct {
    sim::CONTROL_REGISTERS Registers;
    bool SseEnabled;
  } Cases[] = {
      {sim::SSE_ENABLED, true},
      {sim::UBOOT_X86_64, false},
      {sim::SSE_EMULATED, false},
      {sim::TASK_SWITCHED, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Registers.Firmware);
    sim::SetControlRegisters(Case.Registers);
    ASSERT_TRUE(Sha256SelectEngine(Sha256EnginePortable));
    EXPECT_EQ(Sha256ActiveEngine(), Sha256EnginePortable);
    const bool Usable = Extensions && Case.SseEnabled;
    EXPECT_EQ(Sha256SelectEngine(Sha256EngineShaExtensions) == TRUE, Usable);
    EXPECT_EQ(Sha256ActiveEngine(), Usable ? Sha256EngineShaExtensions : Sha256EnginePortable);
    EXPECT_FALSE(Sha256SelectEngine(Sha256EngineUnchosen));
  }
  sim::SetControlRegisters(sim::SSE_ENABLED);
  Sha256SelectEngine(Extensions ? Sha256EngineShaExtensions : Sha256EnginePortable);
}

}  // namespace

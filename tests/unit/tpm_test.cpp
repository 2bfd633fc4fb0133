// The TPM client (tpm/) and the login's verifier over it: the HMAC, KDFa, the parameter mask
// and the hashes of its salted sessions against values from an independent implementation
// (Python's hashlib and hmac, and RFC 4231), the TCG2 transport against firmware that reports
// a TPM error either way, and the verifier's whole life against a real TPM, a host swtpm on a
// fresh state: enrol, right and wrong tries counted by the TPM until it locks out, a change, a
// power cut between keying and writing, that neither the owner nor a TPM2_Clear removes the
// platform's index, and what a recording of the bus holds (no digest, no settings, no
// unsalted session), and that a salt key other than the pinned one is refused.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "login/tpm/tpm_verifier.h"
#include "tpm/tcg2_transport.h"
#include "tpm/tpm_commands.h"
#include "tpm/tpm_crypto.h"
#include "tpm/tpm_session.h"

extern char **environ;

namespace {

std::vector<UINT8> FromHex(const char *Text) {
  std::vector<UINT8> Bytes;
  for (size_t At = 0; Text[At] != '\0' && Text[At + 1] != '\0'; At += 2) {
    Bytes.push_back(static_cast<UINT8>(std::stoi(std::string(Text + At, 2), nullptr, 16)));
  }
  return Bytes;
}

std::vector<UINT8> Bytes(const UINT8 *Data, size_t Length) {
  return std::vector<UINT8>(Data, Data + Length);
}

TEST(TpmHmac, MatchesRfc4231) {
  struct CASE {
    const char *Key;
    const char *Data;
    const char *Mac;
  };
  const std::string AAAA_KEY(2 * 131, 'a');  // RFC 4231 case 6: 131 bytes of 0xaa
  const CASE Cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {AAAA_KEY.c_str(),
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
       "204b6579204669727374",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const CASE &Case : Cases) {
    const std::vector<UINT8> Key = FromHex(Case.Key);
    const std::vector<UINT8> Data = FromHex(Case.Data);
    UINT8 Mac[32];
    // Split in three parts, as the session HMAC feeds it.
    const size_t Third = Data.size() / 3;
    HmacSha256(Key.data(), Key.size(), Data.data(), Third, Data.data() + Third, Third,
               Data.data() + 2 * Third, Data.size() - 2 * Third, Mac);
    EXPECT_EQ(Bytes(Mac, sizeof Mac), FromHex(Case.Mac)) << Case.Data;
  }
}

// The lock's index as tpm_verifier.cpp defines it, and a session with fixed nonces, hashed
// by Python's hashlib and hmac.
TEST(TpmSession, HashesAndHmacsMatchAnIndependentImplementation) {
  UINT8 Policy[32];
  TpmChangeAuthPolicy(Policy);
  EXPECT_EQ(Bytes(Policy, 32),
            FromHex("aa83a598d93a56c9ca6fea7c3ffc4e106357ff6d93e11a9b4ac2b6aae12ba0de"));

  TPM_NV_PUBLIC Public = {};
  Public.Index = TPM_VERIFIER_OWNER_INDEX;
  Public.NameAlg = 0x000B;
  Public.Attributes = TPM_VERIFIER_ATTRIBUTES;
  Public.PolicySize = 32;
  std::memcpy(Public.Policy, Policy, 32);
  Public.DataSize = TPM_VERIFIER_DATA_SIZE;
  UINT8 Name[TPM_NAME_SIZE];
  TpmNvName(Public, Name);
  EXPECT_EQ(Bytes(Name, sizeof Name),
            FromHex("000bdf161dfd7c86f57769e817ed55ab31ae614262d6205db16905f764c838ff71f8"));

  UINT8 Names[2 * TPM_NAME_SIZE];
  std::memcpy(Names, Name, TPM_NAME_SIZE);
  std::memcpy(Names + TPM_NAME_SIZE, Name, TPM_NAME_SIZE);
  const UINT8 ReadParameters[] = {0, 8, 0, 0};
  UINT8 CommandHash[32];
  TpmCommandHash(TPM_CC_NV_READ, Names, sizeof Names, ReadParameters, sizeof ReadParameters,
                 CommandHash);
  EXPECT_EQ(Bytes(CommandHash, 32),
            FromHex("1c94183a94cf0ecb238d5ec127ce0504de118c1c86f75fba91fb11d154e88cd1"));
  const UINT8 ReadResponse[] = {0, 8, 'P', 'W', 'L', 'O', 'C', 'K', 0, 1};
  UINT8 ResponseHash[32];
  TpmResponseHash(TPM_CC_NV_READ, ReadResponse, sizeof ReadResponse, ResponseHash);
  EXPECT_EQ(Bytes(ResponseHash, 32),
            FromHex("736724eb89fdb27ddbfde1f44f48f7d35a0e5ef23c2d0a428a3f6b67b4e55623"));

  TPM_SESSION Session = {};
  for (UINT8 Byte = 0; Byte < 32; Byte++) {
    Session.NonceCaller[Byte] = Byte;
    Session.NonceTpm[Byte] = static_cast<UINT8>(32 + Byte);
    Session.SessionKey[Byte] = static_cast<UINT8>(0x40 + Byte);
  }
  // The authValue with two zero bytes after it: the TPM drops them, and so must the HMAC.
  UINT8 Key[18] = {};
  for (UINT8 Byte = 0; Byte < 16; Byte++) {
    Key[Byte] = static_cast<UINT8>(0xA0 + Byte);
  }
  struct CASE {
    const UINT8 *Hash;
    const UINT8 *Key;
    UINTN KeyLength;
    BOOLEAN Response;
    UINT8 Attributes;
    const char *Mac;
  };
  // HMAC(sessionKey || authValue, hash || the newer nonce || the older || attributes).
  const CASE Cases[] = {
      {CommandHash, Key, 16, FALSE, 0,
       "42720e71dbda196da4fe82cda8f1ff63112e8d6eaf1d2cc4510b047e82c9be27"},
      {CommandHash, Key, sizeof Key, FALSE, 0,
       "42720e71dbda196da4fe82cda8f1ff63112e8d6eaf1d2cc4510b047e82c9be27"},
      {ResponseHash, Key, 16, TRUE, 0,
       "a42c325505a9d796863a2999cbdd9c26ae2fa70d88c096b2c95a7df6b14258fd"},
      {CommandHash, nullptr, 0, FALSE, 0,
       "02177710fb05251c70a2bc9831e472b93bc70ada2f6631e552a49d84e37102ea"},
      {CommandHash, Key, 16, FALSE, TPMA_SESSION_ENCRYPT,
       "8ce8e0c8f1d52fcae348c61a00c9d811bf7be3a96de7c4aeaf38800596d9aea1"},
  };
  for (const CASE &Case : Cases) {
    UINT8 Mac[32];
    TpmSessionHmac(Session, Case.Key, Case.KeyLength, Case.Hash, Case.Response, Case.Attributes,
                   Mac);
    EXPECT_EQ(Bytes(Mac, 32), FromHex(Case.Mac)) << Case.Mac;
  }

  // The session key from a salt, and the parameter masks of a command (the caller's nonce
  // first) and a response (the TPM's first), over one block and over several.
  UINT8 Salt[32];
  for (UINT8 Byte = 0; Byte < 32; Byte++) {
    Salt[Byte] = static_cast<UINT8>(0x80 + Byte);
  }
  UINT8 SessionKey[32];
  TpmKdfa(Salt, sizeof Salt, "ATH", Session.NonceTpm, 32, Session.NonceCaller, 32, 256, SessionKey);
  EXPECT_EQ(Bytes(SessionKey, 32),
            FromHex("dbb9e703ac5112ec519901c7b9944f2d2c4c2d12ede1ca5c3d1b1dd00c602ff6"));
  UINT8 Value[48];
  std::memcpy(Value, Session.SessionKey, 32);
  std::memcpy(Value + 32, Key, 16);
  struct MASK_CASE {
    const UINT8 *Newer;
    const UINT8 *Older;
    size_t Length;
    const char *Mask;
  };
  const MASK_CASE Masks[] = {
      {Session.NonceCaller, Session.NonceTpm, 13, "048846536bed9c45820fdaf9fa"},
      {Session.NonceTpm, Session.NonceCaller, 70,
       "30719ba0cefe946eacdee2cf3a3b12f384a1e8cdad1728af368e20dbd1b560eaca2c381c54f1dd0ddc3f4667"
       "38d343a14f212b54054e3abcd8a94ea3b4840e988a55d115b097"},
  };
  for (const MASK_CASE &Case : Masks) {
    std::vector<UINT8> Data(Case.Length, 0);
    TpmXorParameter(Value, sizeof Value, Case.Newer, Case.Older, Data.data(), Data.size());
    EXPECT_EQ(Data, FromHex(Case.Mask)) << Case.Length;
    TpmXorParameter(Value, sizeof Value, Case.Newer, Case.Older, Data.data(), Data.size());
    EXPECT_EQ(Data, std::vector<UINT8>(Case.Length, 0)) << "the same mask decrypts";
  }
}

TEST(TpmCodes, BaseCodeDropsTheHandleSessionOrParameterNumber) {
  EXPECT_EQ(TpmBaseCode(0x98E), TPM_RC_AUTH_FAIL);  // session 1
  EXPECT_EQ(TpmBaseCode(0x18B), TPM_RC_HANDLE);     // handle 1
  EXPECT_EQ(TpmBaseCode(0x9A2), TPM_RC_BAD_AUTH);
  EXPECT_EQ(TpmBaseCode(TPM_RC_LOCKOUT), TPM_RC_LOCKOUT);
  EXPECT_EQ(TpmBaseCode(TPM_RC_NV_UNINITIALIZED), TPM_RC_NV_UNINITIALIZED);
}

// --- the TCG2 transport over a firmware of either habit ------------------------------------
struct FAKE_TCG2 {
  EFI_TCG2_PROTOCOL Protocol;
  UINT16 MaxResponseSize;
  EFI_STATUS ErrorStatus;  // what SubmitCommand returns when the TPM's code is not zero
  std::vector<std::vector<UINT8>> Responses;  // answered in turn
  std::vector<UINT32> OutputSizes;            // the sizes the transport offered
  size_t Next;
};

FAKE_TCG2 *Fake;

EFI_STATUS EFIAPI FakeGetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *Cap) {
  if (Cap->Size < sizeof *Cap) {
    return EFI_BUFFER_TOO_SMALL;
  }
  Cap->TPMPresentFlag = 1;
  Cap->MaxCommandSize = Fake->MaxResponseSize;
  Cap->MaxResponseSize = Fake->MaxResponseSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSubmit(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32 OutputSize,
                             UINT8 *Output) {
  Fake->OutputSizes.push_back(OutputSize);
  const std::vector<UINT8> &Response = Fake->Responses[Fake->Next++];
  std::memcpy(Output, Response.data(), Response.size());
  const bool Failed = Response[6] | Response[7] | Response[8] | Response[9];
  return Failed ? Fake->ErrorStatus : EFI_SUCCESS;
}

std::vector<UINT8> ResponseWithCode(UINT32 Code) {
  return {0x80,
          0x01,
          0,
          0,
          0,
          10,
          static_cast<UINT8>(Code >> 24),
          static_cast<UINT8>(Code >> 16),
          static_cast<UINT8>(Code >> 8),
          static_cast<UINT8>(Code)};
}

TEST(Tcg2Transport, ReadsTheCodeFromTheResponseAndRepeatsOnRetry) {
  struct CASE {
    const char *Firmware;
    EFI_STATUS ErrorStatus;
    UINT16 MaxResponseSize;
  };
  // EDK2 returns success whatever the TPM said; U-Boot an error whenever its code is not zero.
  // EDK2 on a CRB interface reports 3968 bytes and refuses a larger output size.
  const CASE Cases[] = {{"EDK2 TIS", EFI_SUCCESS, 4096},
                        {"EDK2 CRB", EFI_SUCCESS, 3968},
                        {"U-Boot", EFI_DEVICE_ERROR, 4096},
                        {"small", EFI_SUCCESS, 256}};
  for (const CASE &Case : Cases) {
    FAKE_TCG2 Tcg2 = {{FakeGetCapability, nullptr, nullptr, FakeSubmit, nullptr, nullptr, nullptr},
                      Case.MaxResponseSize,
                      Case.ErrorStatus,
                      {},
                      {},
                      0};
    Fake = &Tcg2;
    Tcg2.Responses = {ResponseWithCode(TPM_RC_RETRY), ResponseWithCode(TPM_RC_RETRY),
                      ResponseWithCode(0x98E), ResponseWithCode(TPM_RC_SUCCESS)};
    TCG2_TRANSPORT Channel;
    TPM_TRANSPORT Transport;
    ASSERT_TRUE(OpenTcg2Transport(&Tcg2.Protocol, &Channel, &Transport)) << Case.Firmware;
    EXPECT_EQ(TpmNvReadWithPassword(Transport, TPM_VERIFIER_OWNER_INDEX, 8, nullptr, 0), 0x98EU)
        << Case.Firmware << ": two RETRY answers repeat the command; the third one counts";
    EXPECT_EQ(TpmShutdownClear(Transport), TPM_RC_SUCCESS) << Case.Firmware;
    const UINT32 Offered =
        Case.MaxResponseSize < TPM_BUFFER_SIZE ? Case.MaxResponseSize : TPM_BUFFER_SIZE;
    for (UINT32 Size : Tcg2.OutputSizes) {
      EXPECT_EQ(Size, Offered) << Case.Firmware;
    }
  }
}

// --- against a host swtpm -----------------------------------------------------------------
// swtpm on a Unix socket of its own, started for each test on a fresh state and ended by its
// process id. Every exchange is recorded, as an attacker on the bus would; the salt key is
// made once per TPM power-on and pinned at its first creation, as the login does.
class SwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire.clear();
    Pin.clear();
    if (system("command -v swtpm >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "swtpm is not installed (tools/install-deps installs it)";
    }
    char Template[] = "/tmp/tpm-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Folder = Template;
    Start();
  }

  void TearDown() override {
    Stop();
    if (!Folder.empty()) {
      (void)system(("rm -rf " + Folder).c_str());
    }
  }

  void Start() {
    KeyLoaded = false;
    const std::string State = "dir=" + Folder;
    const std::string Server = "type=unixio,path=" + Folder + "/server";
    const std::string Control = "type=unixio,path=" + Folder + "/control";
    std::vector<std::string> Arguments = {"swtpm",
                                          "socket",
                                          "--tpm2",
                                          "--tpmstate",
                                          State,
                                          "--server",
                                          Server,
                                          "--ctrl",
                                          Control,
                                          "--flags",
                                          "not-need-init,startup-clear"};
    std::vector<char *> Argv;
    for (std::string &Argument : Arguments) {
      Argv.push_back(Argument.data());
    }
    Argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&Pid, "swtpm", nullptr, nullptr, Argv.data(), environ), 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, (Folder + "/server").c_str(), sizeof Address.sun_path - 1);
    for (int Attempt = 0; Attempt < 500; Attempt++) {
      Socket = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0) {
        Transport = {Exchange, &Socket};
        return;
      }
      close(Socket);
      Socket = -1;
      usleep(10000);
    }
    FAIL() << "swtpm did not open its socket";
  }

  // The end of a power-on: with Orderly, TPM2_Shutdown(CLEAR) first.
  void Stop(bool Orderly = true) {
    if (Socket >= 0) {
      if (Orderly) {
        (void)TpmShutdownClear(Transport);
      }
      close(Socket);
      Socket = -1;
    }
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
      Pid = 0;
    }
  }

  static BOOLEAN Exchange(void *Context, const UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                          UINT32 Capacity, UINT32 *ResponseSize) {
    const BOOLEAN Answered = Send(Context, Command, CommandSize, Response, Capacity, ResponseSize);
    Wire.push_back(
        {std::vector<UINT8>(Command, Command + CommandSize),
         Answered ? std::vector<UINT8>(Response, Response + *ResponseSize) : std::vector<UINT8>()});
    return Answered;
  }

  static BOOLEAN Send(void *Context, const UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                      UINT32 Capacity, UINT32 *ResponseSize) {
    const int Socket = *static_cast<int *>(Context);
    if (write(Socket, Command, CommandSize) != static_cast<ssize_t>(CommandSize)) {
      return FALSE;
    }
    UINT32 Have = 0;
    UINT32 Want = 10;
    while (Have < Want) {
      const ssize_t Got = read(Socket, Response + Have, Want - Have);
      if (Got <= 0) {
        return FALSE;
      }
      Have += static_cast<UINT32>(Got);
      if (Have >= 6 && Want == 10) {
        Want = (UINT32{Response[2]} << 24) | (UINT32{Response[3]} << 16) |
               (UINT32{Response[4]} << 8) | Response[5];
        if (Want < 10 || Want > Capacity) {
          return FALSE;
        }
      }
    }
    *ResponseSize = Have;
    return TRUE;
  }

  static void Nonce(const TPM_TRANSPORT &Transport, UINT8 *Bytes) {
    ASSERT_EQ(TpmGetRandom(Transport, Bytes, 32), TPM_RC_SUCCESS);
  }

  static const TPM_SALT_KEY *SaltKey(const TPM_TRANSPORT &Transport) {
    if (!KeyLoaded) {
      if (TpmCreateSaltKey(Transport, Pin.empty() ? nullptr : Pin.data(), &Key) != TPM_RC_SUCCESS) {
        return nullptr;
      }
      if (Pin.empty()) {
        Pin.assign(Key.Name, Key.Name + TPM_NAME_SIZE);
      }
      KeyLoaded = true;
    }
    return &Key;
  }

  struct EXCHANGE {
    std::vector<UINT8> Command;
    std::vector<UINT8> Response;
  };
  static inline std::vector<EXCHANGE> Wire;
  static inline std::vector<UINT8> Pin;
  static inline bool KeyLoaded = false;
  static inline TPM_SALT_KEY Key;

  // TPM_PT_LOCKOUT_COUNTER, read with GetCapability(TPM_CAP_TPM_PROPERTIES).
  UINT32 LockoutCounter() {
    const UINT8 Command[] = {0x80, 0x01, 0, 0, 0, 22, 0,    0, 0x01, 0x7A, 0,
                             0,    0,    6, 0, 0, 2,  0x0E, 0, 0,    0,    1};
    UINT8 Response[64];
    UINT32 Size = 0;
    EXPECT_TRUE(Exchange(&Socket, Command, sizeof Command, Response, sizeof Response, &Size));
    EXPECT_EQ(Size, 27U);
    return (UINT32{Response[23]} << 24) | (UINT32{Response[24]} << 16) |
           (UINT32{Response[25]} << 8) | Response[26];
  }

  // TPM2_Clear under the (empty) authorization of Hierarchy.
  TPM_RC Clear(UINT32 Hierarchy) {
    const UINT8 Command[] = {0x80,
                             0x02,
                             0,
                             0,
                             0,
                             27,
                             0,
                             0,
                             0x01,
                             0x26,
                             static_cast<UINT8>(Hierarchy >> 24),
                             static_cast<UINT8>(Hierarchy >> 16),
                             static_cast<UINT8>(Hierarchy >> 8),
                             static_cast<UINT8>(Hierarchy),
                             0,
                             0,
                             0,
                             9,
                             0x40,
                             0,
                             0,
                             9,
                             0,
                             0,
                             0,
                             0,
                             0};
    UINT8 Response[64];
    UINT32 Size = 0;
    EXPECT_TRUE(Exchange(&Socket, Command, sizeof Command, Response, sizeof Response, &Size));
    return (UINT32{Response[6]} << 24) | (UINT32{Response[7]} << 16) | (UINT32{Response[8]} << 8) |
           Response[9];
  }

  std::string Folder;
  pid_t Pid = 0;
  int Socket = -1;
  TPM_TRANSPORT Transport = {};
};

const UINT8 RIGHT[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
const UINT8 WRONG[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x02};
const UINT8 CHANGED[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                           0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

TPM_TRY_RESULT Try(TPM_VERIFIER *Verifier, const UINT8 *Digest) {
  TPM_RC Code = 0;
  return TpmTryVerifier(Verifier, Digest, 16, &Code);
}

// The disk form: the owner's index, defined by the login itself.
TEST_F(SwtpmTest, OwnerIndexEnrolsGrantsCountsFailuresLocksOutAndChanges) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  EXPECT_EQ(Verifier.Index, TPM_VERIFIER_OWNER_INDEX);
  // The Name the TPM reports is the one computed from the public area.
  UINT8 Name[TPM_NAME_SIZE];
  TpmNvName(Verifier.Public, Name);
  EXPECT_EQ(Bytes(Name, sizeof Name), Bytes(Verifier.Name, sizeof Verifier.Name));

  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  EXPECT_NE(Verifier.Public.Attributes & TPMA_NV_WRITTEN, 0U);
  // Keyed from empty once: nobody keys it again without the password.
  EXPECT_EQ(TpmBaseCode(TpmKeyVerifier(&Verifier, nullptr, 0, WRONG, 16)), TPM_RC_AUTH_FAIL);
  EXPECT_EQ(LockoutCounter(), 1U);

  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
  EXPECT_EQ(LockoutCounter(), 2U);
  // swtpm's default: three failures lock it out, and then even the right password is refused.
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
  EXPECT_EQ(LockoutCounter(), 3U);
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryLockedOut);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryLockedOut);
  EXPECT_EQ(LockoutCounter(), 3U);
}

TEST_F(SwtpmTest, ChangeNeedsTheOldPasswordAndSurvivesARestart) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  EXPECT_EQ(TpmBaseCode(TpmKeyVerifier(&Verifier, WRONG, 16, CHANGED, 16)), TPM_RC_AUTH_FAIL);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, RIGHT, 16, CHANGED, 16), TPM_RC_SUCCESS);
  Stop();
  Start();
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Try(&Verifier, CHANGED), TpmTryGranted);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryDenied);
}

// A cut after the new authValue is set and before the index is written: the index is still
// told for keyed (at the cost of the one failure the empty probe makes), and the right
// password finishes the enrolment.
TEST_F(SwtpmTest, KeyedButUnwrittenIndexIsEnrolled) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  TPM_SESSION Session;
  UINT8 Fresh[32];
  Nonce(Transport, Fresh);
  ASSERT_NE(SaltKey(Transport), nullptr);
  ASSERT_EQ(TpmStartSaltedSession(Transport, *SaltKey(Transport), TPM_SE_POLICY, Fresh, &Session),
            TPM_RC_SUCCESS);
  ASSERT_EQ(TpmPolicyCommandCode(Transport, Session.Handle, TPM_CC_NV_CHANGE_AUTH), 0U);
  ASSERT_EQ(TpmPolicyAuthValue(Transport, Session.Handle), 0U);
  ASSERT_EQ(TpmNvChangeAuthEncrypted(Transport, &Session, Verifier.Index, Verifier.Name, nullptr, 0,
                                     RIGHT, 16),
            TPM_RC_SUCCESS);
  Stop();
  Start();
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(LockoutCounter(), 1U);
  EXPECT_EQ(Verifier.Public.Attributes & TPMA_NV_WRITTEN, 0U);
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_NE(Verifier.Public.Attributes & TPMA_NV_WRITTEN, 0U);
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
}

// The flash form: the platform's index (the host TPM's platform authorization is empty, as
// the firmware's is during DXE) is the verifier, and neither the owner nor a TPM2_Clear
// removes it.
TEST_F(SwtpmTest, PlatformIndexOutlivesTheOwnerAndAClear) {
  ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS);
  ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS)
      << "defined once only";
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  EXPECT_EQ(Verifier.Index, TPM_VERIFIER_PLATFORM_INDEX);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);

  EXPECT_NE(TpmNvUndefineSpace(Transport, TPM_RH_OWNER, TPM_VERIFIER_PLATFORM_INDEX), 0U);
  EXPECT_EQ(Clear(0x4000000A), TPM_RC_SUCCESS) << "the lockout's clear";
  EXPECT_EQ(Clear(TPM_RH_PLATFORM), TPM_RC_SUCCESS) << "the platform's clear";
  Stop();
  Start();
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Verifier.Index, TPM_VERIFIER_PLATFORM_INDEX);
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
  // The salt key pinned before the clears is the one made after them.
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_EQ(Bytes(Key.Name, TPM_NAME_SIZE), Pin);
}

// An owner whose authorization is set (not the empty one) refuses the login's definition: the
// TPM does not serve, and the login keeps its verifier in the store.
TEST_F(SwtpmTest, OwnerAuthorizationThatRefusesLeavesNoVerifier) {
  const UINT8 ChangeOwnerAuth[] = {0x80, 0x02, 0,    0, 0, 33, 0, 0,    0x01, 0x29, 0x40,
                                   0,    0,    0x01, 0, 0, 0,  9, 0x40, 0,    0,    9,
                                   0,    0,    0,    0, 0, 0,  4, 'a',  'b',  'c',  'd'};
  UINT8 Response[64];
  UINT32 Size = 0;
  ASSERT_TRUE(
      Exchange(&Socket, ChangeOwnerAuth, sizeof ChangeOwnerAuth, Response, sizeof Response, &Size));
  ASSERT_EQ(Response[9] | Response[8] | Response[7] | Response[6], 0) << "the owner's auth is set";
  TPM_VERIFIER Verifier;
  EXPECT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierFailed);
}

// The platform's copy of the digest settings: written once, then locked; read and written
// only under the platform's authorization, so that nobody after DXE forms digests with it.
TEST_F(SwtpmTest, SettingsCopyIsWrittenOnceAndReadOnlyByThePlatform) {
  ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS);
  UINT8 Read[TPM_SETTINGS_SIZE];
  EXPECT_EQ(TpmReadSettings(Transport, Nonce, SaltKey, Read), TPM_RC_NV_UNINITIALIZED)
      << "none yet";
  UINT8 First[TPM_SETTINGS_SIZE];
  UINT8 Second[TPM_SETTINGS_SIZE];
  std::memset(First, 0x31, sizeof First);
  std::memset(Second, 0x32, sizeof Second);
  ASSERT_EQ(TpmKeepSettings(Transport, Nonce, SaltKey, First), TPM_RC_SUCCESS);
  ASSERT_EQ(TpmKeepSettings(Transport, Nonce, SaltKey, Second), TPM_RC_SUCCESS) << "kept as it was";
  EXPECT_NE(TpmNvWriteWithEmptyPassword(Transport, TPM_RH_PLATFORM, TPM_SETTINGS_PLATFORM_INDEX,
                                        Second, sizeof Second),
            0U)
      << "the copy is locked against writes";
  EXPECT_NE(TpmNvReadWithPassword(Transport, TPM_SETTINGS_PLATFORM_INDEX, TPM_SETTINGS_SIZE,
                                  nullptr, 0, Read),
            0U)
      << "the index's own (empty) authorization reads nothing";
  EXPECT_NE(TpmNvUndefineSpace(Transport, TPM_RH_OWNER, TPM_SETTINGS_PLATFORM_INDEX), 0U);
  Stop();
  Start();
  ASSERT_EQ(TpmReadSettings(Transport, Nonce, SaltKey, Read), TPM_RC_SUCCESS);
  EXPECT_EQ(Bytes(Read, sizeof Read), Bytes(First, sizeof First));
}

// Copies of earlier versions, readable by anyone: the platform's is defined anew with its
// contents; the owner's is deleted, while an owner's index of other attributes at that handle
// is left alone.
TEST_F(SwtpmTest, OldSettingsCopiesAreReplaced) {
  UINT8 Old[TPM_SETTINGS_SIZE];
  std::memset(Old, 0x47, sizeof Old);
  TPM_NV_PUBLIC Public = {};
  Public.Index = TPM_SETTINGS_PLATFORM_INDEX;
  Public.NameAlg = 0x000B;
  Public.Attributes = TPM_SETTINGS_OLD_ATTRIBUTES | TPMA_NV_PLATFORMCREATE;
  Public.DataSize = TPM_SETTINGS_SIZE;
  ASSERT_EQ(TpmNvDefineSpace(Transport, TPM_RH_PLATFORM, Public), TPM_RC_SUCCESS);
  ASSERT_EQ(TpmNvWriteWithEmptyPassword(Transport, Public.Index, Public.Index, Old, sizeof Old),
            TPM_RC_SUCCESS);
  ASSERT_EQ(TpmNvWriteLockWithEmptyPassword(Transport, Public.Index, Public.Index), TPM_RC_SUCCESS);
  ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS);
  TPM_NV_PUBLIC Found;
  UINT8 Name[TPM_NAME_SIZE];
  ASSERT_EQ(TpmNvReadPublic(Transport, Public.Index, &Found, Name), TPM_RC_SUCCESS);
  EXPECT_EQ(Found.Attributes & ~(TPMA_NV_WRITTEN | TPMA_NV_WRITELOCKED),
            UINT32{TPM_SETTINGS_ATTRIBUTES});
  UINT8 Read[TPM_SETTINGS_SIZE];
  ASSERT_EQ(TpmReadSettings(Transport, Nonce, SaltKey, Read), TPM_RC_SUCCESS);
  EXPECT_EQ(Bytes(Read, sizeof Read), Bytes(Old, sizeof Old));

  struct CASE {
    UINT32 Attributes;
    bool Deleted;
  };
  for (const CASE &Case : {CASE{TPM_SETTINGS_OLD_ATTRIBUTES, true},
                           CASE{TPM_SETTINGS_OLD_ATTRIBUTES & ~TPMA_NV_NO_DA, false}}) {
    Public.Index = TPM_SETTINGS_OWNER_INDEX;
    Public.Attributes = Case.Attributes;
    ASSERT_EQ(TpmNvDefineSpace(Transport, TPM_RH_OWNER, Public), TPM_RC_SUCCESS);
    (void)TpmDropOwnerSettings(Transport);
    EXPECT_EQ(TpmBaseCode(TpmNvReadPublic(Transport, Public.Index, &Found, Name)) == TPM_RC_HANDLE,
              Case.Deleted)
        << std::hex << Case.Attributes;
    (void)TpmNvUndefineSpace(Transport, TPM_RH_OWNER, Public.Index);
  }
  EXPECT_EQ(TpmDropOwnerSettings(Transport), TPM_RC_SUCCESS) << "none is none";
}

TEST(TpmBinding, JudgedAgainstTheStoresOwn) {
  const UINT8 Kept[TPM_VERIFIER_DATA_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
  const UINT8 Other[TPM_VERIFIER_DATA_SIZE] = {1, 2, 3, 4, 5, 6, 7, 9};
  const UINT8 Fixed[TPM_VERIFIER_DATA_SIZE] = {'P', 'W', 'L', 'O', 'C', 'K', 0, 1};
  struct CASE {
    const UINT8 *Kept;
    const UINT8 *Read;
    TPM_BINDING_VERDICT Verdict;
  };
  const CASE Cases[] = {{Kept, Kept, TpmBindingMatches},
                        {Kept, Other, TpmBindingForeign},
                        {Kept, Fixed, TpmBindingForeign},
                        {nullptr, Other, TpmBindingAdopted}};
  for (const CASE &Case : Cases) {
    EXPECT_EQ(TpmJudgeBinding(Case.Kept, Case.Read), Case.Verdict);
  }
  EXPECT_TRUE(TpmBindingIsFixed(Fixed));
  EXPECT_FALSE(TpmBindingIsFixed(Other));
}

// Root deletes the owner's index and defines it again, same handle, attributes and policy,
// under a password of its own: its password is granted, but the index's binding is not the
// enrolled one's, whether root wrote the index or left that to the login.
TEST_F(SwtpmTest, RedefinedIndexHasAnotherBinding) {
  const UINT8 Enrolled[TPM_VERIFIER_DATA_SIZE] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};
  const UINT8 Roots[TPM_VERIFIER_DATA_SIZE] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  const UINT8 Fresh[TPM_VERIFIER_DATA_SIZE] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  std::memcpy(Verifier.Binding, Enrolled, sizeof Enrolled);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  std::memset(Verifier.Binding, 0, sizeof Verifier.Binding);
  ASSERT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_EQ(TpmJudgeBinding(Enrolled, Verifier.Binding), TpmBindingMatches);
  for (const bool RootWrites : {true, false}) {
    ASSERT_EQ(TpmNvUndefineSpace(Transport, TPM_RH_OWNER, TPM_VERIFIER_OWNER_INDEX), 0U);
    TPM_VERIFIER Redefined;
    ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Redefined), TpmVerifierUnkeyed);
    std::memcpy(Redefined.Binding, Roots, sizeof Roots);
    if (RootWrites) {
      ASSERT_EQ(TpmKeyVerifier(&Redefined, nullptr, 0, WRONG, 16), TPM_RC_SUCCESS);
    } else {
      // Keyed only: the first grant then writes it, with the login's fresh binding.
      TPM_SESSION Session;
      UINT8 Fresh[32];
      Nonce(Transport, Fresh);
      ASSERT_NE(SaltKey(Transport), nullptr);
      ASSERT_EQ(
          TpmStartSaltedSession(Transport, *SaltKey(Transport), TPM_SE_POLICY, Fresh, &Session),
          0U);
      ASSERT_EQ(TpmPolicyCommandCode(Transport, Session.Handle, TPM_CC_NV_CHANGE_AUTH), 0U);
      ASSERT_EQ(TpmPolicyAuthValue(Transport, Session.Handle), 0U);
      ASSERT_EQ(TpmNvChangeAuthEncrypted(Transport, &Session, Redefined.Index, Redefined.Name,
                                         nullptr, 0, WRONG, 16),
                TPM_RC_SUCCESS);
    }
    Stop();
    Start();
    ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
    std::memcpy(Verifier.Binding, Fresh, sizeof Fresh);  // what the login would write
    EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryDenied);
    ASSERT_EQ(Try(&Verifier, WRONG), TpmTryGranted) << "root's own password";
    EXPECT_EQ(TpmJudgeBinding(Enrolled, Verifier.Binding), TpmBindingForeign)
        << (RootWrites ? "written by root" : "written by the login");
    // The counter back to zero for the next round (the lockout authorization is empty).
    const UINT8 LockReset[] = {0x80, 0x02, 0, 0, 0,    27, 0, 0, 0x01, 0x39, 0x40, 0, 0, 0x0A,
                               0,    0,    0, 9, 0x40, 0,  0, 9, 0,    0,    0,    0, 0};
    UINT8 Response[64];
    UINT32 Size = 0;
    ASSERT_TRUE(Exchange(&Socket, LockReset, sizeof LockReset, Response, sizeof Response, &Size));
  }
}

// An index written before bindings holds the fixed bytes; after a grant it is bound anew.
TEST_F(SwtpmTest, FixedBindingIsRewritten) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  const UINT8 Fixed[TPM_VERIFIER_DATA_SIZE] = {'P', 'W', 'L', 'O', 'C', 'K', 0, 1};
  const UINT8 Fresh[TPM_VERIFIER_DATA_SIZE] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  std::memcpy(Verifier.Binding, Fixed, sizeof Fixed);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  ASSERT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  ASSERT_TRUE(TpmBindingIsFixed(Verifier.Binding));
  EXPECT_NE(TpmBindVerifier(&Verifier, WRONG, 16, Fresh), TPM_RC_SUCCESS) << "behind the password";
  EXPECT_TRUE(TpmBindingIsFixed(Verifier.Binding));
  ASSERT_EQ(TpmBindVerifier(&Verifier, RIGHT, 16, Fresh), TPM_RC_SUCCESS);
  std::memset(Verifier.Binding, 0, sizeof Verifier.Binding);
  ASSERT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_EQ(Bytes(Verifier.Binding, 8), Bytes(Fresh, 8));
}

// Root's lockout: one try before the lockout, no recovery, a lockout authorization of its
// own, the clear disabled. The platform's clear (the lock's, in DXE, on the owner's request)
// undoes all of it, and the platform's index still grants the enrolled password.
TEST_F(SwtpmTest, PlatformClearEndsRootsLockout) {
  ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS);
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  const UINT8 Lockout[] = {0x40, 0, 0, 0x0A};
  const UINT8 EmptyAuth[] = {0, 0, 0, 9, 0x40, 0, 0, 9, 0, 0, 0, 0, 0};
  auto Command = [&](UINT32 Code, std::vector<UINT8> Parameters) {
    std::vector<UINT8> Bytes = {
        0x80, 0x02, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(Code >> 8), static_cast<UINT8>(Code)};
    Bytes.insert(Bytes.end(), Lockout, Lockout + 4);
    Bytes.insert(Bytes.end(), EmptyAuth, EmptyAuth + sizeof EmptyAuth);
    Bytes.insert(Bytes.end(), Parameters.begin(), Parameters.end());
    Bytes[5] = static_cast<UINT8>(Bytes.size());
    UINT8 Response[64];
    UINT32 Size = 0;
    EXPECT_TRUE(Exchange(&Socket, Bytes.data(), static_cast<UINT32>(Bytes.size()), Response,
                         sizeof Response, &Size));
    return (UINT32{Response[8]} << 8) | Response[9];
  };
  ASSERT_EQ(Command(0x127, {1}), 0U) << "ClearControl: disabled";
  ASSERT_EQ(Command(0x13A, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0U)
      << "DictionaryAttackParameters";
  ASSERT_EQ(Command(0x129, {0, 4, 'r', 'o', 'o', 't'}), 0U) << "HierarchyChangeAuth";
  EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryLockedOut);
  Stop();
  Start();
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryLockedOut) << "for good";
  ASSERT_EQ(TpmClearAsPlatform(Transport), TPM_RC_SUCCESS);
  // The clear flushed the salt key with every transient object (the lock clears in DXE before
  // it makes one); the key made again is the pinned one.
  KeyLoaded = false;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  EXPECT_EQ(Verifier.Index, TPM_VERIFIER_PLATFORM_INDEX);
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted);
  EXPECT_EQ(LockoutCounter(), 0U);
}

bool Holds(const std::vector<UINT8> &Bytes, const UINT8 *Part, size_t Length) {
  return std::search(Bytes.begin(), Bytes.end(), Part, Part + Length) != Bytes.end();
}

UINT32 Read32(const std::vector<UINT8> &Bytes, size_t At) {
  return (UINT32{Bytes[At]} << 24) | (UINT32{Bytes[At + 1]} << 16) | (UINT32{Bytes[At + 2]} << 8) |
         Bytes[At + 3];
}

// What an attacker who records the bus gets from an enrolment, a change, tries, and the
// settings' copy kept and read back: no digest, old or new, in any command or response; no
// settings and no index data in the clear; and no session but a salted one, so that no
// recorded HMAC checks a guess of the digest without the salt.
TEST_F(SwtpmTest, RecordedBusHoldsNoDigestNoSettingsAndNoUnsaltedSession) {
  for (const BOOLEAN Platform : {FALSE, TRUE}) {
    Stop();
    (void)system(("rm -rf " + Folder + "/*").c_str());
    Pin.clear();
    Start();
    if (Platform) {
      ASSERT_EQ(TpmDefinePlatformVerifier(Transport, Nonce, SaltKey), TPM_RC_SUCCESS);
    }
    Wire.clear();
    TPM_VERIFIER Verifier;
    ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
    const UINT8 Binding[TPM_VERIFIER_DATA_SIZE] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
    std::memcpy(Verifier.Binding, Binding, sizeof Binding);
    ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
    UINT8 Settings[TPM_SETTINGS_SIZE];
    for (size_t Byte = 0; Byte < sizeof Settings; Byte++) {
      Settings[Byte] = static_cast<UINT8>(0xC0 + Byte);
    }
    // Only the platform keeps a copy of the settings.
    if (Platform) {
      ASSERT_EQ(TpmKeepSettings(Transport, Nonce, SaltKey, Settings), TPM_RC_SUCCESS);
    }
    EXPECT_EQ(Try(&Verifier, WRONG), TpmTryDenied);
    ASSERT_EQ(TpmKeyVerifier(&Verifier, RIGHT, 16, CHANGED, 16), TPM_RC_SUCCESS);
    EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryDenied);
    std::memset(Verifier.Binding, 0, sizeof Verifier.Binding);
    EXPECT_EQ(Try(&Verifier, CHANGED), TpmTryGranted);
    EXPECT_EQ(Bytes(Verifier.Binding, sizeof Binding), Bytes(Binding, sizeof Binding))
        << "the binding read back is right though it crossed the bus encrypted";
    if (Platform) {
      UINT8 Read[TPM_SETTINGS_SIZE] = {};
      ASSERT_EQ(TpmReadSettings(Transport, Nonce, SaltKey, Read), TPM_RC_SUCCESS);
      EXPECT_EQ(Bytes(Read, sizeof Read), Bytes(Settings, sizeof Settings))
          << "the settings read back are right though they crossed the bus encrypted";
    }

    size_t Sessions = 0;
    for (const EXCHANGE &Exchanged : Wire) {
      for (const std::vector<UINT8> *Bytes : {&Exchanged.Command, &Exchanged.Response}) {
        EXPECT_FALSE(Holds(*Bytes, RIGHT, sizeof RIGHT)) << Platform;
        EXPECT_FALSE(Holds(*Bytes, CHANGED, 8)) << Platform;
        EXPECT_FALSE(Holds(*Bytes, Settings, 8)) << Platform;
        EXPECT_FALSE(Holds(*Bytes, Binding, sizeof Binding)) << Platform;
      }
      ASSERT_GE(Exchanged.Command.size(), 10U);
      if (Read32(Exchanged.Command, 6) != TPM_CC_START_AUTH_SESSION) {
        continue;
      }
      Sessions++;
      // tpmKey, bind, nonceCaller (a TPM2B), then encryptedSalt: the ephemeral point, two
      // TPM2B's of 32 bytes.
      ASSERT_GE(Exchanged.Command.size(), 54U);
      EXPECT_NE(Read32(Exchanged.Command, 10), TPM_RH_NULL) << "a session without a salt key";
      const size_t SaltSize = (size_t{Exchanged.Command[52]} << 8) | Exchanged.Command[53];
      EXPECT_EQ(SaltSize, 68U) << "a session without a salt";
      EXPECT_LE(Exchanged.Command.size(), 256U) << "U-Boot sends no longer command";
    }
    EXPECT_GE(Sessions, Platform ? 8U : 6U)
        << "two keyings, the index's write, three tries, the settings' write and read";
  }
}

// The generic forms for an index that only the platform hierarchy reads and writes (its
// empty authorization, as during DXE): data written and read back encrypted, under a salt.
TEST_F(SwtpmTest, PlatformAuthorizedIndexIsWrittenAndReadEncrypted) {
  TPM_NV_PUBLIC Public = {};
  Public.Index = 0x01400180;
  Public.NameAlg = TPM_ALG_SHA256;
  Public.Attributes = TPMA_NV_PPREAD | TPMA_NV_PPWRITE | TPMA_NV_PLATFORMCREATE | TPMA_NV_NO_DA;
  Public.DataSize = 24;
  ASSERT_EQ(TpmNvDefineSpace(Transport, TPM_RH_PLATFORM, Public), TPM_RC_SUCCESS);
  TPM_NV_PUBLIC Found;
  UINT8 Name[TPM_NAME_SIZE];
  ASSERT_EQ(TpmNvReadPublic(Transport, Public.Index, &Found, Name), TPM_RC_SUCCESS);
  UINT8 Data[24];
  for (size_t Byte = 0; Byte < sizeof Data; Byte++) {
    Data[Byte] = static_cast<UINT8>(0x70 + Byte);
  }
  Wire.clear();
  const TPM_AUTHORIZATION Platform = TpmAuthorizeByHierarchy(TPM_RH_PLATFORM, nullptr, 0);
  UINT8 Fresh[32];
  TPM_SESSION Session;
  Nonce(Transport, Fresh);
  ASSERT_EQ(TpmStartSaltedSession(Transport, *SaltKey(Transport), TPM_SE_HMAC, Fresh, &Session),
            TPM_RC_SUCCESS);
  ASSERT_EQ(
      TpmNvWriteEncrypted(Transport, &Session, Platform, Public.Index, Name, Data, sizeof Data),
      TPM_RC_SUCCESS);
  ASSERT_EQ(TpmNvReadPublic(Transport, Public.Index, &Found, Name), TPM_RC_SUCCESS);  // WRITTEN
  Nonce(Transport, Fresh);
  ASSERT_EQ(TpmStartSaltedSession(Transport, *SaltKey(Transport), TPM_SE_HMAC, Fresh, &Session),
            TPM_RC_SUCCESS);
  UINT8 Read[24] = {};
  ASSERT_EQ(
      TpmNvReadEncrypted(Transport, &Session, Platform, Public.Index, Name, sizeof Read, Read),
      TPM_RC_SUCCESS);
  EXPECT_EQ(Bytes(Read, sizeof Read), Bytes(Data, sizeof Data));
  for (const EXCHANGE &Exchanged : Wire) {
    EXPECT_FALSE(Holds(Exchanged.Command, Data, 8));
    EXPECT_FALSE(Holds(Exchanged.Response, Data, 8));
  }
  // The index itself may not authorize: only the platform reads it.
  Nonce(Transport, Fresh);
  ASSERT_EQ(TpmStartSaltedSession(Transport, *SaltKey(Transport), TPM_SE_HMAC, Fresh, &Session),
            TPM_RC_SUCCESS);
  EXPECT_NE(
      TpmNvReadEncrypted(Transport, &Session, TpmAuthorizeByIndex(Public.Index, Name, nullptr, 0),
                         Public.Index, Name, sizeof Read, Read),
      TPM_RC_SUCCESS);
}

// A salt key whose Name is not the pinned one (another TPM, or a device answering in its
// place) salts nothing: the try fails closed, and the TPM counts nothing.
TEST_F(SwtpmTest, SaltKeyOtherThanThePinnedOneIsRefused) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  ASSERT_EQ(Pin.size(), size_t{TPM_NAME_SIZE});
  // The Name is SHA-256 of the public area the TPM returned, computed here.
  TPM_SALT_KEY Again;
  ASSERT_EQ(TpmCreateSaltKey(Transport, Pin.data(), &Again), TPM_RC_SUCCESS);
  EXPECT_EQ(Bytes(Again.Name, TPM_NAME_SIZE), Pin);
  EXPECT_EQ(TpmFlushContext(Transport, Again.Handle), TPM_RC_SUCCESS);

  Pin[TPM_NAME_SIZE - 1] ^= 1;
  Stop();
  Start();
  Wire.clear();
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierKeyed);
  TPM_RC Code = 0;
  EXPECT_EQ(TpmTryVerifier(&Verifier, RIGHT, 16, &Code), TpmTryFailed);
  EXPECT_EQ(Code, TPM_RC_NO_RESPONSE);
  EXPECT_EQ(TpmTryVerifier(&Verifier, WRONG, 16, &Code), TpmTryFailed);
  EXPECT_EQ(LockoutCounter(), 0U);
  EXPECT_EQ(TpmKeyVerifier(&Verifier, RIGHT, 16, CHANGED, 16), TPM_RC_NO_RESPONSE);
  for (const EXCHANGE &Exchanged : Wire) {
    EXPECT_NE(Read32(Exchanged.Command, 6), TPM_CC_START_AUTH_SESSION)
        << "no session after the refusal";
  }
}

// A salt made ahead (while the password is typed) serves the next session alone, and is wiped
// once used; without one the session computes its own.
TEST_F(SwtpmTest, SaltMadeAheadServesOneSession) {
  TPM_VERIFIER Verifier;
  ASSERT_EQ(TpmOpenVerifier(Transport, Nonce, SaltKey, &Verifier), TpmVerifierUnkeyed);
  ASSERT_EQ(TpmKeyVerifier(&Verifier, nullptr, 0, RIGHT, 16), TPM_RC_SUCCESS);
  TPM_SALT_PREPARED Prepared = {};
  Verifier.Prepared = &Prepared;
  for (const UINT8 *Digest : {RIGHT, WRONG}) {
    TpmPrepareSession(Verifier);
    ASSERT_TRUE(Prepared.Ready);
    Wire.clear();
    EXPECT_EQ(Try(&Verifier, Digest), Digest == RIGHT ? TpmTryGranted : TpmTryDenied);
    EXPECT_FALSE(Prepared.Ready);
    EXPECT_EQ(Bytes(reinterpret_cast<const UINT8 *>(&Prepared), sizeof Prepared),
              std::vector<UINT8>(sizeof Prepared, 0))
        << "wiped once used";
    for (const EXCHANGE &Exchanged : Wire) {
      EXPECT_NE(Read32(Exchanged.Command, 6), TPM_CC_GET_RANDOM) << "the try made its own salt";
    }
  }
  EXPECT_EQ(Try(&Verifier, RIGHT), TpmTryGranted) << "no salt ready: the session makes one";
}

}  // namespace

// The dependency expression shipped beside the image, in PasswordProviderDxe.inf: a platform
// build dispatches the driver only when it is true, so it must be true exactly for the sets
// of services with which start-up succeeds.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/driver_fixture.h"

namespace {

// A file that cannot be opened gives an empty vector, because the iterator then equals the end
// iterator at once.
std::vector<UINT8> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(File), {});
}

// Takes the GUID's bytes in memory order, the same order in which Evaluate copies a PUSH operand
// back into an EFI_GUID.
std::vector<UINT8> GuidBytes(const EFI_GUID &Guid) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  return std::vector<UINT8>(Bytes, Bytes + sizeof Guid);
}

// Evaluates a DXE dependency expression over the installed protocols, with the opcodes a
// DXE driver's expression may hold. Malformed expressions fail the test.
bool Evaluate(const std::vector<UINT8> &Expression, const std::vector<EFI_GUID> &Installed) {
  // Operands come before their operator, so one stack of truth values is enough: PUSH A, PUSH B,
  // AND leaves the single value A && B.
  std::vector<bool> Stack;
  size_t Position = 0;
  while (Position < Expression.size()) {
    const UINT8 Opcode = Expression[Position++];
    switch (Opcode) {
      case 0x02: {  // PUSH
        // EXPECT records the failure but lets the function go on, so the check is repeated below
        // to return before the copy reads past the end.
        EXPECT_LE(Position + 16, Expression.size()) << "PUSH without a whole GUID";
        if (Position + 16 > Expression.size()) {
          return false;
        }
        EFI_GUID Guid;
        // The operand can start at any byte offset, 1 for the first PUSH, so it is copied rather
        // than read through an EFI_GUID pointer.
        memcpy(&Guid, &Expression[Position], 16);
        Position += 16;
        bool Found = false;
        for (const EFI_GUID &Candidate : Installed) {
          Found = Found || sim::SameGuid(Candidate, Guid);
        }
        Stack.push_back(Found);
        break;
      }
      case 0x03:    // AND
      case 0x04: {  // OR
        EXPECT_GE(Stack.size(), 2u) << "AND/OR needs two operands";
        if (Stack.size() < 2) {
          return false;
        }
        // The right operand is on top; it is popped and the result overwrites the left one, so two
        // values become one.
        const bool Right = Stack.back();
        Stack.pop_back();
        Stack.back() = Opcode == 0x03 ? (Stack.back() && Right) : (Stack.back() || Right);
        break;
      }
      case 0x05:  // NOT
        EXPECT_FALSE(Stack.empty());
        if (Stack.empty()) {
          return false;
        }
        Stack.back() = !Stack.back();
        break;
      case 0x06:  // TRUE
      case 0x07:  // FALSE
        Stack.push_back(Opcode == 0x06);
        break;
      case 0x08:  // END
        // Position has already moved past the opcode, so it equals the size only when END is the
        // last byte.
        EXPECT_EQ(Position, Expression.size()) << "bytes after END";
        EXPECT_EQ(Stack.size(), 1u) << "END must leave one value";
        return Stack.size() == 1 && Stack.back();
      default:
        ADD_FAILURE() << "opcode " << int(Opcode) << " is not for a DXE driver's expression";
        return false;
    }
  }
  ADD_FAILURE() << "no END";
  return false;
}

// The order is shared with Interfaces in the start-up test, and the index is also the bit number
// in its mask: bit 0 is the digest, bit 4 the layout store.
const EFI_GUID *const ServiceGuids[] = {&PASSWORD_DIGEST_PROTOCOL_GUID,
                                        &PASSWORD_PROMPT_PROTOCOL_GUID, &KEY_ALERT_PROTOCOL_GUID,
                                        &KEYBOARD_LAYOUT_PROTOCOL_GUID,
                                        &LAYOUT_STORE_PROTOCOL_GUID};

// Compares the whole file byte for byte: PUSH digest, PUSH prompt, AND, PUSH layout, AND, END.
// That is three pushes of 17 bytes, two ANDs and one END, 54 bytes in all, so an equivalent
// expression in another order fails too.
TEST(Depex, PushesTheThreeNeededServicesJoinedByAnd) {
  std::vector<UINT8> Expected;
  for (const EFI_GUID *Guid : {&PASSWORD_DIGEST_PROTOCOL_GUID, &PASSWORD_PROMPT_PROTOCOL_GUID,
                               &KEYBOARD_LAYOUT_PROTOCOL_GUID}) {
    Expected.push_back(0x02);
    const std::vector<UINT8> Bytes = GuidBytes(*Guid);
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    // The first push has no second operand to join yet; each later one is followed by its AND.
    if (Guid != &PASSWORD_DIGEST_PROTOCOL_GUID) {
      Expected.push_back(0x03);
    }
  }
  Expected.push_back(0x08);
  EXPECT_EQ(ReadFile(PASSWORD_PROVIDER_DEPEX), Expected);
}

TEST(Depex, InfShipsTheImageAndTheExpressionAsADxeDriver) {
  std::ifstream Inf(PASSWORD_PROVIDER_INF);
  std::stringstream Text;
  Text << Inf.rdbuf();
  const std::string Content = Text.str();
  // Matched as plain substrings, so the padding before each equals sign counts as well.
  for (const char *Line : {"MODULE_TYPE                    = DXE_DRIVER",
                           "BASE_NAME                      = PasswordProviderDxe",
                           "PE32|PasswordProviderDxe.efi|*",
                           "DXE_DEPEX|PasswordProviderDxe.depex|*"}) {
    EXPECT_NE(Content.find(Line), std::string::npos) << Line;
  }
}

using DepexStartUpTest = DriverTest;

// Every set of the five services: the expression holds exactly when start-up succeeds.
TEST_P(DepexStartUpTest, IsTrueExactlyWhenStartUpSucceeds) {
  const std::vector<UINT8> Expression = ReadFile(PASSWORD_PROVIDER_DEPEX);
  // Stops here on a missing file, which would otherwise fail again as "no END" in each of the 32
  // rounds.
  ASSERT_FALSE(Expression.empty());
  void *const Interfaces[] = {&Fw.Digest.Protocol, &Fw.Prompt.Protocol, &Fw.Alert.Protocol,
                              &Fw.Layout.Protocol, &Fw.Store.Protocol};
  // Each value is one set of services. Mask 11 is 1 + 2 + 8: digest, prompt and keyboard layout,
  // the smallest set for which the expression tested above is true; 15, 27 and 31 add the optional
  // ones.
  for (unsigned Present = 0; Present < 32; Present++) {
    std::vector<EFI_GUID> Installed;
    for (unsigned Index = 0; Index < 5; Index++) {
      if ((Present >> Index & 1) != 0) {
        Fw.Publish(*ServiceGuids[Index], Interfaces[Index]);
        Installed.push_back(*ServiceGuids[Index]);
      } else {
        // The firmware object lives through all rounds, so a service published for an earlier mask
        // has to be taken out again.
        Fw.Remove(*ServiceGuids[Index]);
      }
    }
    Driver->Reload();
    const EFI_STATUS Status = Start();
    EXPECT_EQ(Evaluate(Expression, Installed), Status == EFI_SUCCESS)
        << "services present: mask " << Present << ", start-up status " << std::hex << Status;
  }
}

INSTANTIATE_ON_BOTH_BUILDS(DepexStartUpTest);

}  // namespace

// Helpers shared by the tests of start-up, the record, the key wait, password entry, the
// digest and the keyboard layout: table rows run afresh, ReadPassword calls, the forms a
// password takes on its way to the digest, and what must hold after every key wait.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/driver_fixture.h"

namespace sim {
inline void PrintTo(const PromptUpdate &Update, std::ostream *Out) {
  *Out << "Update(" << Update.Kind << "," << Update.Reserved1 << "," << Update.Reserved2 << ","
       << Update.Value << ")";
}
}  // namespace sim

namespace support {

// One key wait is a relative timer of 333 ms, in the timer's 100 ns units.
constexpr UINT64 TICK = 3330000;

// A layout store that holds the special layout's identifier, 0x0412.
inline void SpecialLayoutStore(sim::SimFirmware &Fw) {
  Fw.StoreBytes[LAYOUT_STORE_OFFSET_HIGH] = 0x04;
  Fw.StoreBytes[LAYOUT_STORE_OFFSET_LOW] = 0x12;
}

// The digest area of a call that computed no digest.
constexpr std::array<UINT8, 16> NO_DIGEST{};

inline sim::PromptUpdate Count(UINT32 Value) {
  return {PROMPT_SHOW_COUNT, 0, 0, Value};
}
inline sim::PromptUpdate ModeShown(UINT32 Value) {
  return {PROMPT_SHOW_MODE, 0, 0, Value};
}

// Joins pieces of a key script.
inline std::vector<sim::ScriptedKey> Keys(
    std::initializer_list<std::vector<sim::ScriptedKey>> Pieces) {
  std::vector<sim::ScriptedKey> All;
  for (const auto &Piece : Pieces) {
    All.insert(All.end(), Piece.begin(), Piece.end());
  }
  return All;
}

// The 64 characters that password entry accepts under the normal layout.
inline std::u16string AcceptedCharacters() {
  std::u16string All = u" 0123456789;";
  for (CHAR16 C = u'A'; C <= u'Z'; C++) All += C;
  for (CHAR16 C = u'a'; C <= u'z'; C++) All += C;
  return All;
}

// The fixed 64-byte form that the digest is computed over: the low byte of each entry.
inline std::array<UINT8, 64> NarrowForm(const std::u16string &Password) {
  std::array<UINT8, 64> Form{};
  for (size_t Index = 0; Index < Password.size() && Index < Form.size(); Index++) {
    Form[Index] = static_cast<UINT8>(Password[Index]);
  }
  return Form;
}

inline std::array<UINT8, 64> Through(const std::array<UINT8, 256> &Table,
                                     std::array<UINT8, 64> Form) {
  for (UINT8 &Byte : Form) Byte = Table[Byte];
  return Form;
}

inline std::array<UINT8, 16> DigestOf(const std::array<UINT8, 64> &Form) {
  const std::array<UINT8, 32> Hash = sim::SimFirmware::ReferenceDigest(Form.data());
  std::array<UINT8, 16> First{};
  std::memcpy(First.data(), Hash.data(), First.size());
  return First;
}

// A table that the stand-in layout service uses and that changes every byte, so that its
// output can be told from its input.
inline std::array<UINT8, 256> ScrambledTable() {
  std::array<UINT8, 256> Table{};
  for (UINTN Index = 0; Index < 256; Index++) Table[Index] = static_cast<UINT8>(Index * 7 + 3);
  return Table;
}

// A ReadPassword call with the outputs a consumer sees. The three ignored arguments carry
// junk on purpose.
struct ReadOutcome {
  UINT32 Result;
  UINT32 Mode;
  std::array<UINT8, 16> Digest;
};

inline UINT32 CallReadPassword(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 *Mode, UINT8 *Digest,
                               UINT32 DigestSize) {
  return Record->ReadPassword(Record, 0xA2A2A2A2, 0xA3A3A3A3, 0xA4A4A4A4, Mode, Digest, DigestSize);
}

inline ReadOutcome Read(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 Mode = 1) {
  ReadOutcome Outcome{};
  Outcome.Mode = Mode;
  Outcome.Digest.fill(0xCC);
  Outcome.Result = CallReadPassword(Record, &Outcome.Mode, Outcome.Digest.data(),
                                    static_cast<UINT32>(Outcome.Digest.size()));
  return Outcome;
}

// What holds after every ReadPassword, whatever happened in it: each key wait made exactly
// one polled timer event and closed it, and left the cursor hidden.
inline void ExpectWaitsTidy(const sim::SimFirmware &Fw) {
  EXPECT_EQ(Fw.OpenEvents(), 0u);
  EXPECT_LE(Fw.MaxOpenEvents, 1u);
  EXPECT_FALSE(Fw.BadEventUse);
  for (const sim::SimEvent &Event : Fw.Events) {
    EXPECT_EQ(Event.Type, EVT_TIMER);
    EXPECT_EQ(Event.NotifyTpl, 0u);
    EXPECT_FALSE(Event.NotifyFunction);
  }
  if (!Fw.CursorCalls.empty()) {
    EXPECT_EQ(Fw.CursorCalls.back(), FALSE);
  }
}

}  // namespace support

// Table rows run one after another in one test body; each starts on a new simulated firmware
// with a freshly loaded driver.
class TableTest : public DriverTest {
 protected:
  void Fresh() {
    Driver->Reload();
    Firmware.reset();
    Firmware.emplace();
  }
};

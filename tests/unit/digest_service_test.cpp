// The reference digest service as it ships: PlatformServicesDxe.efi loaded into the simulated
// firmware and its Digest called through the record it installs. The verifier is
// PBKDF2-HMAC-SHA256 of the 64-byte form under the machine's salt; the salt comes from the
// firmware's random-number protocol (or the processor when there is none), is made once with
// an iteration count measured against the firmware's timer, and both are kept in a
// non-volatile variable.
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
#include "tests/sim/memcheck.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"
#include "tests/sim/twin_runs.h"
#include "tests/unit/sha256_engines.h"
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

// A firmware timer on a clock that moves only as the services work: each look at the timer
// stands for StepPerLook of processor time spent since the last one. With it the measured
// count is exact: the batches done until the target time is due.
struct WorkClock {
  UINT64 StepPerLook = 1 * sim::MS;
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  UINT64 Now = 0;
  UINT64 Due = ~0ULL;  // no timer set: never due
  UINTN Looks = 0;
  UINTN Created = 0;
  UINTN Closed = 0;
  std::vector<UINT64> Timers;  // TriggerTime of every SetTimer
};
WorkClock *ActiveClock = nullptr;
int ClockEvent;  // the one event's handle

EFI_STATUS EFIAPI ClockCreateEvent(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY, void *,
                                   EFI_EVENT *Event) {
  if (EFI_ERROR(ActiveClock->CreateStatus)) {
    return ActiveClock->CreateStatus;
  }
  EXPECT_EQ(Type, EVT_TIMER);
  ActiveClock->Created++;
  *Event = &ClockEvent;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClockSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EXPECT_EQ(Event, &ClockEvent);
  EXPECT_EQ(Type, TimerRelative);
  ActiveClock->Timers.push_back(TriggerTime);
  ActiveClock->Due = ActiveClock->Now + TriggerTime;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClockCheckEvent(EFI_EVENT Event) {
  EXPECT_EQ(Event, &ClockEvent);
  ActiveClock->Looks++;
  ActiveClock->Now += ActiveClock->StepPerLook;
  return ActiveClock->Now >= ActiveClock->Due ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI ClockCloseEvent(EFI_EVENT Event) {
  EXPECT_EQ(Event, &ClockEvent);
  ActiveClock->Closed++;
  return EFI_SUCCESS;
}

// Iterations between two looks at the timer while the services measure the count.
constexpr UINT32 BATCH = 1024;
constexpr UINT32 TARGET_MS = PASSWORD_DIGEST_TARGET_MS;
constexpr UINT32 FLOOR = PASSWORD_DIGEST_MIN_ITERATIONS;
constexpr UINT32 CEILING = PASSWORD_DIGEST_MAX_ITERATIONS;
constexpr UINT32 LEGACY = PASSWORD_DIGEST_LEGACY_ITERATIONS;
constexpr UINT32 STORE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

Bytes RecordBytes(UINT32 Version, UINT32 Iterations, UINT32 TargetMs, const Bytes &Salt) {
  MACHINE_DIGEST_RECORD Record{Version, Iterations, TargetMs, {}};
  std::copy(Salt.begin(), Salt.end(), Record.Salt);
  const auto *Raw = reinterpret_cast<const UINT8 *>(&Record);
  return Bytes(Raw, Raw + sizeof Record);
}

Bytes Form(const std::string &Password) {
  Bytes Out(Password.begin(), Password.end());
  Out.resize(PASSWORD_FORM_LENGTH, 0);
  return Out;
}

// What the services derive; the default count is the floor, which is what the simulated
// firmware's own timer gives (it is due at the second look, long before the floor is done).
Bytes Expected(const Bytes &FormBytes, const Bytes &Salt, UINT32 Iterations = FLOOR) {
  Bytes Out(DIGEST_AREA_SIZE);
  Pbkdf2HmacSha256(FormBytes.data(), FormBytes.size(), Salt.data(), Salt.size(), Iterations,
                   Out.data(), Out.size());
  return Out;
}

// Calls a Digest of the image by the UEFI convention with XMM0 to XMM5, the vector registers
// that convention does not preserve, loaded from Registers (96 bytes), and copies them back
// into Registers the moment it returns, before any host code can change them. (XMM6 to XMM15
// hold the caller's values again by then.)
extern "C" EFI_STATUS CallDigestKeepingVectors(PASSWORD_DIGEST Digest,
                                               PASSWORD_DIGEST_PROTOCOL *This, const UINT8 *Data,
                                               UINTN DataLength, UINT8 *Output, UINT8 *Registers);
asm(R"(
        .text
        .globl CallDigestKeepingVectors
        .type CallDigestKeepingVectors, @function
CallDigestKeepingVectors:
        push %rbx
        mov %r9, %rbx
        mov %rdi, %rax
        mov %rcx, %r10
        mov %rsi, %rcx
        mov %r8, %r9
        mov %r10, %r8
        movups 0(%rbx), %xmm0
        movups 16(%rbx), %xmm1
        movups 32(%rbx), %xmm2
        movups 48(%rbx), %xmm3
        movups 64(%rbx), %xmm4
        movups 80(%rbx), %xmm5
        sub $32, %rsp
        call *%rax
        add $32, %rsp
        movups %xmm0, 0(%rbx)
        movups %xmm1, 16(%rbx)
        movups %xmm2, 32(%rbx)
        movups %xmm3, 48(%rbx)
        movups %xmm4, 64(%rbx)
        movups %xmm5, 80(%rbx)
        pop %rbx
        ret
        .size CallDigestKeepingVectors, .-CallDigestKeepingVectors
        .section .note.GNU-stack,"",@progbits
        .text
)");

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
  void TearDown() override {
    ActiveRng = nullptr;
    ActiveClock = nullptr;
  }

  // From now on the services' timer runs on Clock.
  void UseClock(WorkClock *Clock) {
    ActiveClock = Clock;
    EFI_BOOT_SERVICES *Services = Fw.SystemTable()->BootServices;
    Services->CreateEvent = ClockCreateEvent;
    Services->SetTimer = ClockSetTimer;
    Services->CheckEvent = ClockCheckEvent;
    Services->CloseEvent = ClockCloseEvent;
  }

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

  // The stored settings, in the current form.
  MACHINE_DIGEST_RECORD StoredRecord() const {
    MACHINE_DIGEST_RECORD Record{};
    const sim::Variable *Stored = StoredSalt();
    EXPECT_NE(Stored, nullptr);
    if (Stored != nullptr) {
      EXPECT_EQ(Stored->Attributes, STORE_ATTRIBUTES);
      EXPECT_EQ(Stored->Data.size(), sizeof Record);
      std::copy_n(Stored->Data.begin(), std::min(Stored->Data.size(), sizeof Record),
                  reinterpret_cast<UINT8 *>(&Record));
    }
    return Record;
  }

  Bytes StoredSaltBytes() const {
    const MACHINE_DIGEST_RECORD Record = StoredRecord();
    return Bytes(Record.Salt, Record.Salt + MACHINE_SALT_SIZE);
  }

  // Writes of the settings, deletions left out.
  size_t SaltWrites() const {
    return static_cast<size_t>(std::count_if(
        Fw.SetVariableCalls.begin(), Fw.SetVariableCalls.end(),
        [](const sim::Variable &V) { return V.Name == PlatformDigestSaltVar && !V.Data.empty(); }));
  }

  void PutSalt(const Bytes &Data, UINT32 Attributes = STORE_ATTRIBUTES) {
    Fw.Variables.push_back(
        {PlatformDigestSaltVar, PLATFORM_SETTINGS_VENDOR_GUID, Attributes, Data});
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
  ASSERT_NE(StoredSalt(), nullptr);
  EXPECT_EQ(StoredSalt()->Data, RecordBytes(MACHINE_DIGEST_RECORD_VERSION, FLOOR, TARGET_MS, Salt));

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

// Settings already in the store are used as they are, in either form: a record with its own
// count (whatever today's build would measure), or a salt of the first form (16 bytes), which
// keeps the fixed count it was made with, so that verifiers enrolled before still match.
// Nothing is measured or written.
TEST_F(DigestServiceTest, SettingsAlreadyInTheStoreAreUsedAsTheyAre) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  WorkClock Clock;
  UseClock(&Clock);
  const Bytes Salt = Counting(0xC0, MACHINE_SALT_SIZE);
  const struct {
    Bytes Stored;
    UINT32 Iterations;
    const char *What;
  } Cases[] = {
      {Salt, LEGACY, "a salt of the first form"},
      {RecordBytes(MACHINE_DIGEST_RECORD_VERSION, 123457, TARGET_MS, Salt), 123457, "a record"},
      {RecordBytes(MACHINE_DIGEST_RECORD_VERSION, 7, 0, Salt), 7, "a record below today's floor"},
      {RecordBytes(MACHINE_DIGEST_RECORD_VERSION, CEILING + 1, 900, Salt), CEILING + 1,
       "a record over today's ceiling"},
  };
  for (const auto &Case : Cases) {
    // Past the ceiling the derivation runs the same code four million times: under valgrind,
    // which judges definedness, that adds minutes and no path.
    if (Case.Iterations > CEILING && RUNNING_ON_VALGRIND) continue;
    Fw.Variables.clear();
    PutSalt(Case.Stored);
    Boot();
    EXPECT_EQ(Digest(Form("ab")), Expected(Form("ab"), Salt, Case.Iterations)) << Case.What;
    EXPECT_EQ(StoredSalt()->Data, Case.Stored) << Case.What;
  }
  EXPECT_TRUE(Rng.Lengths.empty());
  EXPECT_EQ(SaltWrites(), 0u);
  EXPECT_EQ(Clock.Created, 0u);
}

// A variable that is no settings of ours is replaced by new ones: one of another size, a
// record of an unknown version or with no count, and one an operating system could have
// written (runtime access), whose count would be the operating system's choice. It is deleted
// first, since firmware refuses to rewrite a variable with other attributes.
TEST_F(DigestServiceTest, VariableThatIsNoSettingsOfOursIsReplaced) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  const Bytes Old = Counting(0x01, MACHINE_SALT_SIZE);
  const struct {
    Bytes Stored;
    UINT32 Attributes;
    const char *What;
  } Cases[] = {
      {Counting(0x01, 8), STORE_ATTRIBUTES, "8 bytes"},
      {Counting(0x01, 32), STORE_ATTRIBUTES, "32 bytes"},
      {RecordBytes(2, 50000, TARGET_MS, Old), STORE_ATTRIBUTES, "version 2"},
      {RecordBytes(MACHINE_DIGEST_RECORD_VERSION, 0, TARGET_MS, Old), STORE_ATTRIBUTES,
       "no iterations"},
      {RecordBytes(MACHINE_DIGEST_RECORD_VERSION, 1, TARGET_MS, Old),
       STORE_ATTRIBUTES | EFI_VARIABLE_RUNTIME_ACCESS, "a record with runtime access"},
      {Old, STORE_ATTRIBUTES | EFI_VARIABLE_RUNTIME_ACCESS, "a salt with runtime access"},
  };
  for (const auto &Case : Cases) {
    Fw.Variables.clear();
    Fw.SetVariableCalls.clear();
    PutSalt(Case.Stored, Case.Attributes);
    Boot();
    const Bytes Fresh = Counting(Rng.Next, MACHINE_SALT_SIZE);
    EXPECT_EQ(Digest(Form("q")), Expected(Form("q"), Fresh)) << Case.What;
    ASSERT_EQ(Fw.SetVariableCalls.size(), 2u) << Case.What;
    EXPECT_EQ(Fw.SetVariableCalls[0].Data, Bytes{}) << Case.What << ": deleted first";
    EXPECT_EQ(Fw.SetVariableCalls[0].Attributes, 0u) << Case.What;
    EXPECT_EQ(Fw.SetVariableCalls[1].Data,
              RecordBytes(MACHINE_DIGEST_RECORD_VERSION, FLOOR, TARGET_MS, Fresh))
        << Case.What;
    EXPECT_EQ(StoredRecord().Iterations, FLOOR) << Case.What;
  }
}

// The count is measured when the salt is made: whole batches of the services' own PBKDF2
// until a relative timer of the target time is due, held between the floor and the ceiling.
// The first digest already uses it, and it is stored with the salt and the target time.
TEST_F(DigestServiceTest, FirstDigestMeasuresTheCount) {
  const struct {
    UINT64 StepPerLook;
    UINT32 Iterations;
    const char *What;
  } Cases[] = {
      {1 * sim::MS, TARGET_MS * BATCH, "one batch a millisecond: the batches of the target time"},
      {3 * sim::MS, (TARGET_MS + 2) / 3 * BATCH, "a look falls past the target: its batch counts"},
      {TARGET_MS * sim::MS / 4, FLOOR, "a slow machine: the floor"},
      {0, CEILING, "a clock that never moves: the ceiling ends the measurement"},
  };
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  for (const auto &Case : Cases) {
    // The ceiling's measurement and derivation run the same code four million times: under
    // valgrind, which judges definedness, that adds minutes and no path.
    if (Case.Iterations == CEILING && RUNNING_ON_VALGRIND) continue;
    Fw.Variables.clear();
    WorkClock Clock;
    Clock.StepPerLook = Case.StepPerLook;
    UseClock(&Clock);
    Boot();
    const Bytes Salt = Counting(Rng.Next, MACHINE_SALT_SIZE);
    const Bytes Derived = Digest(Form("measured"));
    EXPECT_EQ(StoredRecord().Iterations, Case.Iterations) << Case.What;
    EXPECT_EQ(StoredRecord().TargetMilliseconds, TARGET_MS) << Case.What;
    EXPECT_EQ(StoredRecord().Version, UINT32{MACHINE_DIGEST_RECORD_VERSION}) << Case.What;
    EXPECT_EQ(StoredSaltBytes(), Salt) << Case.What;
    EXPECT_EQ(Clock.Timers, std::vector<UINT64>{TARGET_MS * sim::MS}) << Case.What;
    EXPECT_EQ(Clock.Created, 1u);
    EXPECT_EQ(Clock.Closed, 1u) << "the timer is closed after the measurement";
    if (Case.Iterations < CEILING) {  // the ceiling's derivation takes a while on the host
      EXPECT_EQ(Derived, Expected(Form("measured"), Salt, Case.Iterations)) << Case.What;
    }
  }
}

// Without a timer to measure against the count is the floor, and no target time is recorded.
TEST_F(DigestServiceTest, WithoutATimerTheCountIsTheFloor) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  WorkClock Clock;
  Clock.CreateStatus = EFI_OUT_OF_RESOURCES;
  UseClock(&Clock);
  Boot();
  const Bytes Salt = Counting(0x40, MACHINE_SALT_SIZE);
  EXPECT_EQ(Digest(Form("t")), Expected(Form("t"), Salt));
  EXPECT_EQ(StoredSalt()->Data, RecordBytes(MACHINE_DIGEST_RECORD_VERSION, FLOOR, 0, Salt));
  EXPECT_EQ(Clock.Looks, 0u);
}

// Later boots use the stored count and measure nothing, however fast the machine has become:
// a verifier enrolled before still matches.
TEST_F(DigestServiceTest, NextBootUsesTheStoredCount) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  WorkClock First;
  First.StepPerLook = 2 * sim::MS;
  UseClock(&First);
  Boot();
  const Bytes Enrolled = Digest(Form("enrolled"));
  const UINT32 Count = TARGET_MS / 2 * BATCH;
  ASSERT_EQ(StoredRecord().Iterations, Count);
  EXPECT_EQ(Enrolled, Expected(Form("enrolled"), StoredSaltBytes(), Count));

  WorkClock Second;  // twice as fast
  UseClock(&Second);
  Boot();
  EXPECT_EQ(Digest(Form("enrolled")), Enrolled);
  EXPECT_EQ(Second.Created, 0u);
  EXPECT_EQ(SaltWrites(), 1u);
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
    ASSERT_NE(StoredSalt(), nullptr) << Row.What;
    const Bytes Stored = StoredSaltBytes();
    EXPECT_NE(Stored, Bytes(MACHINE_SALT_SIZE, 0)) << Row.What;
    EXPECT_EQ(Derived, Expected(Form("x"), Stored)) << Row.What;
    Salts.push_back(Stored);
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

// Nothing derived from the password stays on the stack the image's Digest ran on, nor in the
// vector registers it returns with, where the SHA extensions' compression keeps its states and
// words. After one boot, two digests run from that same point, each in a process of its own,
// with 64-byte forms that differ in every byte: the stacks and the registers they leave must be
// the same, byte for byte. The image takes the compression CPUID picks on this processor (the
// SHA extensions where it has them); the portable one is held to the same test on the host
// build (Pbkdf2.LeavesNothingOfThePasswordOnTheStack) and runs in the image under QEMU, whose
// processor has no SHA extensions.
TEST_F(DigestServiceTest, LeavesNothingOfThePasswordOnTheStack) {
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  Boot();
  const Bytes FormBytes = Form("Tr0ub4dor;3 correct horse battery staple 0123456789 abcdefghijk");
  Bytes Counterpart(FormBytes);
  for (UINT8 &Byte : Counterpart) Byte ^= 0x5A;
  const Bytes Salt = Counting(0x40, MACHINE_SALT_SIZE);
  std::printf("the services image ran its %s compression\n",
              support::EngineName(support::HostHasShaExtensions() ? Sha256EngineShaExtensions
                                                                  : Sha256EnginePortable));
  constexpr UINT8 FILL = 0xCD;
  sim::DriverStack Stack(64 * 1024, FILL);
  Bytes Out(DIGEST_AREA_SIZE, 0);
  Bytes Registers(96, 0);
  // Both forms are handed over from the same place: its address is on the stack too.
  Bytes Data(FormBytes.size());
  sim::TwinRecord First, Second;
  const std::string Ends = sim::RunTwins(
      [&](int Twin, sim::TwinRecord &Kept) {
        Data = Twin == 0 ? FormBytes : Counterpart;
        Stack.Run([&] {
          CallDigestKeepingVectors(Service->Digest, Service, Data.data(), Data.size(),
                                   Out.data(), Registers.data());
        });
        Bytes Verifier(DIGEST_AREA_SIZE);
        Pbkdf2HmacSha256(Data.data(), Data.size(), Salt.data(), Salt.size(), FLOOR,
                         Verifier.data(), Verifier.size());
        if (Out != Verifier) Kept.Fail("the digest is not the verifier");
        if (Stack.Used().second == 0) Kept.Fail("the digest did not run on the stack");
        Kept.Keep("the stack", Stack.Memory().first, Stack.Memory().second);
        Kept.Keep("the vector registers returned with", Registers.data(), Registers.size());
      },
      First, Second);
  ASSERT_EQ(Ends, "");
  ASSERT_EQ(First.Failure() + Second.Failure(), "");

  // What a difference may be: the form, its padded keys, the chain value of one iteration.
  auto FormsOf = [&](const Bytes &Data) {
    Bytes InnerKey(Data), OuterKey(Data), FirstChain(DIGEST_AREA_SIZE);
    for (UINT8 &Byte : InnerKey) Byte ^= 0x36;
    for (UINT8 &Byte : OuterKey) Byte ^= 0x5C;
    Pbkdf2HmacSha256(Data.data(), Data.size(), Salt.data(), Salt.size(), 1, FirstChain.data(),
                     FirstChain.size());
    return std::vector<Bytes>{Data, InnerKey, OuterKey, FirstChain};
  };
  const char *const Names[] = {"the password form", "inner padded key", "outer padded key", "U1"};
  const auto Mine = FormsOf(FormBytes), Theirs = FormsOf(Counterpart);
  std::vector<sim::FormPair> Forms;
  for (size_t Index = 0; Index < Mine.size(); Index++) {
    Forms.push_back({Names[Index], Mine[Index], Theirs[Index]});
  }
  if (!sim::ResidueJudgedHere()) GTEST_SKIP() << "memory tells nothing under valgrind";
  const std::vector<sim::Difference> Differences = sim::Compare(First, Second, Forms);
  EXPECT_TRUE(Differences.empty()) << "left behind:" << sim::Describe(Differences);
}

// The image takes the SHA extensions only where the firmware enabled SSE, and only that path
// touches a vector register: under U-Boot's control registers (CR4.OSFXSR clear) or with
// CR0.EM or CR0.TS set it derives the same verifier with general registers alone, and the
// vector registers come back as they went in; with SSE enabled, on a processor with the
// extensions, they come back wiped.
TEST_F(DigestServiceTest, CompressionFollowsTheFirmwaresSseState) {
  const struct {
    sim::CONTROL_REGISTERS Registers;
    bool SseEnabled;
  } Cases[] = {
      {sim::SSE_ENABLED, true},
      {sim::UBOOT_X86_64, false},
      {sim::SSE_EMULATED, false},
      {sim::TASK_SWITCHED, false},
  };
  Fw.Publish(EFI_RNG_PROTOCOL_GUID, &Rng.Protocol);
  const Bytes FormBytes = Form("general registers");
  const Bytes Pattern = Counting(0x11, 96);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Registers.Firmware);
    sim::SetControlRegisters(Case.Registers);
    Fw.Variables.clear();
    Rng.Next = 0x40;
    Boot();
    // The first digest makes the salt through the firmware, whose own code may use any
    // vector register; the second one calls no firmware.
    const Bytes First = Digest(FormBytes);
    Bytes Out(DIGEST_AREA_SIZE, 0);
    Bytes Registers = Pattern;
    ASSERT_EQ(CallDigestKeepingVectors(Service->Digest, Service, FormBytes.data(),
                                       FormBytes.size(), Out.data(), Registers.data()),
              EFI_SUCCESS);
    EXPECT_EQ(Out, Expected(FormBytes, StoredSaltBytes()));
    EXPECT_EQ(Out, First);
    const bool Extensions = Case.SseEnabled && support::HostHasShaExtensions();
    EXPECT_EQ(Registers, Extensions ? Bytes(96, 0) : Pattern)
        << (Extensions ? "the extensions' registers are wiped"
                       : "no vector register is touched");
  }
  sim::SetControlRegisters(sim::SSE_ENABLED);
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

// The shipped services image's digest, for counting its instructions: one Digest of the image
// loaded into the simulated firmware, with the machine's settings already stored for
// ITERATIONS, under the firmware's vector state STATE (0: the unit enabled, so the image takes
// the processor's SHA-256 instructions where it has them; 1: trapped, so it takes the portable
// compression). Not a test: tools/digest-report runs it, on AArch64 under qemu-user with its
// execution log kept to the image's addresses, twice with different counts, so that the
// difference is the instructions of the iterations alone. Timing a path under emulation says
// nothing of real processors; the instructions it executes do.
//
//   digest_count ITERATIONS STATE
//     Prints "image BASE SIZE", the state and the digest.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi_runtime_services.h"
#include "services/machine_salt.h"
#include "tests/sim/firmware_cpu_state.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ITERATIONS STATE\n", argv[0]);
    return 2;
  }
  const UINT32 Iterations = static_cast<UINT32>(std::strtoul(argv[1], nullptr, 10));
  const size_t State = std::strtoul(argv[2], nullptr, 10);
  if (Iterations == 0 || State >= sim::FirmwareCpuStateCount()) {
    std::fprintf(stderr, "digest_count: a count of at least 1, a state below %zu\n",
                 sim::FirmwareCpuStateCount());
    return 2;
  }
  sim::UseFirmwareCpuState(State);
  std::ifstream File(PLATFORM_SERVICES_IMAGE, std::ios::binary);
  const std::vector<UINT8> Bytes{std::istreambuf_iterator<char>(File),
                                 std::istreambuf_iterator<char>()};
  std::string Error;
  std::unique_ptr<sim::PeImage> Image = sim::LoadPeImage(Bytes, &Error);
  if (!Image) {
    std::fprintf(stderr, "digest_count: %s: %s\n", PLATFORM_SERVICES_IMAGE, Error.c_str());
    return 1;
  }
  std::printf("image 0x%llx 0x%zx\n",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Image->Base())),
              Image->Size());
  sim::SimFirmware Firmware;
  MACHINE_DIGEST_RECORD Record{MACHINE_DIGEST_RECORD_VERSION, Iterations, 0, {}};
  for (UINT8 Index = 0; Index < MACHINE_SALT_SIZE; Index++) Record.Salt[Index] = Index;
  const auto *Raw = reinterpret_cast<const UINT8 *>(&Record);
  Firmware.Variables.push_back({PlatformDigestSaltVar, PLATFORM_SETTINGS_VENDOR_GUID,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                std::vector<UINT8>(Raw, Raw + sizeof Record)});
  if (EFI_ERROR(Image->Entry()(reinterpret_cast<EFI_HANDLE>(0x2000), Firmware.SystemTable()))) {
    std::fprintf(stderr, "digest_count: the services did not start\n");
    return 1;
  }
  auto *Service =
      static_cast<PASSWORD_DIGEST_PROTOCOL *>(Firmware.Installed(PASSWORD_DIGEST_PROTOCOL_GUID));
  UINT8 Form[64] = {'S', 'e', 'c', 'r', 'e', 't'};
  UINT8 Out[32] = {};
  if (Service == nullptr || EFI_ERROR(Service->Digest(Service, Form, sizeof Form, Out))) {
    std::fprintf(stderr, "digest_count: no digest\n");
    return 1;
  }
  std::printf("state %s\ndigest ", sim::FirmwareCpuState(State).Firmware);
  for (UINT8 Byte : Out) std::printf("%02x", Byte);
  std::printf("\n");
  return 0;
}

// Digest benchmark: the reference services' PBKDF2-HMAC-SHA256 (the same sources as the
// services image, compiled by the firmware's compiler at the firmware's optimisation level,
// for the host) against OpenSSL's PKCS5_PBKDF2_HMAC on the same processor, in one run. Not a
// test: it measures and prints; tools/digest-report runs it.
//
//   digest_bench [ITERATIONS [REPEATS]]
//     Times ITERATIONS (default 300000) of both, best of REPEATS (default 5) runs each, on
//     three paths: with the SHA extensions (when the processor has them), without them
//     (OpenSSL's next best code), and scalar (OpenSSL without its vector code either). OpenSSL
//     reads its capability mask (OPENSSL_ia32cap) once, when it starts, so each of its paths is
//     timed in a process of its own. It then says what count the services would store on this
//     processor, natively, for their target time. Last, the shipped services image itself,
//     loaded into the simulated firmware with stored settings of ITERATIONS, times one digest
//     on the compression CPUID picks for it here.
//   digest_bench openssl ITERATIONS REPEATS
//     Times OpenSSL alone, with the capability mask of the environment, and prints seconds.
#include <cpuid.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi_runtime_services.h"
#include "services/machine_salt.h"
#include "services/pbkdf2.h"
#include "services/sha256.h"
#include "tests/sim/pe_image.h"
#include "tests/sim/sim_firmware.h"
#include "tests/sim/x64/control_registers.h"

namespace {

// The digest service's own shape: a 64-byte form, a 16-byte salt, 32 bytes out.
const unsigned char Form[64] = "benchmark form";
const unsigned char Salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

double Now() {
  timespec Time;
  clock_gettime(CLOCK_MONOTONIC, &Time);
  return static_cast<double>(Time.tv_sec) + static_cast<double>(Time.tv_nsec) * 1e-9;
}

template <typename Function>
double Best(unsigned Repeats, Function Run) {
  double Fastest = 1e30;
  for (unsigned Repeat = 0; Repeat < Repeats; Repeat++) {
    const double Start = Now();
    Run();
    Fastest = std::min(Fastest, Now() - Start);
  }
  return Fastest;
}

double TimeOpenSsl(unsigned Iterations, unsigned Repeats) {
  unsigned char Out[32];
  return Best(Repeats, [&] {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(Form), sizeof Form, Salt, sizeof Salt,
                      static_cast<int>(Iterations), EVP_sha256(), sizeof Out, Out);
  });
}

double TimeServices(SHA256_ENGINE Engine, unsigned Iterations, unsigned Repeats) {
  Sha256SelectEngine(Engine);
  UINT8 Out[32];
  return Best(Repeats, [&] {
    Pbkdf2HmacSha256(Form, sizeof Form, Salt, sizeof Salt, Iterations, Out, sizeof Out);
  });
}

// OpenSSL in a process of its own, with the capability mask Mask (empty: its own choice).
double TimeOpenSslWith(const char *Self, const std::string &Mask, unsigned Iterations,
                       unsigned Repeats) {
  std::string Command = Mask.empty() ? "env -u OPENSSL_ia32cap " : "env OPENSSL_ia32cap=" + Mask;
  Command += std::string(" ") + Self + " openssl " + std::to_string(Iterations) + " " +
             std::to_string(Repeats);
  FILE *Pipe = popen(Command.c_str(), "r");
  double Seconds = -1;
  if (Pipe != nullptr) {
    if (std::fscanf(Pipe, "%lf", &Seconds) != 1) {
      Seconds = -1;
    }
    pclose(Pipe);
  }
  return Seconds;
}

// One digest of the shipped image, on the simulated firmware, with the machine's settings
// already stored (so that nothing is measured first); negative when the image cannot run.
double TimeShippedImage(unsigned Iterations, unsigned Repeats) {
  std::ifstream File(PLATFORM_SERVICES_IMAGE, std::ios::binary);
  const std::vector<UINT8> Bytes{std::istreambuf_iterator<char>(File),
                                 std::istreambuf_iterator<char>()};
  std::string Error;
  std::unique_ptr<sim::PeImage> Image = sim::LoadPeImage(Bytes, &Error);
  if (!Image) {
    std::fprintf(stderr, "digest_bench: %s: %s\n", PLATFORM_SERVICES_IMAGE, Error.c_str());
    return -1;
  }
  sim::SimFirmware Firmware;
  MACHINE_DIGEST_RECORD Record{MACHINE_DIGEST_RECORD_VERSION, Iterations, 0, {}};
  std::copy(Salt, Salt + sizeof Salt, Record.Salt);
  const auto *Raw = reinterpret_cast<const UINT8 *>(&Record);
  Firmware.Variables.push_back({PlatformDigestSaltVar, PLATFORM_SETTINGS_VENDOR_GUID,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                std::vector<UINT8>(Raw, Raw + sizeof Record)});
  if (EFI_ERROR(Image->Entry()(reinterpret_cast<EFI_HANDLE>(0x2000), Firmware.SystemTable()))) {
    return -1;
  }
  auto *Service =
      static_cast<PASSWORD_DIGEST_PROTOCOL *>(Firmware.Installed(PASSWORD_DIGEST_PROTOCOL_GUID));
  if (Service == nullptr) {
    return -1;
  }
  UINT8 Out[32];
  return Best(Repeats, [&] { Service->Digest(Service, Form, sizeof Form, Out); });
}

bool HasShaExtensions() {
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  return __get_cpuid_count(7, 0, &Eax, &Ebx, &Ecx, &Edx) != 0 && ((Ebx >> 29) & 1) != 0;
}

// What the services' measurement would store: whole batches of 1024 in the target time,
// between the floor and the ceiling.
unsigned long ChosenCount(double Seconds, unsigned Iterations) {
  const double PerSecond = Iterations / Seconds;
  unsigned long Count = static_cast<unsigned long>(PerSecond * PASSWORD_DIGEST_TARGET_MS / 1000.0);
  Count = (Count / 1024 + 1) * 1024;
  return std::clamp<unsigned long>(Count, PASSWORD_DIGEST_MIN_ITERATIONS,
                                   PASSWORD_DIGEST_MAX_ITERATIONS);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "openssl") {
    std::printf("%.6f\n", TimeOpenSsl(std::atoi(argv[2]), std::atoi(argv[3])));
    return 0;
  }
  // The compression asks the control registers whether SSE may run, as on firmware that
  // enabled it; in this process the reads are answered for it.
  sim::SetControlRegisters(sim::SSE_ENABLED);
  const unsigned Iterations = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 300000;
  const unsigned Repeats = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5;
  if (Iterations == 0 || Repeats == 0) {
    std::fprintf(stderr, "usage: digest_bench [ITERATIONS [REPEATS]]\n");
    return 2;
  }
  const char *Self = "/proc/self/exe";
  char Path[4096];
  const ssize_t Length = readlink(Self, Path, sizeof Path - 1);
  if (Length > 0) {
    Path[Length] = '\0';
    Self = Path;
  }

  struct Row {
    const char *Path;
    SHA256_ENGINE Engine;
    std::string Mask;  // OpenSSL's capability mask for the same path
    double Goal;
  };
  // SHA extensions: CPUID.(EAX=7):EBX bit 29, the second word's bit 29. Vector code: AVX2
  // (EBX bit 5 of leaf 7), AVX and SSSE3 (CPUID.1:ECX bits 28 and 9, the first word's bits 60
  // and 41).
  const Row Rows[] = {
      {"with SHA extensions", Sha256EngineShaExtensions, "", 1.15},
      {"without SHA extensions", Sha256EnginePortable, ":~0x20000000", 1.3},
      {"scalar (no SHA, AVX or SSSE3)", Sha256EnginePortable, "~0x1000020000000000:~0x20000020",
       1.3},
  };
  const bool Extensions = HasShaExtensions();
  std::printf(
      "PBKDF2-HMAC-SHA256, %u iterations, 64-byte password, 16-byte salt, 32 bytes out, "
      "best of %u\n",
      Iterations, Repeats);
  std::printf("services built as the firmware is (%s -Oz); OpenSSL %s\n\n", DIGEST_BENCH_COMPILER,
              OpenSSL_version(OPENSSL_VERSION));
  std::printf("| path | services (s) | OpenSSL (s) | ratio | goal |\n|---|---|---|---|---|\n");
  double Seconds[3] = {0, 0, 0};
  for (int Index = 0; Index < 3; Index++) {
    const Row &Line = Rows[Index];
    if (Line.Engine == Sha256EngineShaExtensions && !Extensions) {
      std::printf("| %s | - | - | - | this processor has none |\n", Line.Path);
      continue;
    }
    const double Ours = TimeServices(Line.Engine, Iterations, Repeats);
    const double Theirs = TimeOpenSslWith(Self, Line.Mask, Iterations, Repeats);
    Seconds[Index] = Ours;
    if (Theirs <= 0) {
      std::printf("| %s | %.4f | failed | - | %.2f |\n", Line.Path, Ours, Line.Goal);
      continue;
    }
    std::printf("| %s | %.4f | %.4f | %.2f | %.2f%s |\n", Line.Path, Ours, Theirs, Ours / Theirs,
                Line.Goal, Ours / Theirs <= Line.Goal ? "" : " (missed)");
  }
  std::printf(
      "\nThe count the services would store natively on this processor, for %d ms "
      "(floor %d, ceiling %d):\n",
      PASSWORD_DIGEST_TARGET_MS, PASSWORD_DIGEST_MIN_ITERATIONS, PASSWORD_DIGEST_MAX_ITERATIONS);
  if (Seconds[0] > 0) {
    std::printf("  with SHA extensions: %lu\n", ChosenCount(Seconds[0], Iterations));
  }
  std::printf("  portable compression: %lu\n", ChosenCount(Seconds[1], Iterations));

  const double Shipped = TimeShippedImage(Iterations, Repeats);
  if (Shipped > 0) {
    std::printf(
        "\nThe shipped services image on the simulated firmware, one digest of %u "
        "iterations (%s compression): %.4f s\n",
        Iterations, Extensions ? "sha-extensions" : "portable", Shipped);
  }
  return 0;
}

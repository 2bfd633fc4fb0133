// The libFuzzer entry: each input is one scenario, checked on the host build of the driver
// (instrumented with the sanitizers and for coverage). PASSWORD_PROVIDER_FUZZ_IMAGE=1 checks
// the shipped image as well, which the fuzzer cannot see into.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/scenario.h"

namespace {

bool WithImage() {
  static const bool Image = [] {
    const char *Setting = std::getenv("PASSWORD_PROVIDER_FUZZ_IMAGE");
    return Setting != nullptr && Setting[0] == '1';
  }();
  return Image;
}

void PrintTotals() {
  const fuzz::Totals &Figures = fuzz::RunTotals();
  std::fprintf(stderr,
               "scenario totals: %llu scenarios, %llu ReadPassword calls, %llu keys, "
               "%llu calls failed, %llu ignored results reported as errors, %llu steps "
               "skipped\n",
               static_cast<unsigned long long>(Figures.Scenarios),
               static_cast<unsigned long long>(Figures.Reads),
               static_cast<unsigned long long>(Figures.Keys),
               static_cast<unsigned long long>(Figures.FailedCalls),
               static_cast<unsigned long long>(Figures.ErrorReports),
               static_cast<unsigned long long>(Figures.Skipped));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  std::atexit(PrintTotals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *Data, size_t Size) {
  fuzz::CheckInput(Data, Size, WithImage());
  return 0;
}

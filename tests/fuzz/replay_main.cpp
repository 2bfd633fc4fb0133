// Replays fuzz inputs without libFuzzer: every file named on the command line, and every file
// in every folder named, each checked on the host build and on the shipped image.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/scenario.h"

// Collects paths from the arguments, sorts them, then replays them one by one in this process, so
// the closing figures cover the whole run. Returns 2 when no input was found and 0 once every
// input has been checked.
int main(int argc, char **argv) {
  std::vector<std::filesystem::path> Inputs;
  for (int Index = 1; Index < argc; Index++) {
    const std::filesystem::path Named(argv[Index]);
    if (std::filesystem::is_directory(Named)) {
      for (const auto &Entry : std::filesystem::directory_iterator(Named)) {
        // Only regular files directly inside the folder are taken; subfolders are not entered.
        if (Entry.is_regular_file()) Inputs.push_back(Entry.path());
      }
    } else {
      Inputs.push_back(Named);
    }
  }
  // A directory iterator promises no order, so sorting keeps the replay order the same from run to
  // run. Duplicates stay: a file named twice is replayed twice.
  std::sort(Inputs.begin(), Inputs.end());
  if (Inputs.empty()) {
    std::fprintf(stderr, "usage: %s <input file or folder>...\n", argv[0]);
    return 2;
  }
  for (const std::filesystem::path &Input : Inputs) {
    std::ifstream File(Input, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> Data((std::istreambuf_iterator<char>(File)),
                                          std::istreambuf_iterator<char>());
    // Printed before the check, so that when a check stops the process, the last name shown is the
    // input that caused it.
    std::fprintf(stderr, "%s\n", Input.string().c_str());
    fuzz::CheckInput(Data.data(), Data.size(), true);
  }
  const fuzz::Totals &Figures = fuzz::RunTotals();
  std::printf(
      "%zu inputs replayed on both builds: %llu ReadPassword calls, %llu keys, "
      "%llu calls failed, %llu ignored results reported as errors; at most %llu "
      "bytes of stack in one step\n",
      Inputs.size(), static_cast<unsigned long long>(Figures.Reads),
      static_cast<unsigned long long>(Figures.Keys),
      static_cast<unsigned long long>(Figures.FailedCalls),
      static_cast<unsigned long long>(Figures.ErrorReports),
      static_cast<unsigned long long>(Figures.DeepestStack));
  return 0;
}

// The driver's folders depend one way: platform/ at the bottom, provider/ above it, driver/ (the
// entry point) on top. A source may include headers of its own folder and of the folders below
// it, and nothing else of the tree. A folder's per-architecture subfolders (platform/x64/,
// platform/aarch64/) belong to it. The TPM client, tpm/, sits below the login: it may use
// platform/ and services/, never login/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Bottom first.
const std::vector<std::string> DRIVER_FOLDERS = {"platform", "provider", "driver"};

int Level(const std::string &Folder) {
  for (size_t Index = 0; Index < DRIVER_FOLDERS.size(); Index++) {
    if (DRIVER_FOLDERS[Index] == Folder) return static_cast<int>(Index);
  }
  return -1;
}

// The folder of a line such as #include "provider/key_wait.h", or nothing for any other line.
std::string IncludedFolder(const std::string &Line) {
  const std::string Directive = "#include \"";
  const size_t Start = Line.find_first_not_of(" \t");
  if (Start == std::string::npos || Line.compare(Start, Directive.size(), Directive) != 0) {
    return "";
  }
  const size_t Folder = Start + Directive.size();
  const size_t Slash = Line.find('/', Folder);
  const size_t Quote = Line.find('"', Folder);
  return Slash < Quote ? Line.substr(Folder, Slash - Folder) : "";
}

std::filesystem::path SourceRoot() {
  // A different tree can be checked by naming it, e.g. an older checkout.
  if (const char *Override = std::getenv("PASSWORD_PROVIDER_SOURCE_ROOT")) return Override;
  return SOURCE_ROOT_DIR;
}

TEST(IncludeOrderTest, DriverSourcesIncludeOnlyTheirFolderAndTheFoldersBelow) {
  size_t Checked = 0;
  for (const std::string &Folder : DRIVER_FOLDERS) {
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(SourceRoot() / Folder)) {
      if (!Entry.is_regular_file()) continue;
      std::ifstream File(Entry.path());
      std::string Line;
      for (int Number = 1; std::getline(File, Line); Number++) {
        const std::string Included = IncludedFolder(Line);
        if (Included.empty()) continue;
        Checked++;
        const int Target = Level(Included);
        EXPECT_TRUE(Target >= 0 && Target <= Level(Folder))
            << std::filesystem::relative(Entry.path(), SourceRoot()).string() << ":" << Number
            << " " << Line;
      }
    }
  }
  EXPECT_GT(Checked, 0u) << "no include lines found under " << SourceRoot();
}

// The folders beside the driver's that are held to what they may include.
struct FOLDER_RULE {
  const char *Folder;
  std::vector<std::string> Allowed;
};

const FOLDER_RULE OTHER_FOLDERS[] = {
    {"tpm", {"tpm", "platform", "services"}},
};

TEST(IncludeOrderTest, TpmClientIncludesNothingOfTheLogin) {
  for (const FOLDER_RULE &Rule : OTHER_FOLDERS) {
    size_t Checked = 0;
    for (const auto &Entry :
         std::filesystem::recursive_directory_iterator(SourceRoot() / Rule.Folder)) {
      if (!Entry.is_regular_file()) continue;
      std::ifstream File(Entry.path());
      std::string Line;
      for (int Number = 1; std::getline(File, Line); Number++) {
        const std::string Included = IncludedFolder(Line);
        if (Included.empty()) continue;
        Checked++;
        EXPECT_NE(std::find(Rule.Allowed.begin(), Rule.Allowed.end(), Included), Rule.Allowed.end())
            << std::filesystem::relative(Entry.path(), SourceRoot()).string() << ":" << Number
            << " " << Line;
      }
    }
    EXPECT_GT(Checked, 0u) << "no include lines found under " << Rule.Folder;
  }
}

// The test mode (test_mode/) sits above the login and may include it; nothing that ships
// includes the test mode, so that no shipped image can reach it.
const std::vector<std::string> SHIPPED_FOLDERS = {"platform", "provider", "driver", "services",
                                                  "login",    "tpm",      "integration"};

TEST(IncludeOrderTest, NothingThatShipsIncludesTheTestMode) {
  size_t Files = 0;
  for (const std::string &Folder : SHIPPED_FOLDERS) {
    if (!std::filesystem::exists(SourceRoot() / Folder)) continue;
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(SourceRoot() / Folder)) {
      if (!Entry.is_regular_file()) continue;
      Files++;
      std::ifstream File(Entry.path());
      std::string Line;
      for (int Number = 1; std::getline(File, Line); Number++) {
        EXPECT_NE(IncludedFolder(Line), "test_mode")
            << std::filesystem::relative(Entry.path(), SourceRoot()).string() << ":" << Number
            << " " << Line;
      }
    }
  }
  EXPECT_GT(Files, 0u) << "no sources found under " << SourceRoot();
}

}  // namespace

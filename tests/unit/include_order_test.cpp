// The driver's folders depend one way: platform/ at the bottom, provider/ above it, driver/ (the
// entry point) on top. A source may include headers of its own folder and of the folders below
// it, and nothing else of the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

// Bottom first.
const std::vector<std::string> DRIVER_FOLDERS = {"platform", "provider", "driver"};

int Level(const std::string &Folder) {
  for (size_t Index = 0; Index < DRIVER_FOLDERS.size(); Index++) {
    if (DRIVER_FOLDERS[Index] == Folder) return static_cast<int>(Index);
  }
  return -1;
}

std::filesystem::path SourceRoot() {
  // A different tree can be checked by naming it, e.g. an older checkout.
  if (const char *Override = std::getenv("PASSWORD_PROVIDER_SOURCE_ROOT")) return Override;
  return SOURCE_ROOT_DIR;
}

TEST(IncludeOrderTest, DriverSourcesIncludeOnlyTheirFolderAndTheFoldersBelow) {
  const std::regex Include(R"(^\s*#\s*include\s*"([^/"]+)/[^"]+")");
  size_t Checked = 0;
  for (const std::string &Folder : DRIVER_FOLDERS) {
    for (const auto &Entry : std::filesystem::directory_iterator(SourceRoot() / Folder)) {
      std::ifstream File(Entry.path());
      std::string Line;
      for (int Number = 1; std::getline(File, Line); Number++) {
        std::smatch Match;
        if (!std::regex_search(Line, Match, Include)) continue;
        Checked++;
        const int Target = Level(Match[1]);
        EXPECT_TRUE(Target >= 0 && Target <= Level(Folder))
            << Folder << "/" << Entry.path().filename().string() << ":" << Number << " " << Line;
      }
    }
  }
  EXPECT_GT(Checked, 0u) << "no include lines found under " << SourceRoot();
}

}  // namespace

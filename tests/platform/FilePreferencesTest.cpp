/*
 * Checks a JSON preferences file by setting values through one FilePreferences object and reading
 * them back through another, or straight from disk. Log lines are collected in a vector, so the
 * tests can also check how often the store complained. Values go in and out as JSON text, which is
 * why string values carry their own quotes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/files/FilePreferences.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one run sets, the next run reads: the document is the owner's alone, and each change keeps the others.
TEST(FilePreferencesTest, AChangeIsReadByTheNextRunAndKeepsTheOtherKeys) {
  testing::TemporaryDirectory home;
  // The "support" directory does not exist yet, so the first change has to create it.
  const fs::path file = home.path() / "support" / "preferences.json";
  std::vector<std::string> logged;
  const auto log = [&](std::string_view line) { logged.emplace_back(line); };
  {
    FilePreferences preferences(file, log);
    EXPECT_EQ(preferences.value("roridud.announce.mode"), std::nullopt);
    preferences.set("roridud.announce.mode", R"("all")");
    preferences.set("roridud.announce.primaryProjects", R"({"roridud-demo":1.5})");
    preferences.set("roridud.announce.mode", R"("primaryOnly")");
    // Text that is not JSON is dropped with one log line. The count of one at the end also shows
    // that the missing file at the start was not logged.
    preferences.set("roridud.broken", "not json");
    EXPECT_EQ(preferences.value("roridud.broken"), std::nullopt);
  }
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  FilePreferences again(file, log);
  EXPECT_EQ(again.value("roridud.announce.mode"), R"("primaryOnly")");
  EXPECT_EQ(again.value("roridud.announce.primaryProjects"), R"({"roridud-demo":1.5})");
  ASSERT_EQ(logged.size(), 1U) << "only the value that is no JSON is logged";
}

// A document that cannot be trusted counts as empty, says so once, and is replaced whole by the next change.
TEST(FilePreferencesTest, AnUnreadableDocumentCountsAsEmptyAndIsReplaced) {
  testing::TemporaryDirectory home;
  fs::permissions(home.path(), fs::perms::owner_all);
  const fs::path file = home.path() / "preferences.json";
  // Three reasons to reject: an array instead of an object, a valid object that the group may
  // read, and a size one byte over the maximum. The second row shows that the mode alone is
  // enough.
  for (const auto& [text, mode] : std::vector<std::pair<std::string, fs::perms>>{
           {R"(["all"])", fs::perms::owner_read | fs::perms::owner_write},
           {R"({"roridud.announce.mode":"all"})", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
           {std::string(FilePreferences::maximumBytes + 1, ' '), fs::perms::owner_read | fs::perms::owner_write}}) {
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
    std::vector<std::string> logged;
    FilePreferences preferences(file, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(preferences.value("roridud.announce.mode"), std::nullopt) << text.substr(0, 40);
    EXPECT_EQ(logged.size(), 1U) << text.substr(0, 40);
    preferences.set("roridud.announce.mode", R"("all")");
    // An exact match proves that nothing of the rejected text survives.
    EXPECT_EQ(contents(file), R"({"roridud.announce.mode":"all"})") << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace roridud

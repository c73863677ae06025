/*
 * Takes a result name through claimEmpty and writeOnce in a fresh owner-only folder, and judges
 * the outcome from outside by file status, text and folder entries. The first test follows a
 * single claim in order: a second claim of the name, a document past the bound, the accepted write
 * and a repeated write. The second changes the disk between claim and write, once per case, and
 * expects a refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/SecureLocalFile.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace qa_written_once_file_test {

namespace fs = std::filesystem;

struct Campaign {
  testing::TemporaryDirectory root;
  fs::path folder = root.path() / "campaign";
  fs::path result = folder / "result.json";
  Campaign() {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  // A missing file reads as empty text too, so the case that removes the claim expects the same ""
  // as those that leave it empty.
  [[nodiscard]] std::string text() const {
    std::ifstream in(result, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// lstat does not follow a symbolic link, so a link at the name would fail the regular-file check.
struct stat statusOf(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// From the load to the finish a runner finds the empty owner-only claim at the name; the finish puts the whole
// document there in its place, owner-only, with nothing else left in the folder.
TEST(QAWrittenOnceFileTest, AClaimIsEmptyAndOwnerOnlyUntilTheDocumentReplacesItWhole) {
  const Campaign campaign;
  // Under 022 a file created with 0666 would come out as 0644, so the 0600 below must come from
  // the claim itself. The umask belongs to the whole process, so the old one is put back at once.
  const mode_t umask = ::umask(022);
  const auto claim = qa::WrittenOnceFile::claimEmpty(campaign.result);
  ::umask(umask);
  const struct stat claimed = statusOf(campaign.result);
  EXPECT_TRUE(S_ISREG(claimed.st_mode));
  EXPECT_EQ(claimed.st_mode & 07777, 0600U);
  EXPECT_EQ(claimed.st_size, 0);
  EXPECT_EQ(claimed.st_nlink, 1U);
  EXPECT_THROW(qa::WrittenOnceFile::claimEmpty(campaign.result), SecureLocalFileFailure) << "a name claimed twice";

  // The document is 15 bytes against a bound of 4. This refusal does not use up the claim: the
  // same object writes it under a bound of 64 next.
  EXPECT_THROW(claim->writeOnce(asBytes("{\"passed\":true}"), 4), SecureLocalFileFailure);
  EXPECT_EQ(statusOf(campaign.result).st_size, 0) << "a document past the bound leaves the claim empty";
  claim->writeOnce(asBytes("{\"passed\":true}"), 64);
  EXPECT_EQ(campaign.text(), "{\"passed\":true}");
  const struct stat written = statusOf(campaign.result);
  EXPECT_EQ(written.st_mode & 07777, 0600U);
  EXPECT_EQ(written.st_nlink, 1U);
  EXPECT_EQ(campaign.entries(), std::vector<std::string>{"result.json"});
  EXPECT_THROW(claim->writeOnce(asBytes("{}"), 64), SecureLocalFileFailure) << "written once";
}

// Whatever a runner did to the claim since the load refuses the write, and the name keeps what the runner left.
TEST(QAWrittenOnceFileTest, AClaimChangedSinceTheLoadRefusesTheWriteAndIsLeftAsItWasFound) {
  struct Case {
    const char* name;
    std::function<void(const Campaign&)> tamper;
    std::string left;  // what the name holds afterwards
  };
  const Case cases[] = {
      {"mode widened", [](const Campaign& c) { fs::permissions(c.result, fs::perms::group_read, fs::perm_options::add); },
       ""},
      {"a second link", [](const Campaign& c) { fs::create_hard_link(c.result, c.folder / "other"); }, ""},
      {"bytes written into it", [](const Campaign& c) { std::ofstream(c.result, std::ios::binary) << "runner"; },
       "runner"},
      {"another file at the name",
       [](const Campaign& c) {
         // The new file is empty, 0600 and singly linked like the claim, so only its identity can
         // give it away.
         fs::remove(c.result);
         std::ofstream(c.result, std::ios::binary).flush();
         fs::permissions(c.result, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       ""},
      {"removed", [](const Campaign& c) { fs::remove(c.result); }, ""},
  };
  for (const Case& c : cases) {
    const Campaign campaign;
    const auto claim = qa::WrittenOnceFile::claimEmpty(campaign.result);
    c.tamper(campaign);
    EXPECT_THROW(claim->writeOnce(asBytes("{\"passed\":true}"), 64), SecureLocalFileFailure) << c.name;
    EXPECT_EQ(campaign.text(), c.left) << c.name;
    // Only staged names are looked for, since the hard-link case leaves its own "other" in the
    // folder.
    for (const std::string& entry : campaign.entries()) {
      EXPECT_FALSE(entry.ends_with(".tmp")) << c.name << ": a staged copy left behind";
    }
  }
}

}  // namespace qa_written_once_file_test
}  // namespace roridud

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/ScopedEnvironment.hpp"
#include "sync/FolderSyncTransport.hpp"

namespace roridud::sync::transport_test {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

void writeFile(const fs::path& path, std::size_t size, mode_t mode) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  ::chmod(path.c_str(), mode);
}

template <class Body>
void expectCase(Body&& body, Case want) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const SyncError& error) {
    EXPECT_EQ(error.errorCase(), want) << error.description();
  }
}

SyncTransportObject object(std::string id, std::size_t size = 10, char fill = 'a') {
  return {std::move(id), Bytes(size, static_cast<std::uint8_t>(fill))};
}

struct Folder {
  testing::TemporaryDirectory root;
  fs::path sync = root.path() / "Roridud E2EE Sync";
  fs::path objects = sync / "objects-v1";
  FolderSyncTransport open(std::int64_t limit = 50'000) const { return {root.path(), limit}; }
};

TEST(FolderSyncTransport, TheFolderTreeMustBeTheUsersAlone) {
  {  // missing managed folders are made owner-only; a selected folder of 0755 is fine
    Folder folder;
    fs::permissions(folder.root.path(), fs::perms(0755));
    (void)folder.open();
    EXPECT_EQ(modeOf(folder.sync), 0700U);
    EXPECT_EQ(modeOf(folder.objects), 0700U);
  }
  const std::vector<std::pair<std::string, std::function<fs::path(Folder&)>>> refused = {
      {"relative path", [](Folder&) { return fs::path("relative/folder"); }},
      {"selected folder writable by the group",
       [](Folder& f) {
         fs::permissions(f.root.path(), fs::perms(0770));
         return f.root.path();
       }},
      {"selected folder a link",
       [](Folder& f) {
         fs::create_directory(f.root.path() / "real");
         fs::create_directory_symlink(f.root.path() / "real", f.root.path() / "link");
         return f.root.path() / "link";
       }},
      {"sync folder 0750",
       [](Folder& f) {
         fs::create_directory(f.sync);
         fs::permissions(f.sync, fs::perms(0750));
         return f.root.path();
       }},
      {"objects folder 0777",
       [](Folder& f) {
         fs::create_directories(f.objects);
         fs::permissions(f.sync, fs::perms(0700));
         fs::permissions(f.objects, fs::perms(0777));
         return f.root.path();
       }},
      {"objects folder a link",
       [](Folder& f) {
         fs::create_directory(f.sync);
         fs::permissions(f.sync, fs::perms(0700));
         fs::create_directory(f.root.path() / "elsewhere");
         fs::permissions(f.root.path() / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(f.root.path() / "elsewhere", f.objects);
         return f.root.path();
       }},
  };
  for (const auto& [name, arrange] : refused) {
    SCOPED_TRACE(name);
    Folder folder;
    const fs::path selected = arrange(folder);
    expectCase([&] { FolderSyncTransport transport(selected, 10); }, Case::transportBoundaryViolation);
  }
}

TEST(FolderSyncTransport, PushInstallsOnceAndNeverReplaces) {
  Folder folder;
  auto transport = folder.open();
  transport.push({object("env_first1"), object("env_first1")});
  EXPECT_EQ(modeOf(folder.objects / "env_first1.vlmsync"), 0600U);
  expectCase([&] { transport.push({object("env_first1", 10, 'b')}); }, Case::transportIdentityCollision);
  EXPECT_EQ(transport.pull({}, 10), std::vector{object("env_first1")});

  for (const std::string& bad : {std::string(7, 'a'), std::string(97, 'a'), std::string("env.dot.1"),
                                 std::string("env/slash"), std::string("env:colon"), std::string("env space")}) {
    expectCase([&] { transport.push({object(bad)}); }, Case::malformedEnvelope);
  }
  transport.push({object(std::string(96, 'z'), maximumEnvelopeBytes)});
  expectCase([&] { transport.push({object("env_large1", maximumEnvelopeBytes + 1)}); }, Case::malformedEnvelope);
  // Nothing is left of an installation but the objects themselves.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.objects)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"env_first1.vlmsync", std::string(96, 'z') + ".vlmsync"}));
}

// Whatever a sync tool or another person leaves in the folder is skipped and reported, never a failure of the
// listing: the usable objects beside it still come through.
TEST(FolderSyncTransport, StrayFilesAreSkippedAndReportedNotFatal) {
  const std::vector<std::tuple<std::string, std::string, Case, std::function<void(const fs::path&)>>> strays = {
      {"group-readable", "env_mode644.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) { writeFile(p, 10, 0644); }},
      {"two hard links", "env_linked2.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) {
         writeFile(p.parent_path().parent_path() / "outside", 10, 0600);
         fs::create_hard_link(p.parent_path().parent_path() / "outside", p);
       }},
      {"symbolic link", "env_symlink.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "env_valid_b.vlmsync", p); }},
      {"invalid identifier", "env.bad.name.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) { writeFile(p, 10, 0600); }},
      {"oversized", "env_oversize.vlmsync", Case::malformedEnvelope,
       [](const fs::path& p) { writeFile(p, maximumEnvelopeBytes + 1, 0600); }},
      {"directory", "env_adirect.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", "env_afifo01.vlmsync", Case::transportBoundaryViolation,
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [label, name, reason, arrange] : strays) {
    SCOPED_TRACE(label);
    Folder folder;
    auto transport = folder.open();
    transport.push({object("env_valid_a"), object("env_valid_b", 5, 'b')});
    arrange(folder.objects / name);
    writeFile(folder.objects / ".tmp-leftover", 3, 0644);  // not an object name: ignored, not a stray
    auto pulled = transport.pull({}, 10);
    std::ranges::sort(pulled, {}, &SyncTransportObject::id);
    EXPECT_EQ(pulled, (std::vector{object("env_valid_a"), object("env_valid_b", 5, 'b')}));
    EXPECT_EQ(transport.takeStrays(), (std::vector<SyncStrayObject>{{name, reason}}));
    EXPECT_TRUE(transport.takeStrays().empty());
  }
}

// The newest objects come first, and a folder that grew past what a listing takes in is no failure: its newest
// objects are listed and the transport says the bound was met.
TEST(FolderSyncTransport, PullTakesTheNewestFirstAndAFolderPastItsBoundStillLists) {
  Folder folder;
  auto transport = folder.open(3);
  const auto written = [&](const std::string& id, int secondsAgo) {
    fs::last_write_time(folder.objects / (id + ".vlmsync"),
                        fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
  };
  transport.push({object("env_ccccc3"), object("env_aaaaa1"), object("env_bbbbb2")});
  written("env_aaaaa1", 10);
  written("env_bbbbb2", 30);
  written("env_ccccc3", 20);
  EXPECT_EQ(transport.pull({}, 0), std::vector{object("env_aaaaa1")});
  EXPECT_EQ(transport.pull({}, -4), std::vector{object("env_aaaaa1")});
  EXPECT_EQ(transport.pull({"env_aaaaa1"}, 1000), (std::vector{object("env_ccccc3"), object("env_bbbbb2")}));
  EXPECT_TRUE(transport.pull({"env_aaaaa1", "env_bbbbb2", "env_ccccc3"}, 10).empty());
  EXPECT_FALSE(transport.lastListingMetEntryLimit());

  // A fourth object and a file that is none: five entries over the limit of 3.
  transport.push({object("env_ddddd4")});
  writeFile(folder.objects / "notes.txt", 1, 0600);
  EXPECT_EQ(transport.pull({}, 10), (std::vector{object("env_ddddd4"), object("env_aaaaa1"), object("env_ccccc3")}));
  EXPECT_TRUE(transport.lastListingMetEntryLimit());
  EXPECT_EQ(transport.lastListedObjectIDs(), (std::set<std::string>{"env_aaaaa1", "env_ccccc3", "env_ddddd4"}));

  Folder empty;
  EXPECT_TRUE(empty.open().pull({}, 10).empty());
}

TEST(FolderSyncTransport, AnObjectsFolderOpenedUpLaterIsRefused) {
  Folder folder;
  auto transport = folder.open();
  transport.push({object("env_aaaaa1")});
  fs::permissions(folder.objects, fs::perms(0755));
  expectCase([&] { (void)transport.pull({}, 10); }, Case::transportBoundaryViolation);
  expectCase([&] { transport.push({object("env_bbbbb2")}); }, Case::transportBoundaryViolation);
}

}  // namespace
}  // namespace roridud::sync::transport_test

#include "base/OwnerOnlyTree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// A session folder left at a wider umask: what the user owns becomes theirs alone, a link is never followed out
// of the folder, and what another user owns is left as it is and said only where others could reach it. The
// tests run as root, who may hand a file to another user.
TEST(OwnerOnlyTree, NarrowsWhatTheUserOwnsAndNamesWhatOthersMayStillReach) {
  testing::TemporaryDirectory place;
  const fs::path root = place.path() / "session-home";
  const fs::path outside = place.path() / "outside.txt";
  const uid_t other = ::geteuid() + 1;
  struct Entry {
    fs::path path;
    unsigned mode;
    bool others;  // owned by another user
    unsigned after;
  };
  const Entry entries[] = {
      {root, 0755, true, 0755},
      {root / "sessions", 0755, false, 0700},
      {root / "sessions/rollout.jsonl", 0644, false, 0600},
      {root / "sessions/state.sqlite-wal", 0664, false, 0600},
      {root / "tool", 0755, false, 0700},
      {root / "sessions/theirs.jsonl", 0644, true, 0644},  // no one else may enter the folder
      {root / "shared", 0755, true, 0755},
      {root / "shared/mine.jsonl", 0644, false, 0600},
      {root / "shared/theirs.jsonl", 0640, true, 0640},
      {outside, 0644, false, 0644},
  };
  for (const Entry& entry : entries) {
    if (entry.path.filename().string().find('.') != std::string::npos) {
      std::ofstream(entry.path) << "text";
    } else if (entry.path.filename() == "tool") {
      std::ofstream(entry.path) << "#!/bin/sh\n";
    } else {
      fs::create_directories(entry.path);
    }
  }
  fs::create_symlink(outside, root / "sessions/link.jsonl");
  for (const Entry& entry : entries) {
    fs::permissions(entry.path, fs::perms(entry.mode));
    if (entry.others) {
      ASSERT_EQ(::chown(entry.path.c_str(), other, static_cast<gid_t>(-1)), 0) << entry.path;
    }
  }

  std::vector<fs::path> stillReadable = narrowTreeToOwner(root);
  std::sort(stillReadable.begin(), stillReadable.end());
  EXPECT_EQ(stillReadable, (std::vector<fs::path>{root, root / "shared", root / "shared/theirs.jsonl"}));
  for (const Entry& entry : entries) {
    EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(entry.path).permissions()), entry.after) << entry.path;
  }
  // A folder of the user's own keeps the rest from everyone else.
  ASSERT_EQ(::chown(root.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(narrowTreeToOwner(root), std::vector<fs::path>{});
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0700));
  EXPECT_EQ(narrowTreeToOwner(place.path() / "missing"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace roridud

#include "foundation/SecureLogSink.hpp"

#include <cerrno>

#include "base/SystemCalls.hpp"
#include "foundation/Log.hpp"
#include "foundation/SecureLocalFileTestSupport.hpp"
#include "support/FifoInPlace.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

class SecureLogSinkTest : public ::testing::Test {
 protected:
  TemporaryDirectory temporary;
  const fs::path directory = temporary.path() / "state" / "logs";
  const fs::path file = directory / "Roridud.log";
  SecureLogSink sink{directory, "Roridud.log", 20};
};

TEST_F(SecureLogSinkTest, RotatesToOneOlderGenerationPastTheBound) {
  EXPECT_FALSE(sink.append(asBytes(std::string(21, 'x'))));
  EXPECT_FALSE(fs::exists(directory)) << "an oversized entry is refused before touching the disk";
  EXPECT_FALSE(sink.append({}));

  ASSERT_TRUE(sink.append(asBytes("0123456789")));
  ASSERT_TRUE(sink.append(asBytes("abcdefghij")));
  EXPECT_EQ(contentOf(file), "0123456789abcdefghij") << "exactly at the bound is not rotated";
  EXPECT_FALSE(fs::exists(directory / "Roridud.log.1"));

  ASSERT_TRUE(sink.append(asBytes("third")));
  EXPECT_EQ(contentOf(directory / "Roridud.log.1"), "0123456789abcdefghij");
  EXPECT_EQ(contentOf(file), "third");
  ASSERT_TRUE(sink.append(asBytes(std::string(16, 'f'))));
  EXPECT_EQ(contentOf(directory / "Roridud.log.1"), "third") << "the older generation is replaced";
  EXPECT_EQ(contentOf(file), std::string(16, 'f'));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(directory), 0700u);
}

TEST_F(SecureLogSinkTest, ProcessLogRotatesAtOneMebibyte) {
  SecureLogSink processLog(directory, Log::kFileName, Log::kMaximumBytes);
  SecureLocalFile::prepareOwnerOnlyDirectory(directory);
  writePlainFile(file, std::string(1'048'566, 'o'));
  ASSERT_TRUE(processLog.append(asBytes("0123456789")));
  EXPECT_EQ(fs::file_size(file), 1'048'576u);
  ASSERT_TRUE(processLog.append(asBytes("n")));
  EXPECT_EQ(fs::file_size(directory / "Roridud.log.1"), 1'048'576u);
  EXPECT_EQ(contentOf(file), "n");
}

TEST_F(SecureLogSinkTest, RepairsModesButRefusesLinksAndStrangers) {
  fs::create_directories(directory);
  ::chmod(directory.c_str(), 0755);
  writePlainFile(file, "a", 0644);
  ASSERT_TRUE(sink.append(asBytes("b")));
  EXPECT_EQ(contentOf(file), "ab");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(directory), 0700u);

  ASSERT_EQ(::link(file.c_str(), (directory / "other").c_str()), 0);
  EXPECT_FALSE(sink.append(asBytes("c")));
  fs::remove(file);
  fs::create_symlink(directory / "other", file);
  EXPECT_FALSE(sink.append(asBytes("c")));
  EXPECT_EQ(contentOf(directory / "other"), "ab");

  if (canChownToAnotherUser()) {
    fs::remove(file);
    writePlainFile(file, "");
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(sink.append(asBytes("c")));
    ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(sink.append(asBytes("c")));
    EXPECT_EQ(contentOf(file), "");
  }
}

// A FIFO as the log file would block the open with the sink's lock held, and every later line of every
// thread behind it.
TEST_F(SecureLogSinkTest, AFifoAsTheLogFileIsNotWaitedFor) {
  SecureLocalFile::prepareOwnerOnlyDirectory(directory);
  expectNoWaitOnFifo(file, [&] { EXPECT_FALSE(sink.append(asBytes("line"))); });
  fs::remove(file);
  EXPECT_TRUE(sink.append(asBytes("line")));
  EXPECT_EQ(contentOf(file), "line");
}

TEST_F(SecureLogSinkTest, ALinkInAParentOfTheLogFolderIsNotFollowed) {
  const fs::path real = temporary.path() / "real";
  fs::create_directories(real / "logs");
  ::chmod((real / "logs").c_str(), 0700);
  fs::create_directories(temporary.path());
  fs::create_directory_symlink(real, temporary.path() / "state");
  EXPECT_FALSE(sink.append(asBytes("line")));
  EXPECT_FALSE(fs::exists(real / "logs" / "Roridud.log"));
}

// A test's temporary home goes away while its process still logs: the lines are lost, never a home made again.
TEST_F(SecureLogSinkTest, TheFoldersBelowTheHomeAreMadeButNeverTheHome) {
  const fs::path home = temporary.path() / "home";
  const fs::path logs = home / ".local" / "state" / "roridud" / "logs";
  SecureLogSink homed{logs, "Roridud.log", 200, [](std::uint64_t lost) { return "lost " + std::to_string(lost) + "\n"; },
                      home};
  EXPECT_FALSE(homed.append(asBytes("no home yet\n")));
  EXPECT_FALSE(fs::exists(home));
  fs::create_directory(home);
  ASSERT_TRUE(homed.append(asBytes("home made\n")));
  EXPECT_EQ(contentOf(logs / "Roridud.log"), "lost 1\nhome made\n");
  fs::remove_all(home);
  EXPECT_FALSE(homed.append(asBytes("home gone\n")));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(SecureLogSinkTest, AFullDiskLosesOnlyTheLine) {
  static const SystemCalls full = [] {
    SystemCalls calls = realSystemCalls();
    calls.write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    return calls;
  }();
  {
    ScopedSystemCalls faults(full);
    EXPECT_FALSE(sink.append(asBytes("lost")));
  }
  EXPECT_TRUE(sink.append(asBytes("kept")));
  EXPECT_EQ(contentOf(file), "kept");
}

TEST_F(SecureLogSinkTest, AnEntryCutShortByAFullDiskLeavesNoHeadAndTheNextOneTellsTheLoss) {
  // The disk fills in the middle of an entry: its first bytes reach the file, the rest do not.
  static const SystemCalls filling = [] {
    SystemCalls calls = realSystemCalls();
    calls.write = [](int descriptor, const void* buffer, size_t count) -> ssize_t {
      if (count > 3) return realSystemCalls().write(descriptor, buffer, 3);
      errno = ENOSPC;
      return -1;
    };
    return calls;
  }();
  SecureLogSink noted{directory, "Roridud.log", 200,
                      [](std::uint64_t lost) { return "lost " + std::to_string(lost) + "\n"; }};
  ASSERT_TRUE(noted.append(asBytes("one\n")));
  {
    ScopedSystemCalls faults(filling);
    EXPECT_FALSE(noted.append(asBytes("two is long\n")));
    EXPECT_FALSE(noted.append(asBytes("three is long\n")));
  }
  EXPECT_EQ(contentOf(file), "one\n") << "no entry's head is left for the next one to be appended to";
  ASSERT_TRUE(noted.append(asBytes("four\n")));
  ASSERT_TRUE(noted.append(asBytes("five\n")));
  EXPECT_EQ(contentOf(file), "one\nlost 2\nfour\nfive\n");
}

}  // namespace
}  // namespace roridud

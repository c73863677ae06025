// The owner-only file layer under faults that the disk cannot be made to produce on demand: interrupted
// calls, short writes, failed syncs, a full disk, and a file that grows while it is read.
#include <cerrno>
#include <functional>

#include "base/SecureLocalFile.hpp"
#include "base/SystemCalls.hpp"
#include "foundation/SecureLocalFileTestSupport.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// What the faulty table does; reset for every test.
struct FaultPlan {
  bool interruptEveryOtherCall = false;  // EINTR before each open, read, write and lock succeeds
  std::size_t maximumWriteChunk = 0;     // short writes: at most this many bytes per call (0: no limit)
  std::size_t writableBytes = SIZE_MAX;  // ENOSPC once this many bytes were written
  int failingFsyncCall = 0;              // the n-th fsync (1-based) fails with EIO
  std::function<void(int)> afterRead;    // runs after each successful read
  std::function<void()> beforeFchmod;    // runs before each change of a file's mode
};

FaultPlan gPlan;
int gFsyncCalls = 0;
bool gInterruptNext = true;

bool interrupted() {
  if (!gPlan.interruptEveryOtherCall) return false;
  gInterruptNext = !gInterruptNext;
  if (gInterruptNext) return false;
  errno = EINTR;
  return true;
}

const SystemCalls kFaulty = [] {
  SystemCalls calls = realSystemCalls();
  calls.openat = [](int directory, const char* name, int flags, mode_t mode) {
    return interrupted() ? -1 : realSystemCalls().openat(directory, name, flags, mode);
  };
  calls.read = [](int descriptor, void* buffer, size_t count) -> ssize_t {
    if (interrupted()) return -1;
    const ssize_t got = realSystemCalls().read(descriptor, buffer, count);
    if (got > 0 && gPlan.afterRead) gPlan.afterRead(descriptor);
    return got;
  };
  calls.write = [](int descriptor, const void* buffer, size_t count) -> ssize_t {
    if (interrupted()) return -1;
    if (gPlan.writableBytes == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (gPlan.maximumWriteChunk != 0) count = std::min(count, gPlan.maximumWriteChunk);
    count = std::min(count, gPlan.writableBytes);
    const ssize_t wrote = realSystemCalls().write(descriptor, buffer, count);
    if (wrote > 0 && gPlan.writableBytes != SIZE_MAX) gPlan.writableBytes -= static_cast<std::size_t>(wrote);
    return wrote;
  };
  calls.fsync = [](int descriptor) {
    if (++gFsyncCalls == gPlan.failingFsyncCall) {
      errno = EIO;
      return -1;
    }
    return realSystemCalls().fsync(descriptor);
  };
  calls.fchmod = [](int descriptor, mode_t mode) {
    if (gPlan.beforeFchmod) gPlan.beforeFchmod();
    return realSystemCalls().fchmod(descriptor, mode);
  };
  calls.setLock = [](int descriptor, int command, struct flock* lock) {
    return interrupted() ? -1 : realSystemCalls().setLock(descriptor, command, lock);
  };
  return calls;
}();

class SecureLocalFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gPlan = FaultPlan{};
    gFsyncCalls = 0;
    gInterruptNext = true;
  }
  void TearDown() override { gPlan = FaultPlan{}; }

  TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  const fs::path file = root / "store" / "state.json";
};

TEST_F(SecureLocalFileFaultTest, InterruptedCallsAndShortWritesAreRetried) {
  const std::string content(5000, 'z');
  {
    ScopedSystemCalls faults(kFaulty);
    gPlan.interruptEveryOtherCall = true;
    gPlan.maximumWriteChunk = 7;
    SecureLocalFile::atomicWrite(asBytes(content), file, 10000);
    SecureLocalFile::append(asBytes("line\n"), asBytes("header\n"), root / "store" / "log", 100);
    EXPECT_EQ(toString(SecureLocalFile::read(file, 10000)), content);
    auto claimed = SecureLocalFile::claimExclusiveFile(root / "store" / "claimed");
    claimed->writeOnce(asBytes("claimed content"), 100);
  }
  EXPECT_EQ(contentOf(file), content);
  EXPECT_EQ(contentOf(root / "store" / "log"), "header\nline\n");
  EXPECT_EQ(contentOf(root / "store" / "claimed"), "claimed content");
}

TEST_F(SecureLocalFileFaultTest, FailedFileSyncLeavesTargetAndNoTemporary) {
  SecureLocalFile::atomicWrite(asBytes("old"), file, 100);
  {
    ScopedSystemCalls faults(kFaulty);
    gPlan.failingFsyncCall = 1;
    EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(asBytes("new"), file, 100), SecureLocalFileError::writeFailed);
  }
  EXPECT_EQ(contentOf(file), "old");
  EXPECT_EQ(SecureLocalFile::listAllFileNames(file.parent_path(), 10), std::vector<std::string>{"state.json"});
}

TEST_F(SecureLocalFileFaultTest, FailedDirectorySyncReportsFailureWithNewContentInPlace) {
  SecureLocalFile::atomicWrite(asBytes("old"), file, 100);
  {
    ScopedSystemCalls faults(kFaulty);
    gPlan.failingFsyncCall = 2;
    EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(asBytes("new"), file, 100), SecureLocalFileError::writeFailed);
  }
  EXPECT_EQ(contentOf(file), "new");
}

TEST_F(SecureLocalFileFaultTest, FullDiskFailsEveryWriterCleanly) {
  SecureLocalFile::atomicWrite(asBytes("old"), file, 100);
  ScopedSystemCalls faults(kFaulty);
  gPlan.writableBytes = 4;
  EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(asBytes("new content"), file, 100), SecureLocalFileError::writeFailed);
  EXPECT_EQ(contentOf(file), "old");
  EXPECT_EQ(SecureLocalFile::listAllFileNames(file.parent_path(), 10), std::vector<std::string>{"state.json"});

  gPlan.writableBytes = 0;
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("x"), {}, root / "store" / "log", 100),
                    SecureLocalFileError::writeFailed);
  auto claimed = SecureLocalFile::claimExclusiveFile(root / "store" / "claimed");
  EXPECT_FILE_ERROR(claimed->writeOnce(asBytes("x"), 10), SecureLocalFileError::writeFailed);
  EXPECT_FILE_ERROR(claimed->writeOnce(asBytes("x"), 10), SecureLocalFileError::writeFailed);
}

TEST_F(SecureLocalFileFaultTest, FailedAppendSyncIsReported) {
  ScopedSystemCalls faults(kFaulty);
  gPlan.failingFsyncCall = 1;
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("x"), {}, root / "log", 100), SecureLocalFileError::writeFailed);
  // The lock was released: the next append goes through.
  SecureLocalFile::append(asBytes("y"), {}, root / "log", 100);
  EXPECT_EQ(contentOf(root / "log"), "xy");
}

TEST_F(SecureLocalFileFaultTest, FileGrowingDuringReadIsRefused) {
  SecureLocalFile::atomicWrite(asBytes("original"), file, 100);
  const std::string path = file.string();
  ScopedSystemCalls faults(kFaulty);
  gPlan.afterRead = [path](int) {
    std::ofstream(path, std::ios::app) << "+";
  };
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(file, 100), SecureLocalFileError::changedDuringRead);
}


// The database library removes a companion file (its journal, write-ahead log or shared memory) whenever another
// opener is done with it, and may do so while this one hardens it: gone is not insecure.
TEST_F(SecureLocalFileFaultTest, ACompanionRemovedWhileItIsHardenedIsGoneNotInsecure) {
  const fs::path companion = root / "runtime.sqlite3-journal";
  writePlainFile(companion, "journal");
  ScopedSystemCalls faults(kFaulty);
  gPlan.beforeFchmod = [&] { fs::remove(companion); };
  EXPECT_FILE_ERROR(SecureLocalFile::hardenOwnerOnlyFile(companion), SecureLocalFileError::notFound);
}

}  // namespace
}  // namespace roridud

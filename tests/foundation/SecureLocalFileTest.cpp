/*
 * Runs the owner-only file layer against a real temporary directory and checks error codes, the
 * bytes on disk and the permission bits. Many files are prepared with plain streams and chmod, so
 * a test can set up a state that the layer refuses. The steps of a test build on one another: a
 * mode, link or owner changed early stays in force for later expectations, so their order matters.
 * Several refusals are followed by a look at the old content or the directory listing, to show
 * that nothing was left half done.
 */
#include "base/SecureLocalFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "foundation/SecureLocalFileTestSupport.hpp"
#include "support/FifoInPlace.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
using Policy = SecureLocalFile::LeafDirectoryPolicy;
namespace fs = std::filesystem;

class SecureLocalFileTest : public ::testing::Test {
 protected:
  // Must stay declared before root: members are initialised in declaration order, and root is
  // built from temporary.path().
  TemporaryDirectory temporary;
  const fs::path root = temporary.path();
};

TEST(SecureLocalFilePathTest, PathChecks) {
  EXPECT_TRUE(SecureLocalFile::containsDotTraversal("/a/./b"));
  EXPECT_TRUE(SecureLocalFile::containsDotTraversal("/a/b/.."));
  EXPECT_FALSE(SecureLocalFile::containsDotTraversal("/a/.b/..c/b."));
  EXPECT_FALSE(SecureLocalFile::containsDotTraversal("//a//b/"));

  EXPECT_TRUE(SecureLocalFile::validLeafName(".hidden"));
  // The explicit length 3 keeps the embedded NUL in the last name; built from the literal alone,
  // the view would end at "a" and the NUL would not be tested.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(SecureLocalFile::validLeafName(bad)) << bad;
  }

  EXPECT_EQ(SecureLocalFile::canonicalFileURL("//a//b/"), fs::path("/a/b"));
  // No system alias folders here: /tmp stays /tmp.
  EXPECT_EQ(SecureLocalFile::canonicalFileURL("/tmp/x"), fs::path("/tmp/x"));
  const auto place = SecureLocalFile::coordinate("/a/b/turn-ledger.json");
  EXPECT_EQ(place.parent, fs::path("/a/b"));
  EXPECT_EQ(place.name, "turn-ledger.json");
  EXPECT_EQ(SecureLocalFile::coordinate("/top").parent, fs::path("/"));

  for (const char* bad : {"/", "relative/file", "", "/a/../b", "/a/./b"}) {
    EXPECT_FILE_ERROR((void)SecureLocalFile::coordinate(bad), SecureLocalFileError::invalidPath);
  }
}

TEST_F(SecureLocalFileTest, OpenDirectoryCreatesRepairsAndRefuses) {
  const fs::path deep = root / "one" / "two" / "three";
  ::close(SecureLocalFile::openDirectory(deep, true, Policy::requireOwnerOnly));
  for (const fs::path& made : {root / "one", root / "one" / "two", deep}) EXPECT_EQ(modeOf(made), 0700u) << made;

  ::chmod(deep.c_str(), 0755);
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(deep, false, Policy::requireOwnerOnly),
                    SecureLocalFileError::insecureDirectory);
  ::close(SecureLocalFile::openDirectory(deep, false, Policy::unchecked));
  EXPECT_EQ(modeOf(deep), 0755u);
  SecureLocalFile::prepareOwnerOnlyDirectory(deep);
  EXPECT_EQ(modeOf(deep), 0700u);

  // A link is refused in the middle of a path and at its end, although it points at a good
  // directory. The first call asks for creation, so the later check for "below" shows that nothing
  // was made through the link.
  fs::create_directory_symlink(deep, root / "link");
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(root / "link" / "below", true, Policy::unchecked),
                    SecureLocalFileError::symbolicLink);
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(root / "link", false, Policy::unchecked),
                    SecureLocalFileError::symbolicLink);
  EXPECT_FALSE(fs::exists(deep / "below"));

  // A dot component is refused even where it would resolve to a good directory.
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(deep.string() + "/../three", false, Policy::unchecked),
                    SecureLocalFileError::invalidPath);
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(root / "missing", false, Policy::unchecked),
                    SecureLocalFileError::notFound);
  writePlainFile(root / "plain", "x");
  EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(root / "plain" / "below", false, Policy::unchecked),
                    SecureLocalFileError::insecureDirectory);
}

TEST_F(SecureLocalFileTest, AnotherUsersDirectoryAndFileAreRefused) {
  if (!canChownToAnotherUser()) GTEST_SKIP() << "needs root to give a file to another user";
  // The directory stays with the test's own user at first and both modes are in order, so the
  // refusals come from the file's owner. The test runs as root here, whom the kernel would let
  // read the file, so the layer has to compare owners itself.
  const fs::path theirs = root / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  writePlainFile(theirs / "file", "secret");
  ASSERT_EQ(::chown((theirs / "file").c_str(), kNobody, kNobody), 0);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(theirs / "file", 100), SecureLocalFileError::insecureFile);
  EXPECT_FILE_ERROR(SecureLocalFile::validateOwnerOnlyFile(theirs / "file"), SecureLocalFileError::insecureFile);
  EXPECT_FILE_ERROR(SecureLocalFile::hardenOwnerOnlyFile(theirs / "file"), SecureLocalFileError::insecureFile);

  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  for (Policy policy : {Policy::requireOwnerOnly, Policy::repairOwnerOnly}) {
    EXPECT_FILE_ERROR((void)SecureLocalFile::openDirectory(theirs, false, policy),
                      SecureLocalFileError::insecureDirectory);
  }
  EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(asBytes("x"), theirs / "new", 10),
                    SecureLocalFileError::insecureDirectory);
}

TEST_F(SecureLocalFileTest, ReadChecksOwnerOnlyFileAndBound) {
  const fs::path file = root / "data";
  // The bound is inclusive: five bytes pass with a limit of 5 and fail with 4. A negative limit is
  // reported as invalidPath, not as tooLarge.
  SecureLocalFile::atomicWrite(asBytes("12345"), file, 5);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(toString(SecureLocalFile::read(file, 5)), "12345");
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(file, 4), SecureLocalFileError::tooLarge);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(file, -1), SecureLocalFileError::invalidPath);
  EXPECT_EQ(toString(SecureLocalFile::read("data", root, 5)), "12345");

  writePlainFile(root / "empty", "");
  EXPECT_TRUE(SecureLocalFile::read(root / "empty", 0).empty());

  ::chmod(file.c_str(), 0644);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(file, 5), SecureLocalFileError::insecureFile);
  EXPECT_FILE_ERROR(SecureLocalFile::validateOwnerOnlyFile(file), SecureLocalFileError::insecureFile);
  SecureLocalFile::hardenOwnerOnlyFile(file);
  EXPECT_EQ(modeOf(file), 0600u);
  SecureLocalFile::validateOwnerOnlyFile(file);

  // A second hard link is another name for the same file, which no mode change can undo, so
  // hardening refuses as well. The link stays until the end of the test; the cases after it use
  // other files.
  ASSERT_EQ(::link(file.c_str(), (root / "second-link").c_str()), 0);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(file, 5), SecureLocalFileError::insecureFile);
  EXPECT_FILE_ERROR(SecureLocalFile::hardenOwnerOnlyFile(file), SecureLocalFileError::insecureFile);

  fs::create_symlink(root / "empty", root / "symlink");
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(root / "symlink", 5), SecureLocalFileError::symbolicLink);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read(root / "absent", 5), SecureLocalFileError::notFound);
  EXPECT_FILE_ERROR((void)SecureLocalFile::read("a/b", root, 5), SecureLocalFileError::invalidPath);
}

TEST_F(SecureLocalFileTest, AtomicWriteReplacesWholeOrNothing) {
  const fs::path file = root / "dir" / "turn-ledger.json";
  SecureLocalFile::atomicWrite(asBytes("first"), file, 100);
  EXPECT_EQ(modeOf(root / "dir"), 0700u);
  // The producer overload hands out a writer whose appended pieces end up as one file. Its budget
  // starts at the limit and shrinks with each piece: 100 - 3 - 3 leaves 94.
  SecureLocalFile::atomicWrite(file, 100, [](SecureSequentialWriter& writer) {
    writer.append(asBytes("sec"));
    writer.append(asBytes("ond"));
    EXPECT_EQ(writer.remainingBytes, 94);
  });
  EXPECT_EQ(contentOf(file), "second");

  EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(asBytes("123456"), file, 5), SecureLocalFileError::tooLarge);
  // The producer's exception reaches the caller with its own type, not wrapped as a file failure.
  // The bytes already appended are discarded: the old content stays and the listing shows a single
  // name.
  EXPECT_THROW(SecureLocalFile::atomicWrite(file, 100,
                                            [](SecureSequentialWriter& writer) {
                                              writer.append(asBytes("partial"));
                                              throw std::runtime_error("producer failed");
                                            }),
               std::runtime_error);
  EXPECT_EQ(contentOf(file), "second");
  EXPECT_EQ(SecureLocalFile::listAllFileNames(root / "dir", 10), std::vector<std::string>{"turn-ledger.json"});
  EXPECT_FILE_ERROR(SecureLocalFile::atomicWrite(ByteView{}, root / "dir", 10), SecureLocalFileError::writeFailed);
}

TEST_F(SecureLocalFileTest, SequentialReaderReadsExactCounts) {
  const fs::path file = root / "segment";
  SecureLocalFile::atomicWrite(asBytes("abcdef"), file, 10);
  const int descriptor = SecureLocalFile::openFileDescriptor(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The budget of 5 is one less than the file holds. After "ab" three bytes remain, so read(4) is
  // refused without consuming anything, and read(3) still continues at "cde".
  SecureSequentialReader reader{descriptor, 5};
  EXPECT_TRUE(reader.read(0).empty());
  EXPECT_EQ(toString(reader.read(2)), "ab");
  EXPECT_FILE_ERROR((void)reader.read(4), SecureLocalFileError::tooLarge);
  EXPECT_FILE_ERROR((void)reader.read(-1), SecureLocalFileError::tooLarge);
  EXPECT_EQ(toString(reader.read(3)), "cde");
  // With the budget raised by hand, two bytes are allowed and asked for, but only "f" is left in
  // the file. Meeting the end early counts as a file that changed, not as a short result.
  reader.remainingBytes = 10;
  EXPECT_FILE_ERROR((void)reader.read(2), SecureLocalFileError::changedDuringRead);
  ::close(descriptor);
}

TEST_F(SecureLocalFileTest, AppendWritesHeaderOnceAndRespectsBound) {
  const fs::path file = root / "trace.jsonl";
  EXPECT_FILE_ERROR(SecureLocalFile::append({}, {}, file, 100), SecureLocalFileError::invalidPath);
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("abc"), {}, file, 2), SecureLocalFileError::invalidPath);
  // The limit covers header and lines together: 2 + 4 bytes, then 4 more make 10, as the second
  // call finds a file that is no longer empty. Three further bytes would make 13 and are refused
  // without a partial write, while two reach exactly 12.
  SecureLocalFile::append(asBytes("one\n"), asBytes("H\n"), file, 12);
  SecureLocalFile::append(asBytes("two\n"), asBytes("H\n"), file, 12);
  EXPECT_EQ(contentOf(file), "H\none\ntwo\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("333"), {}, file, 12), SecureLocalFileError::tooLarge);
  EXPECT_EQ(contentOf(file), "H\none\ntwo\n");
  SecureLocalFile::append(asBytes("33"), {}, file, 12);
  EXPECT_EQ(contentOf(file).size(), 12u);

  ::chmod(file.c_str(), 0644);
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("x"), {}, file, 100), SecureLocalFileError::insecureFile);
  fs::create_symlink(file, root / "link.jsonl");
  EXPECT_FILE_ERROR(SecureLocalFile::append(asBytes("x"), {}, root / "link.jsonl", 100),
                    SecureLocalFileError::writeFailed);
}

// Appenders in separate processes, which the file lock excludes (threads of one process share it): every line
// stays whole and the header of an empty file is written exactly once, by whichever appender came first.
TEST_F(SecureLocalFileTest, ConcurrentAppendsFromProcessesKeepEveryLineWholeAndOneHeader) {
  const fs::path file = root / "samples.jsonl";
  const std::string header = "header\n";
  constexpr int kProcesses = 4;
  constexpr int kLines = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit on every path: returning or throwing would carry on
    // with the rest of the test run in a second process. Failures travel back as the exit status.
    if (child == 0) {
      // Each process fills its lines with a letter of its own, which makes a line mixed from two
      // writers visible. All output is 7 + 4 * 50 * 4001 = 800207 bytes, below the 4194304 of 1 <<
      // 22, so the bound never interferes.
      const std::string line = std::string(4000, static_cast<char>('a' + p)) + "\n";
      try {
        for (int i = 0; i < kLines; ++i) SecureLocalFile::append(asBytes(line), asBytes(header), file, 1 << 22);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string content = contentOf(file);
  ASSERT_EQ(content.size(), header.size() + static_cast<std::size_t>(kProcesses * kLines * 4001));
  EXPECT_EQ(content.substr(0, header.size()), header);
  for (std::size_t at = header.size(); at < content.size(); at += 4001) {
    EXPECT_EQ(content.substr(at, 4001), std::string(4000, content[at]) + "\n") << at;
  }
}

TEST_F(SecureLocalFileTest, AFifoInAFilesPlaceIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so each
  // operation has to open without waiting. The expected error is part of the case because append
  // fails in another way than the other three.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> operation;
    SecureLocalFileError expected;
  } cases[] = {
      {"read", [](const fs::path& at) { (void)SecureLocalFile::read(at, 100); }, SecureLocalFileError::insecureFile},
      {"validate", [](const fs::path& at) { SecureLocalFile::validateOwnerOnlyFile(at); },
       SecureLocalFileError::insecureFile},
      {"harden", [](const fs::path& at) { SecureLocalFile::hardenOwnerOnlyFile(at); },
       SecureLocalFileError::insecureFile},
      // Nobody reads the FIFO, so the no-wait open for writing fails outright.
      {"append", [](const fs::path& at) { SecureLocalFile::append(asBytes("x"), {}, at, 100); },
       SecureLocalFileError::writeFailed},
  };
  for (const auto& c : cases) {
    const fs::path fifo = root / (std::string(c.name) + ".fifo");
    expectNoWaitOnFifo(fifo, [&] { EXPECT_FILE_ERROR(c.operation(fifo), c.expected); });
  }
}

// A writer killed between creating its temporary and renaming it leaves ".<name>.<uuid>.tmp" behind; the next
// write of the same file removes such leftovers, but not a temporary a live writer still holds, nor other names.
TEST_F(SecureLocalFileTest, TheNextWriteRemovesTemporariesLeftByADeadWriter) {
  const fs::path file = root / "turn-ledger.json";
  const std::string stale = ".turn-ledger.json.0f0e0d0c-0b0a-4908-8706-050403020100.tmp";
  // This name differs from the stale one in a single digit of the uuid, so the lock is all that
  // separates work in progress from a leftover.
  const std::string held = ".turn-ledger.json.1f0e0d0c-0b0a-4908-8706-050403020100.tmp";
  // None of these may be removed: the first belongs to another target, the second has no uuid, and
  // the third has neither the leading dot nor a uuid.
  const std::vector<std::string> kept = {".other.json.2f0e0d0c-0b0a-4908-8706-050403020100.tmp",
                                         ".turn-ledger.json.not-a-uuid.tmp", "turn-ledger.json.tmp"};
  writePlainFile(root / stale, "torn");
  writePlainFile(root / held, "in progress");
  for (const auto& name : kept) writePlainFile(root / name, "x");
  // flock locks belong to the open file description, so this one conflicts with a lock tried
  // through another open of the file, even within this process.
  const int live = ::open((root / held).c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);  // what a writer in another process holds while it writes

  SecureLocalFile::atomicWrite(asBytes("{}"), file, 100);
  EXPECT_EQ(contentOf(file), "{}");
  EXPECT_FALSE(fs::exists(root / stale));
  EXPECT_TRUE(fs::exists(root / held));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;

  ::close(live);
  // Closing the descriptor dropped the lock, as the death of a writer would, so this write clears
  // the file.
  SecureLocalFile::atomicWrite(asBytes("{ }"), file, 100);
  EXPECT_FALSE(fs::exists(root / held));
  EXPECT_EQ(SecureLocalFile::listAllFileNames(root, 10).size(), kept.size() + 1);
}

TEST_F(SecureLocalFileTest, Listings) {
  const fs::path dir = root / "list";
  SecureLocalFile::prepareOwnerOnlyDirectory(dir);
  for (const char* name : {"b.json", "a.json", "c.txt", ".hidden.json"}) writePlainFile(dir / name, "");
  fs::create_directory(dir / "sub.json");
  EXPECT_EQ(SecureLocalFile::listFileNames(dir, ".json", 10),
            (std::vector<std::string>{"a.json", "b.json", "sub.json"}));
  // The two listings treat the limit differently: listFileNames cuts its result to the limit,
  // while listAllFileNames returns all five names or throws, so its caller never mistakes a part
  // for the whole.
  EXPECT_EQ(SecureLocalFile::listFileNames(dir, ".json", 1).size(), 1u);
  EXPECT_EQ(SecureLocalFile::listAllFileNames(dir, 5),
            (std::vector<std::string>{".hidden.json", "a.json", "b.json", "c.txt", "sub.json"}));
  EXPECT_FILE_ERROR((void)SecureLocalFile::listAllFileNames(dir, 4), SecureLocalFileError::tooLarge);
  EXPECT_FILE_ERROR((void)SecureLocalFile::listAllFileNames(dir, 0), SecureLocalFileError::tooLarge);
  EXPECT_TRUE(SecureLocalFile::listFileNames(root / "missing", "", 0).empty());

  const fs::path hidden = root / "hidden";
  SecureLocalFile::prepareOwnerOnlyDirectory(hidden);
  // Ten hidden files plus "." and ".." make twelve entries. A limit of 2 is spent before the end
  // and throws, whereas a limit of 3 gets through and returns an empty list.
  for (int i = 0; i < 10; ++i) writePlainFile(hidden / ("." + std::to_string(i)), "");
  // Two names wanted, eight entries ("." and ".." among them) examined, none collected.
  EXPECT_FILE_ERROR((void)SecureLocalFile::listFileNames(hidden, "", 2), SecureLocalFileError::tooLarge);
  EXPECT_TRUE(SecureLocalFile::listFileNames(hidden, "", 3).empty());

  ::chmod(dir.c_str(), 0755);
  EXPECT_FILE_ERROR((void)SecureLocalFile::listFileNames(dir, "", 3), SecureLocalFileError::insecureDirectory);
}

TEST_F(SecureLocalFileTest, ClaimedFileIsWrittenOnce) {
  const fs::path file = root / "result.json";
  EXPECT_FILE_ERROR((void)SecureLocalFile::claimExclusiveFile(root / "missing" / "r.json"),
                    SecureLocalFileError::notFound);
  auto claimed = SecureLocalFile::claimExclusiveFile(file);
  EXPECT_EQ(claimed->url(), file);
  EXPECT_FILE_ERROR((void)SecureLocalFile::claimExclusiveFile(file), SecureLocalFileError::writeFailed);
  // The size check does not use up the single write: three bytes against 2 fail, and the same
  // claim still accepts them with a limit of 3. It also comes first, as "def" gives tooLarge and
  // not writeFailed after the claim is spent.
  EXPECT_FILE_ERROR(claimed->writeOnce(asBytes("abc"), 2), SecureLocalFileError::tooLarge);
  claimed->writeOnce(asBytes("abc"), 3);
  EXPECT_EQ(contentOf(file), "abc");
  EXPECT_FILE_ERROR(claimed->writeOnce(asBytes("d"), 3), SecureLocalFileError::writeFailed);
  EXPECT_FILE_ERROR(claimed->writeOnce(asBytes("def"), 2), SecureLocalFileError::tooLarge);
  EXPECT_EQ(contentOf(file), "abc");

  // A claim given up unwritten stays behind empty and can never be written afterwards.
  auto givenUp = SecureLocalFile::claimExclusiveFile(root / "samples.csv");
  givenUp->close();
  givenUp->close();
  EXPECT_FILE_ERROR(givenUp->writeOnce(asBytes("x"), 10), SecureLocalFileError::writeFailed);
  EXPECT_EQ(contentOf(root / "samples.csv"), "");
  EXPECT_EQ(fs::status(root / "samples.csv").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Racing writers: exactly one write lands.
  auto raced = SecureLocalFile::claimExclusiveFile(root / "raced.json");
  // The losers' failures are caught inside each thread, since an exception leaving a std::thread
  // function ends the process. The counter is atomic because several threads would reach it if the
  // rule under test broke.
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      try {
        raced->writeOnce(asBytes("once"), 10);
        ++successes;
      } catch (const SecureLocalFileFailure&) {
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(contentOf(root / "raced.json"), "once");
}

TEST_F(SecureLocalFileTest, RemoveFileIsSilent) {
  writePlainFile(root / "gone", "x");
  SecureLocalFile::removeFile("gone", root);
  EXPECT_FALSE(fs::exists(root / "gone"));
  // An absent file, the invalid name ".." and a missing directory all return quietly; a throw
  // would fail the test, so these calls need no expectation.
  SecureLocalFile::removeFile("gone", root);
  SecureLocalFile::removeFile("..", root);
  SecureLocalFile::removeFile("x", root / "missing");
}

}  // namespace
}  // namespace roridud

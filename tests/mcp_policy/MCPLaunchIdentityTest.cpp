#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemCalls.hpp"
#include "mcp/policy/MCPBoundLaunchDirectoryIdentity.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"
#include "support/FifoInPlace.hpp"
#include "support/ScopedEnvironment.hpp"
#include "MCPPolicyTestSupport.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Sink = MCPConnectionSinkIdentity;

std::optional<MCPBoundLaunchFileIdentity> captureAt(const std::string& path) {
  const UniqueDescriptor file = MCPExactLaunchPath::open(path, false);
  if (!file.valid()) return std::nullopt;
  return MCPBoundLaunchFileIdentity::capture(path, file.get());
}

// A tree root/a/b/c/server with the server executable, and a copy of the path with a link at each depth.
class LaunchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "a/b/c");
    testing::writeFile(server(), "#!/bin/sh\necho server\n", 0755);
  }
  // Canonical, so that exact opens of it succeed wherever the temporary folder lives.
  fs::path root() const { return fs::canonical(folder_.path()); }
  std::string server() const { return (root() / "a/b/c/server").string(); }

  testing::TemporaryDirectory folder_;
};

TEST_F(LaunchTree, OpensOnlyTheExactPathAndRefusesALinkAtAnyDepth) {
  EXPECT_TRUE(MCPExactLaunchPath::open(server(), false).valid());
  EXPECT_TRUE(MCPExactLaunchPath::open((root() / "a/b").string(), true).valid());
  EXPECT_FALSE(MCPExactLaunchPath::open(server(), true).valid());
  EXPECT_TRUE(MCPExactLaunchPath::open("/", true).valid());
  EXPECT_FALSE(MCPExactLaunchPath::open("/", false).valid());

  // The same path with each of its four components replaced by a link to the real one.
  const std::vector<std::string> components = {"a", "b", "c", "server"};
  for (std::size_t depth = 0; depth < components.size(); ++depth) {
    const fs::path linked = root() / ("linked" + std::to_string(depth));
    fs::path real = root();
    fs::path viaLink = linked;
    for (std::size_t i = 0; i < components.size(); ++i) {
      real /= components[i];
      viaLink /= components[i];
      if (i == depth) {
        fs::create_directories(viaLink.parent_path());
        fs::create_symlink(real, viaLink);
      } else if (i < depth) {
        fs::create_directories(viaLink);
      }
    }
    EXPECT_FALSE(MCPExactLaunchPath::open(viaLink.string(), false).valid()) << viaLink;
    EXPECT_EQ(MCPExactLaunchPath::canonicalRealPath(viaLink.string()), server()) << viaLink;
    // Its folders above the link still open exactly.
    EXPECT_EQ(Sink::directoryIdentitySHA256((linked / "a/b").string()).has_value(), depth >= 2) << viaLink;
  }

  const std::string base = root().string();
  for (const std::string& shape : std::vector<std::string>{std::string(), "a/b", base + "//a", base + "/a/", base + "/./a",
                                                         base + "/a/../a", "/" + std::string(1024, 'x')}) {
    EXPECT_FALSE(MCPExactLaunchPath::open(shape, true).valid()) << shape;
    EXPECT_FALSE(MCPExactLaunchPath::open(shape, false).valid()) << shape;
  }
  // 1,024 bytes is attempted (and fails only because nothing is there); 1,025 is refused before any open.
  EXPECT_EQ(MCPExactLaunchPath::canonicalRealPath("/" + std::string(1023, 'x')), std::nullopt);
}

TEST_F(LaunchTree, AFifoWhereAFileShouldBeIsRefusedWithoutWaiting) {
  const fs::path fifo = root() / "a/b/c/pipe";
  testing::expectNoWaitOnFifo(fifo, [&] {
    EXPECT_EQ(captureAt(fifo.string()), std::nullopt);
    EXPECT_EQ(Sink::launchArgumentIdentityDigests({"pipe"}, (root() / "a/b/c").string(), std::nullopt), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<Sink::Unreadable>(Sink::relativeFileSHA256("c/pipe", (root() / "a/b").string())));
  });
}

TEST_F(LaunchTree, FileAndDirectoryIdentitiesMatchTheOracleAndNoticeEveryChange) {
  const auto identity = captureAt(server());
  ASSERT_TRUE(identity.has_value());
  const auto oracle = testing::mcpOracle("file " + server());
  EXPECT_EQ(identity->contentSHA256, oracle["content_sha256"].get<std::string>());
  EXPECT_EQ(identity->durableIdentitySHA256(), oracle["durable_identity_sha256"].get<std::string>());
  EXPECT_EQ(identity->mode & S_IFMT, static_cast<std::uint32_t>(S_IFREG));
  {
    const UniqueDescriptor file = MCPExactLaunchPath::open(server(), false);
    EXPECT_EQ(Sink::boundRegularFileIdentitySHA256(file.get()), oracle["bound_identity_sha256"].get<std::string>());
  }
  const std::string folder = (root() / "a/b").string();
  EXPECT_EQ(Sink::directoryIdentitySHA256(folder),
            testing::mcpOracle("directory " + folder)["directory_identity_sha256"].get<std::string>());
  const auto directory = MCPBoundLaunchDirectoryIdentity::capture(folder);
  ASSERT_TRUE(directory.has_value());
  EXPECT_TRUE(directory->matchesCurrent());

  EXPECT_TRUE(identity->matchesCurrent());
  EXPECT_EQ(identity->prefix(4096)->size(), static_cast<std::size_t>(identity->size));
  EXPECT_EQ(identity->prefix(9)->size(), 9u);
  // Touched, same content: no longer the reviewed file, though what an argument is bound by stays.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, server().c_str(), times, 0), 0);
  EXPECT_FALSE(identity->matchesCurrent());
  EXPECT_EQ(identity->prefix(4096), std::nullopt);
  EXPECT_NE(captureAt(server())->durableIdentitySHA256(), identity->durableIdentitySHA256());
  EXPECT_EQ(testing::mcpOracle("file " + server())["bound_identity_sha256"], oracle["bound_identity_sha256"]);

  // Replaced by another directory of the same name: another identity.
  fs::rename(folder, root() / "a/old-b");
  fs::create_directory(folder);
  EXPECT_FALSE(directory->matchesCurrent());

  // An empty file has no identity, nor one above 512 MiB (refused before it is read); a directory is not a file.
  testing::writeFile(root() / "empty", "");
  EXPECT_EQ(captureAt((root() / "empty").string()), std::nullopt);
  testing::writeFile(root() / "huge", "x");
  fs::resize_file(root() / "huge", 536'870'913);
  EXPECT_EQ(captureAt((root() / "huge").string()), std::nullopt);
  EXPECT_EQ(MCPBoundLaunchFileIdentity::capture("dir", MCPExactLaunchPath::open(folder, true).get()), std::nullopt);
}

// A file that grows, or is rewritten in place, while it is hashed yields no identity rather than a digest of a
// mixture: the read hook changes the file once, after the first chunk.
std::atomic<int> changingDescriptor{-1};
std::atomic<bool> changeInPlace{false};
ssize_t readThatChangesTheFile(int descriptor, void* buffer, size_t count) {
  const ssize_t read = realSystemCalls().read(descriptor, buffer, count);
  if (const int writer = changingDescriptor.exchange(-1); writer >= 0) {
    if (changeInPlace) {
      // Same size; its modification time set apart explicitly, since the kernel's clock tick may not have moved.
      (void)::pwrite(writer, "G", 1, 0);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {12'345, 678}};
      (void)::futimens(writer, times);
    } else {
      (void)::write(writer, "more", 4);
    }
    ::close(writer);
  }
  return read;
}

TEST_F(LaunchTree, AFileThatChangesWhileItIsHashedHasNoIdentity) {
  const std::string path = (root() / "changing").string();
  testing::writeFile(path, std::string(200'000, 'g'));
  SystemCalls calls = realSystemCalls();
  calls.read = &readThatChangesTheFile;
  const ScopedSystemCalls scoped(calls);
  const UniqueDescriptor file = MCPExactLaunchPath::open(path, false);
  for (const bool inPlace : {false, true}) {
    changeInPlace = inPlace;
    changingDescriptor = ::open(path.c_str(), O_WRONLY | (inPlace ? 0 : O_APPEND) | O_CLOEXEC);
    EXPECT_EQ(MCPBoundLaunchFileIdentity::capture(path, file.get()), std::nullopt) << inPlace;
    changingDescriptor = ::open(path.c_str(), O_WRONLY | (inPlace ? 0 : O_APPEND) | O_CLOEXEC);
    EXPECT_EQ(Sink::durableRegularFileIdentitySHA256(file.get()), std::nullopt) << inPlace;
    changingDescriptor = ::open(path.c_str(), O_WRONLY | (inPlace ? 0 : O_APPEND) | O_CLOEXEC);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(Sink::boundRegularFileIdentitySHA256(file.get()), std::nullopt) << inPlace;
  }
  EXPECT_TRUE(MCPBoundLaunchFileIdentity::capture(path, file.get()).has_value());
}

TEST_F(LaunchTree, ArgumentsBindAsFilesUnderTheWorkingFolderOrAsLiterals) {
  const std::string cwd = (root() / "a").string();
  testing::writeFile(root() / "a/config.json", "{}\n");
  fs::create_directory(root() / "a/data");
  const std::vector<std::string> arguments = {"--stdio", "config.json", server(), "later.txt"};

  // The review the digest command prints is the oracle's, file for file.
  std::string printed, error;
  std::vector<std::string> command = {"--server-identity", "Notes Server", "--cwd", cwd, server()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(MCPReviewDigestCommand::run(command, printed, error), 0) << error;
  std::string oracleArguments;
  for (const auto& argument : std::vector<std::string>(command.begin(), command.end())) oracleArguments += " '" + argument + "'";
  const auto review = testing::mcpOracle("review" + oracleArguments);
  EXPECT_EQ(nlohmann::json::parse(printed), review);

  const std::vector<std::string> reviewed = review["launch_argument_identity_digests_sha256"];
  EXPECT_EQ(Sink::launchArgumentIdentityDigests(arguments, cwd, reviewed), reviewed);
  EXPECT_EQ(Sink::launchArgumentDigests(arguments, cwd, reviewed),
            review["launch_argument_digests_sha256"].get<std::vector<std::string>>());

  // A file created later under a literal's name: reviewed as a literal it stays one; unreviewed it binds the file.
  testing::writeFile(root() / "a/later.txt", "late\n");
  EXPECT_EQ(Sink::launchArgumentIdentityDigests(arguments, cwd, reviewed), reviewed);
  EXPECT_NE(Sink::launchArgumentIdentityDigests(arguments, cwd, std::nullopt), reviewed);
  // A folder is no file: refused unless reviewed as a literal.
  const auto literalData = Sink::literalArgumentSHA256("data");
  EXPECT_EQ(Sink::launchArgumentDigests({"data"}, cwd, std::nullopt), std::nullopt);
  EXPECT_EQ(Sink::launchArgumentDigests({"data"}, cwd, std::vector<std::string>{*literalData}),
            std::vector<std::string>{*literalData});
  EXPECT_EQ(Sink::launchArgumentDigests(arguments, cwd, std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(Sink::launchArgumentDigests({}, cwd, std::nullopt), std::vector<std::string>{});
  EXPECT_TRUE(std::holds_alternative<Sink::Absent>(Sink::relativeFileIdentitySHA256("missing/x", cwd)));
  for (const char* name : {"/abs", "a//b", "./config.json", "../a/config.json", ""}) {
    EXPECT_TRUE(std::holds_alternative<Sink::Unreadable>(Sink::relativeFileSHA256(name, cwd))) << name;
  }

  // The command wants the program by its canonical path, and says which that is.
  fs::create_symlink(server(), root() / "server-link");
  command[4] = (root() / "server-link").string();
  EXPECT_EQ(MCPReviewDigestCommand::run(command, printed, error), 1);
  EXPECT_NE(error.find(server()), std::string::npos) << error;
  EXPECT_EQ(MCPReviewDigestCommand::run({"--server-identity", "x"}, printed, error), 64);
  ASSERT_EQ(MCPReviewDigestCommand::run({"--server-identity", "Memory", "--endpoint", "https://m.example.com/mcp",
                                         "--auth-ref", "memory-token"},
                                        printed, error),
            0);
  EXPECT_EQ(nlohmann::json::parse(printed),
            testing::mcpOracle("review --server-identity Memory --endpoint https://m.example.com/mcp --auth-ref memory-token"));
}

TEST_F(LaunchTree, RuntimeCodeIsAdmittedOnlyWhereNoOneButRootAndItsOwnerCanReplaceIt) {
  fs::create_symlink(server(), root() / "server-link");
  const auto code = MCPRuntimeCodeIdentity::capture((root() / "server-link").string());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->canonicalPath, server());
  EXPECT_EQ(code->fileIdentity, *captureAt(server()));

  struct Case {
    const char* name;
    fs::path path;
    mode_t mode;
    uid_t owner;
  };
  const fs::path c = root() / "a/b/c";
  const Case cases[] = {
      {"group-writable program", server(), 0775, 0},
      {"world-writable folder", root() / "a/b", 0777, 0},
      {"group-writable folder", c, 0775, 0},
      {"folder of another user", root() / "a", 0755, 65534},
  };
  for (const Case& testCase : cases) {
    struct stat before{};
    ASSERT_EQ(::stat(testCase.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(testCase.path.c_str(), testCase.mode), 0);
    ASSERT_EQ(::chown(testCase.path.c_str(), testCase.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(MCPRuntimeCodeIdentity::capture(server()), std::nullopt) << testCase.name;
    ASSERT_EQ(::chown(testCase.path.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(testCase.path.c_str(), before.st_mode & 07777), 0);
  }
  // A sticky world-writable folder (as /tmp) cannot have the program renamed away by others.
  ASSERT_EQ(::chmod((root() / "a/b").c_str(), 01777), 0);
  EXPECT_TRUE(MCPRuntimeCodeIdentity::capture(server()).has_value());
}

}  // namespace
}  // namespace roridud

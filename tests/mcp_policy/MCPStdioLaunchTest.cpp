#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemCalls.hpp"
#include "mcp/policy/MCPChildLaunchVerifier.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPPreparedStdioLaunch.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"
#include "mcp/policy/MCPStdioChildLaunch.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"
#include "MCPEvaluationFixtures.hpp"
#include "support/Eventually.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::StdioServerTree;
using LaunchError = MCPStdioLaunchIdentityError;

// A shell server that answers every line with itself, staying the shell (no exec) as it runs.
constexpr std::string_view kShellEcho = "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done\n";

// An admission of the tree's reviewed launch, with the manager whose end would end it.
struct Admitted {
  std::shared_ptr<const MCPConnectionManager> manager;
  std::shared_ptr<MCPStdioLaunchAdmission> admission;
};

Admitted admissionFor(const StdioServerTree& tree) {
  const auto record = tree.reviewedRecord();
  Admitted admitted{testing::managerOf({record}), nullptr};
  auto issue = admitted.manager->issueStdioLaunchAdmission(record.sourceID, tree.coordinates());
  EXPECT_EQ(issue.evaluation.reason, "stdio_launch_identity_ready");
  EXPECT_NE(issue.admission, nullptr) << "no admission for " << tree.program();
  admitted.admission = std::move(issue.admission);
  return admitted;
}

MCPStdioLaunchAdmissionMaterial consumedMaterial(const StdioServerTree& tree) {
  // The manager outlives the lease: its end waits for the lease, which this thread holds.
  const Admitted admitted = admissionFor(tree);
  auto consumed = admitted.admission->consume(tree.configuration(), MCPStdioLaunchAdmission::uptimeNanoseconds());
  consumed.revocationLease->release();
  return std::move(consumed.material);
}

LaunchError preparationRefusal(const MCPStdioLaunchAdmissionMaterial& material) {
  try {
    (void)MCPPreparedStdioLaunch::prepare(material);
  } catch (const MCPStdioLaunchIdentityFailure& failure) {
    return failure.code();
  }
  ADD_FAILURE() << "prepared";
  return LaunchError::admissionUnavailable;
}

// This process's snapshots only: other programs of the suite may be launching servers in the same folder.
std::vector<std::string> launchSnapshotsIn(const std::string& folder) {
  const std::string ours = "roridud-mcp-launch-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(ours)) names.push_back(entry.path());
  }
  return names;
}

// A native server: a copy of cat in the tree.
void installNativeServer(const StdioServerTree& tree) {
  fs::copy_file("/usr/bin/cat", tree.program(), fs::copy_options::overwrite_existing);
  ::chmod(tree.program().c_str(), 0755);
}

TEST(MCPPreparedStdioLaunch, AScriptRunsAsItsInterpreterReadingOnePrivateUnlinkedSnapshot) {
  StdioServerTree tree(kShellEcho, {"--stdio"});
  const auto material = consumedMaterial(tree);
  const auto before = launchSnapshotsIn(MCPInheritedLaunchFile::temporaryFolder());
  const MCPPreparedStdioLaunch prepared = MCPPreparedStdioLaunch::prepare(material);
  EXPECT_EQ(prepared.executablePath, MCPExactLaunchPath::canonicalRealPath("/bin/sh"));
  EXPECT_EQ(prepared.arguments, (std::vector<std::string>{"/dev/fd/3", "--stdio"}));
  ASSERT_EQ(prepared.inheritedFiles.size(), 1u);
  const auto& snapshot = prepared.inheritedFiles[0];
  EXPECT_EQ(snapshot.identity.contentSHA256, material.executable.contentSHA256);
  EXPECT_EQ(snapshot.identity.path, "<unlinked-launch-snapshot>");
  struct stat status{};
  ASSERT_EQ(::fstat(snapshot.descriptor.get(), &status), 0);
  EXPECT_EQ(status.st_mode, S_IFREG | 0400);
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_EQ(::lseek(snapshot.descriptor.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(::fcntl(snapshot.descriptor.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(launchSnapshotsIn(MCPInheritedLaunchFile::temporaryFolder()), before);

  // Changed after the admission: refused before any snapshot exists.
  testing::writeFile(tree.program(), std::string(kShellEcho) + "# changed\n", 0755);
  EXPECT_EQ(preparationRefusal(material), LaunchError::launchBindingChanged);
}

TEST(MCPPreparedStdioLaunch, OneLaunchFileAtMostAndNoSnapshotWithoutATemporaryFolder) {
  // The same file twice is one snapshot named twice; a script with another file, or two files, cannot be.
  StdioServerTree twice("#!/bin/sh\n:\n", {"config.json", "config.json"});
  installNativeServer(twice);
  const MCPPreparedStdioLaunch prepared = MCPPreparedStdioLaunch::prepare(consumedMaterial(twice));
  EXPECT_EQ(prepared.arguments, (std::vector<std::string>{"/dev/fd/3", "/dev/fd/3"}));
  EXPECT_EQ(prepared.inheritedFiles.size(), 1u);
  EXPECT_EQ(prepared.executablePath, twice.program());

  StdioServerTree scriptWithFile(kShellEcho, {"config.json"});
  EXPECT_EQ(preparationRefusal(consumedMaterial(scriptWithFile)), LaunchError::unsupportedExecutable);
  StdioServerTree twoFiles("#!/bin/sh\n:\n", {"config.json", "other.json"});
  testing::writeFile(twoFiles.cwd() + "/other.json", "{}\n");
  installNativeServer(twoFiles);
  EXPECT_EQ(preparationRefusal(consumedMaterial(twoFiles)), LaunchError::unsupportedExecutable);

  StdioServerTree script(kShellEcho, {"--stdio"});
  const auto material = consumedMaterial(script);
  testing::ScopedEnvironment environment;
  environment.unset("XDG_RUNTIME_DIR");
  environment.set("TMPDIR", script.cwd() + "/missing");
  EXPECT_EQ(preparationRefusal(material), LaunchError::snapshotUnavailable);
}

// The child's standard input and output.
struct Pipes {
  UniqueDescriptor childInput, input, output, childOutput;
  Pipes() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    childInput = UniqueDescriptor(in[0]);
    input = UniqueDescriptor(in[1]);
    output = UniqueDescriptor(out[0]);
    childOutput = UniqueDescriptor(out[1]);
  }
  // A line from the child; empty at its end. The process budget only keeps a broken child from hanging the test.
  std::string line() const {
    std::string text;
    char c = 0;
    pollfd ready{output.get(), POLLIN, 0};
    constexpr int bound = std::chrono::milliseconds(testing::processBudget).count();
    while (::poll(&ready, 1, bound) == 1 && ::read(output.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
};

struct Started {
  std::shared_ptr<ChildProcess> child;
  std::string failure;
};

Started start(MCPStdioLaunchAdmission& admission, const MCPStdioConfiguration& configuration, Pipes& pipes,
              const MCPStdioChildLaunch::Verifier& verifier = MCPChildLaunchVerifier::verify) {
  Started started;
  try {
    started.child = MCPStdioChildLaunch::start(admission, configuration, 1, pipes.childInput.get(),
                                               pipes.childOutput.get(), verifier).process;
  } catch (const MCPTransportFailure& failure) {
    started.failure = failure.message();
  }
  pipes.childInput = UniqueDescriptor();
  pipes.childOutput = UniqueDescriptor();
  return started;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Processes of the group that still run (not ended and waiting to be reaped).
int runningMembersOf(pid_t group) {
  int running = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read by line: a process that ends between the open and the read fails the read (ESRCH), which getline
    // takes as no line where an istreambuf_iterator threw out of the test.
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent, processGroup;
    fields >> state >> parent >> processGroup;
    if (processGroup == std::to_string(group) && state != "Z" && state != "X") ++running;
  }
  return running;
}

// SIGKILL is delivered asynchronously: waits, within the process budget, until none of the group runs.
bool groupEnded(pid_t group) {
  return testing::eventually([&] { return runningMembersOf(group) == 0; });
}

TEST(MCPStdioChildLaunch, NativeShellAndPythonServersStartProvenAndAnswer) {
  StdioServerTree native("", {"-u"});
  installNativeServer(native);
  StdioServerTree shell(kShellEcho, {"--stdio"});
  // It logs to its standard error first, as servers do: that must not be the read-only launch file.
  StdioServerTree python("#!/usr/bin/env python3\nimport sys\nsys.stderr.write('serving\\n')\nsys.stderr.flush()\n"
                         "for line in sys.stdin:\n    sys.stdout.write(line)\n    sys.stdout.flush()\n",
                         {"--stdio"});
  for (const StdioServerTree* tree : {&native, &shell, &python}) {
    Pipes pipes;
    const auto [manager, admission] = admissionFor(*tree);
    ASSERT_NE(admission, nullptr);
    const Started started = start(*admission, tree->configuration(), pipes);
    ASSERT_NE(started.child, nullptr) << started.failure;
    ASSERT_EQ(::write(pipes.input.get(), "ping\n", 5), 5);
    EXPECT_EQ(pipes.line(), "ping") << tree->program();
    pipes.input = UniqueDescriptor();
    EXPECT_EQ(started.child->waitForExitStatus(), 0);
    // Spent: a second start under it is refused.
    Pipes again;
    EXPECT_EQ(start(*admission, tree->configuration(), again).failure,
              "MCP stdio reviewed launch admission is no longer current.");
  }
}

TEST(MCPStdioChildLaunch, EachDriftBeforeTheStartIsRefusedWithItsSentence) {
  struct Case {
    const char* name;
    std::function<void(StdioServerTree&, std::shared_ptr<MCPStdioLaunchAdmission>&)> drift;
    const char* failure;
  };
  const Case cases[] = {
      {"script replaced",
       [](auto& tree, auto&) { testing::writeFile(tree.program(), "#!/bin/sh\nexec cat\n", 0755); },
       "MCP stdio reviewed launch files changed before launch."},
      {"mode changed", [](auto& tree, auto&) { ::chmod(tree.program().c_str(), 0700); },
       "MCP stdio reviewed launch files changed before launch."},
      {"working folder replaced",
       [](auto& tree, auto&) {
         fs::rename(tree.cwd(), tree.cwd() + ".old");
         fs::create_directory(tree.cwd());
         fs::copy(tree.cwd() + ".old/notes-server", tree.program());
       },
       "MCP stdio reviewed launch files changed before launch."},
      {"admission older than 5 s",
       [](auto& tree, auto& admission) {
         auto consumed = admission->consume(tree.configuration(), MCPStdioLaunchAdmission::uptimeNanoseconds());
         consumed.revocationLease->release();
         consumed.material.issuedAtUptimeNanoseconds -= MCPStdioLaunchAdmission::maximumAgeNanoseconds + 1;
         admission = std::make_shared<MCPStdioLaunchAdmission>(std::move(consumed.material));
       },
       "MCP stdio reviewed launch admission is no longer current."},
  };
  for (const Case& testCase : cases) {
    StdioServerTree tree(kShellEcho, {"--stdio"});
    auto admitted = admissionFor(tree);
    auto& admission = admitted.admission;
    ASSERT_NE(admission, nullptr);
    testCase.drift(tree, admission);
    Pipes pipes;
    const Started started = start(*admission, tree.configuration(), pipes);
    EXPECT_EQ(started.child, nullptr) << testCase.name;
    EXPECT_EQ(started.failure, testCase.failure) << testCase.name;
  }
}

// The bytes read through the kit's system calls from the file the count watches (by device and inode).
dev_t watchedDevice = 0;
ino_t watchedInode = 0;
std::int64_t watchedBytesRead = 0;
ssize_t countingRead(int descriptor, void* buffer, size_t count) {
  const ssize_t read = realSystemCalls().read(descriptor, buffer, count);
  struct stat status{};
  if (read > 0 && realSystemCalls().fstat(descriptor, &status) == 0 && status.st_dev == watchedDevice &&
      status.st_ino == watchedInode) {
    watchedBytesRead += read;
  }
  return read;
}

// One check's launch (the admission's issue, its start's re-verification and the proof of the running child)
// reads the program that runs once, not once for each look at it: for a node server that is 100 MB a time.
TEST(MCPStdioChildLaunch, AnAdmissionAndItsStartReadTheRuntimeOnce) {
  StdioServerTree native("", {"-u"});
  installNativeServer(native);
  StdioServerTree python("#!/usr/bin/env python3\nimport sys\nfor line in sys.stdin:\n    sys.stdout.write(line)\n"
                         "    sys.stdout.flush()\n",
                         {"--stdio"});
  for (const StdioServerTree* tree : {&native, &python}) {
    const auto record = tree->reviewedRecord();
    const std::string runtime = record.interpreterPath.value_or(tree->program());
    struct stat status{};
    ASSERT_EQ(::stat(runtime.c_str(), &status), 0) << runtime;
    watchedDevice = status.st_dev;
    watchedInode = status.st_ino;
    watchedBytesRead = 0;
    // A check after the review's own reading was forgotten.
    mcp_file::forgetRememberedDigests();
    SystemCalls calls = realSystemCalls();
    calls.read = &countingRead;
    const ScopedSystemCalls scoped(calls);
    const auto manager = testing::managerOf({record});
    auto issue = manager->issueStdioLaunchAdmission(record.sourceID, tree->coordinates());
    ASSERT_NE(issue.admission, nullptr) << issue.evaluation.reason;
    Pipes pipes;
    const Started started = start(*issue.admission, tree->configuration(), pipes);
    ASSERT_NE(started.child, nullptr) << started.failure;
    ASSERT_EQ(::write(pipes.input.get(), "ping\n", 5), 5);
    EXPECT_EQ(pipes.line(), "ping") << runtime;
    pipes.input = UniqueDescriptor();
    EXPECT_EQ(started.child->waitForExitStatus(), 0);
    // Whole once; beside that only its first bytes, where its kind (ELF or an interpreter line) is judged.
    EXPECT_GE(watchedBytesRead, status.st_size) << runtime;
    EXPECT_LT(watchedBytesRead, 2 * status.st_size) << runtime << " was read in full more than once";
  }
}

// A script's interpreter was bound when it was reviewed: another program of that name put earlier on $PATH is
// refused, where taking it would have run it under the review.
TEST(MCPStdioChildLaunch, AnInterpreterSwappedOnPathIsRefusedAtAdmission) {
  StdioServerTree tree("#!/usr/bin/env python3\nimport sys\nsys.stdin.read()\n", {"--stdio"});
  const auto record = tree.reviewedRecord();
  ASSERT_TRUE(record.interpreterPath.has_value());
  EXPECT_TRUE(record.interpreterPath->starts_with("/"));
  const auto manager = testing::managerOf({record});
  EXPECT_NE(manager->issueStdioLaunchAdmission(record.sourceID, tree.coordinates()).admission, nullptr);

  testing::TemporaryDirectory earlier;
  const fs::path impostor = fs::canonical(earlier.path()) / "python3";
  fs::copy_file("/usr/bin/cat", impostor);
  testing::ScopedEnvironment environment;
  environment.set("PATH", impostor.parent_path().string() + ":" + std::getenv("PATH"));
  const auto issue = manager->issueStdioLaunchAdmission(record.sourceID, tree.coordinates());
  EXPECT_EQ(issue.admission, nullptr);
  EXPECT_EQ(issue.evaluation.reason, "stdio_launch_runtime_identity_unproven");
  EXPECT_EQ(issue.evaluation.disposition, MCPConnectionDisposition::needsReview);
}

// The child whose end the look at its running program brings about, left unreaped as the launch holds it.
pid_t endedAtItsLook = 0;
int openEndingTheChild(const char* path, int flags, mode_t mode) {
  if (endedAtItsLook > 0 && path == "/proc/" + std::to_string(endedAtItsLook) + "/exe") {
    ::kill(endedAtItsLook, SIGKILL);
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(endedAtItsLook), &ended, WEXITED | WNOWAIT);
  }
  return realSystemCalls().open(path, flags, mode);
}

// The child is checked as it runs: one that changed since it was started is refused and ended, group and all;
// one that ended as it was looked at (failing at once, or killed) is refused as changed, with how it ended, never
// as one running other code.
TEST(MCPStdioChildLaunch, AChildThatIsNoLongerTheReviewedOneIsRefusedAndItsGroupEnded) {
  struct Case {
    const char* name;
    const char* script;
    const char* failure;
  };
  const Case cases[] = {
      {"replaced its descriptor 3", "exec 3</dev/null\necho ready\nwhile read -r line; do :; done\n",
       "MCP stdio child launch identity was not proven (childInheritedFileUnproven)."},
      {"ran another program", "exec /usr/bin/python3 -c 'import sys; print(\"ready\", flush=True); sys.stdin.read()'\n",
       "MCP stdio child launch identity was not proven (childRuntimeCodeUnproven)."},
      {"left its folder, with a child of its own", "cd /\nsleep 300 &\necho ready\nwait\n",
       "MCP stdio child launch identity was not proven (childWorkingDirectoryUnproven)."},
      {"ended", "exit 0\n",
       "MCP stdio child launch identity was not proven (childBirthIdentityUnproven). The server had ended (exit status "
       "0)."},
      {"ended as its program was looked at", "echo ready\nwhile read -r line; do :; done\n",
       "MCP stdio child launch identity was not proven (childIdentityChanged). The server had ended (signal 9)."},
  };
  for (const Case& testCase : cases) {
    StdioServerTree tree(std::string("#!/bin/sh\n") + testCase.script, {"--stdio"});
    const auto [manager, admission] = admissionFor(tree);
    ASSERT_NE(admission, nullptr);
    Pipes pipes;
    pid_t child = 0;
    // The check waits until the child says it has done its deed (or, ending, closed its output).
    const Started started = start(*admission, tree.configuration(), pipes,
                                  [&](pid_t pid, std::uint64_t generation, const MCPPreparedStdioLaunch& prepared) {
                                    child = pid;
                                    if (testCase.name == std::string("ended")) {
                                      siginfo_t ended{};  // ended, and left unreaped
                                      ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
                                    } else {
                                      EXPECT_EQ(pipes.line(), "ready");
                                    }
                                    const bool endsAtTheLook =
                                        testCase.name == std::string("ended as its program was looked at");
                                    endedAtItsLook = endsAtTheLook ? pid : 0;
                                    SystemCalls calls = realSystemCalls();
                                    if (endsAtTheLook) calls.open = &openEndingTheChild;
                                    const ScopedSystemCalls scoped(calls);
                                    MCPChildLaunchVerifier::verify(pid, generation, prepared);
                                  });
    EXPECT_EQ(started.child, nullptr) << testCase.name;
    EXPECT_EQ(started.failure, testCase.failure) << testCase.name;
    ASSERT_GT(child, 1);
    EXPECT_TRUE(gone(child)) << testCase.name;  // reaped
    EXPECT_TRUE(groupEnded(child)) << testCase.name << ": a process of its group still runs";
  }
}

TEST(MCPChildLaunchVerifier, RefusesWhatCannotBeAChildOfThisUser) {
  StdioServerTree tree(kShellEcho, {"--stdio"});
  const MCPPreparedStdioLaunch prepared = MCPPreparedStdioLaunch::prepare(consumedMaterial(tree));
  const auto refusal = [&](pid_t pid, std::uint64_t generation) {
    try {
      MCPChildLaunchVerifier::verify(pid, generation, prepared);
    } catch (const MCPStdioLaunchIdentityFailure& failure) {
      return failure.code();
    }
    return LaunchError::admissionUnavailable;
  };
  EXPECT_EQ(refusal(0, 1), LaunchError::childBirthIdentityUnproven);
  EXPECT_EQ(refusal(1, 1), LaunchError::childBirthIdentityUnproven);
  EXPECT_EQ(refusal(::getpid(), 0), LaunchError::childBirthIdentityUnproven);
  // This very process is of this user and born once, but runs another program.
  EXPECT_EQ(refusal(::getpid(), 1), LaunchError::childRuntimeCodeUnproven);
}

}  // namespace
}  // namespace roridud

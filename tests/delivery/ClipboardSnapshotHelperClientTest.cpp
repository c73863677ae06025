/*
 * Runs the snapshot client against shell scripts that stand in for its helper, and checks what
 * comes back: a decoded clipboard snapshot or one failure value. A capture checks the helper file,
 * starts it, reads one frame from its standard output and waits for it to end, all within a
 * deadline. The scripts leave files in the fixture's temporary folder, and through these a test
 * sees what the helper was given, which process it was, or that it did not run. Real processes are
 * started, so most tests use a generous time budget and only those about time set a short one.
 */
#include "delivery/ClipboardSnapshotHelperClient.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Base64.hpp"
#include "base/async/SystemClock.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using Failure = PasteboardSnapshotCaptureFailure;
namespace fs = std::filesystem;

// When a copy of this test program is started as the helper (the installed-beside check below), it answers an empty frame for
// the change count it was asked for, before gtest sees the arguments.
const bool kAnsweredAsHelper = [] {
  // A static initializer is handed no argc or argv, so the arguments are read from /proc, where
  // each ends with a zero byte.
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  // A helper gets five arguments: the program, "snapshot", the clipboard name in base64, the
  // change count and the patience in milliseconds. With "42" as the fourth, the frame below
  // carries 42. An ordinary test run does not match and goes on to gtest.
  if (arguments.size() != 5 || arguments[1] != "snapshot") return false;
  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = std::stoll(arguments[3]);
  // Only the frame may reach standard output. Leaving through _exit before main keeps gtest's own
  // output from following it.
  const Bytes frame = ClipboardSnapshotWireCodec::encode(envelope);
  (void)!::write(STDOUT_FILENO, frame.data(), frame.size());
  ::_exit(0);
}();

// A clipboard that only answers its change count and name: the helper, not this process, reads the contents.
class CountOnlyPasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override { return count; }
  std::string name() override { return clipboardName; }
  std::int64_t clearContents() override { return count; }
  bool setString(std::string_view, std::string_view) override { return false; }
  bool writeItems(const std::vector<Item>&) override { return false; }
  std::vector<Item> items() override { return {}; }
  std::optional<std::string> string(std::string_view) override { return std::nullopt; }
  bool ownerUnresponsive() override { return false; }
  bool handOverToClipboardManager() override { return false; }
  bool watchRead(std::int64_t, std::int32_t, std::function<void()>) override { return false; }

  // Frames in these tests carry 42 to be accepted; one carrying 41 is reported as a clipboard
  // changed during the capture.
  std::int64_t count = 42;
  std::string clipboardName = "CLIPBOARD";
};

std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed process that nobody
// has waited for still exists as a zombie, so this is true only after it was reaped.
bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ClipboardSnapshotHelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/roridud-helper-client-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Both would be passed on to the helper, and the exact comparison of its environment would
    // then depend on the machine running the tests.
    environment_.unset("DISPLAY");
    environment_.unset("XAUTHORITY");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A helper stand-in: a shell script with `body`, owner-only.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const fs::path path = folder_ / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the script must be closed before it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Stores an encoded frame on disk so that a script can answer with it by a plain cat.
  std::string frameFile(const std::string& name, const ClipboardSnapshotWireEnvelope& envelope) {
    const fs::path path = folder_ / name;
    const Bytes frame = ClipboardSnapshotWireCodec::encode(envelope);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                static_cast<std::streamsize>(frame.size()));
    return path;
  }
  // The budget is the tests' process budget, above the production cap, unless a test is about the budget.
  static ClipboardSnapshotHelperConfiguration configurationFor(const std::string& executable,
                                                               double timeout = testing::processBudgetSeconds) {
    ClipboardSnapshotHelperConfiguration configuration;
    configuration.executableURL = executable;
    // With the requirement on, a script in the temporary folder is refused before it starts, as
    // the test with the foreign helper shows.
    configuration.requiresSignedBundle = false;
    configuration.timeout = timeout;
    // The cap must be raised along with the time-out, since the smaller of the two counts and the
    // default cap is two seconds.
    configuration.maximumTimeout = testing::processBudgetSeconds;
    return configuration;
  }
  // The default deadline is the largest 64-bit value, so the configured time-out decides. Each
  // call makes its own client, which is gone again when the result is returned.
  std::variant<CapturedPasteboardSnapshot, Failure> capture(const ClipboardSnapshotHelperConfiguration& configuration,
                                                            std::uint64_t deadline = ~std::uint64_t{0}) {
    ClipboardSnapshotHelperClient client(configuration, SystemClock::shared());
    return client.capture(pasteboard_, deadline);
  }
  // An empty result means the capture succeeded.
  static std::optional<Failure> failureOf(const std::variant<CapturedPasteboardSnapshot, Failure>& result) {
    if (const auto* failure = std::get_if<Failure>(&result)) return *failure;
    return std::nullopt;
  }

  fs::path folder_;
  CountOnlyPasteboard pasteboard_;
  testing::ScopedEnvironment environment_;
};

TEST_F(ClipboardSnapshotHelperClientTest, AcceptsOneFrameAndStartsTheHelperWithOnlyItsArgumentsAndEnvironment) {
  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = 42;
  envelope.items = {{{"text/plain;charset=utf-8", toBytes("one")}, {"text/html", toBytes("<i>one</i>")}},
                    {{"image/png", Bytes{0x89, 'P'}}}};
  const std::string frame = frameFile("frame.bin", envelope);
  const std::string folder = folder_.string();
  // The script writes down its arguments, environment, home listing, standard input and error, and
  // umask, each to its own file. Nothing but the final cat writes to standard output, so the
  // client reads exactly one frame.
  const std::string helper = script(
      "helper", "printf '%s\\n' \"$@\" > " + folder + "/arguments\ntr '\\0' '\\n' < /proc/$$/environ > " + folder +
                    "/environment\n[ -d \"$HOME\" ] && ls -A \"$HOME\" > " + folder + "/home\nreadlink /proc/$$/fd/0 /proc/$$/fd/2 > " +
                    folder + "/standard\ngrep Umask /proc/$$/status > " + folder + "/umask\nexec cat " + frame);
  // The client is kept in a variable because its home folder is examined after the capture, and
  // that folder is removed with the client.
  ClipboardSnapshotHelperClient client(configurationFor(helper), SystemClock::shared());
  // The program's own umask is the usual 022; what the helper writes is the user's alone all the same.
  const mode_t programMask = ::umask(022);
  const auto result = client.capture(pasteboard_, ~std::uint64_t{0});
  ::umask(programMask);

  ASSERT_EQ(failureOf(result), std::nullopt);
  const auto& captured = std::get<CapturedPasteboardSnapshot>(result);
  EXPECT_EQ(captured.changeCount, 42);
  ASSERT_EQ(captured.snapshot.items.size(), 2u);
  EXPECT_EQ(captured.snapshot.items[0],
            (Pasteboard::Item{{"text/plain;charset=utf-8", toBytes("one")}, {"text/html", toBytes("<i>one</i>")}}));
  EXPECT_EQ(captured.snapshot.items[1], (Pasteboard::Item{{"image/png", Bytes{0x89, 'P'}}}));

  // The last argument is the helper's own patience with the owner, in milliseconds: production's 10 s.
  EXPECT_EQ(readWholeFile(folder_ / "arguments"), "snapshot\n" + base64::encode(asBytes("CLIPBOARD")) + "\n42\n10000\n");
  // Comparing the whole text also shows that no other variable was passed.
  EXPECT_EQ(readWholeFile(folder_ / "environment"),
            "PATH=/usr/bin:/bin\nHOME=" + client.helperHome() + "\nTMPDIR=/tmp\nLANG=C\n");
  EXPECT_EQ(readWholeFile(folder_ / "home"), "");
  struct stat home {};
  ASSERT_EQ(::stat(client.helperHome().c_str(), &home), 0);
  // Read and search permission without any write bit: the home exists but is not meant to be
  // filled.
  EXPECT_EQ(home.st_mode & 0777, 0555u);
  // Standard input is empty and error messages are dropped; only standard output leads back to the
  // client.
  EXPECT_EQ(readWholeFile(folder_ / "standard"), "/dev/null\n/dev/null\n");
  EXPECT_EQ(readWholeFile(folder_ / "umask"), "Umask:\t0077\n");
}

TEST_F(ClipboardSnapshotHelperClientTest, HelperHomesLeftByEndedProcessesAreRemovedAndOthersKept) {
  // The client creates its home under TMPDIR, so here it shares a folder with the leftovers made
  // below.
  environment_.set("TMPDIR", folder_.string());
  // Gives a process number that was real but no longer names a process. It must be waited for
  // first, since a zombie would still count as existing.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  // Only this folder meets every condition for removal: its name carries the number of an ended
  // process and it is empty. The next three each miss one: the parent process is still running,
  // the name has no process number, or the folder holds a file.
  const fs::path left = folder_ / ("roridud-helper-home." + std::to_string(ended) + ".aB3dE9");
  const fs::path running = folder_ / ("roridud-helper-home." + std::to_string(::getppid()) + ".xY7wQ2");
  const fs::path unnamed = folder_ / "roridud-helper-home.Qw3rTy";
  const fs::path holding = folder_ / ("roridud-helper-home." + std::to_string(ended) + ".notEmpty");
  for (const fs::path& home : {left, running, unnamed, holding}) fs::create_directory(home);
  std::ofstream(holding / "kept") << "x";

  {
    ClipboardSnapshotHelperClient client(configurationFor("/bin/false"), SystemClock::shared());
    EXPECT_EQ(fs::path(client.helperHome()).parent_path(), folder_);
    EXPECT_TRUE(fs::path(client.helperHome()).filename().string().starts_with(
        "roridud-helper-home." + std::to_string(::getpid()) + "."));
    // No capture has been made yet, so the clearing up is done when the client is constructed.
    EXPECT_FALSE(fs::exists(left)) << "the home of a process no longer running is taken away";
    for (const fs::path& home : {running, unnamed, holding}) EXPECT_TRUE(fs::exists(home)) << home;
  }
  // Its own goes with the client.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 3);
}

TEST_F(ClipboardSnapshotHelperClientTest, TheHelperIsGivenTheDisplayAndItsAuthorityFileOnly) {
  environment_.set("DISPLAY", ":77");
  environment_.set("XAUTHORITY", "/run/user/1000/xauth");
  // Set in this process only to show that it is left out of the helper's environment, which is
  // compared as a whole below.
  environment_.set("RORIDUD_SECRET_PROBE", "must not pass");
  const std::string folder = folder_.string();
  ClipboardSnapshotHelperClient client(
      configurationFor(script("helper", "tr '\\0' '\\n' < /proc/$$/environ > " + folder + "/environment\nexit 65")),
      SystemClock::shared());
  // The script ends with 65 after writing its file, so the capture fails as expected and the
  // environment can still be read.
  EXPECT_EQ(failureOf(client.capture(pasteboard_, ~0ull)), Failure::representationUnavailable);
  EXPECT_EQ(readWholeFile(folder_ / "environment"), "PATH=/usr/bin:/bin\nHOME=" + client.helperHome() +
                                                        "\nTMPDIR=/tmp\nLANG=C\nDISPLAY=:77\nXAUTHORITY=/run/user/1000/xauth\n");
}

TEST_F(ClipboardSnapshotHelperClientTest, CapturesOnOneClientMayRunAtTheSameTime) {
  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = 42;
  // Larger than the usual 64 KiB of a Linux pipe, so each helper has to wait for its reader and
  // the captures have a chance to overlap.
  envelope.items = {{{"text/plain;charset=utf-8", Bytes(300'000, 'q')}}};
  ClipboardSnapshotHelperClient client(configurationFor(script("helper", "exec cat " + frameFile("frame.bin", envelope))),
                                       SystemClock::shared());
  // Starts out as failures, so a thread that stored no result would be noticed.
  std::vector<std::optional<Failure>> failures(4, Failure::helperUnavailable);
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < failures.size(); ++index) {
    // The index is copied because the loop goes on changing it. Each thread writes only its own
    // element, which needs no lock.
    threads.emplace_back([&, index] { failures[index] = failureOf(client.capture(pasteboard_, ~0ull)); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::optional<Failure>>(4, std::nullopt));
}

TEST_F(ClipboardSnapshotHelperClientTest, MapsEveryWayTheHelperEnds) {
  ClipboardSnapshotWireEnvelope otherCount;
  otherCount.changeCount = 41;
  const std::string otherFrame = frameFile("other.bin", otherCount);
  struct Case {
    std::string body;
    Failure expected;
  };
  // Exit codes 64 to 67 each have a fixed meaning; other codes and signals count as a broken
  // protocol. A clean exit with no output, or with four bytes, is not a frame either. In the last
  // row a whole frame with the wrong count is followed by exit 65: the exit code wins, otherwise
  // the result would be changedDuringCapture.
  const std::vector<Case> cases = {
      {"exit 64", Failure::helperProtocolInvalid},
      {"exit 65", Failure::representationUnavailable},
      {"exit 66", Failure::changedDuringCapture},
      {"exit 67", Failure::helperResourceLimit},
      {"exit 68", Failure::helperProtocolInvalid},
      {"exit 1", Failure::helperProtocolInvalid},
      {"kill -TERM $$", Failure::helperProtocolInvalid},
      {"kill -KILL $$", Failure::helperProtocolInvalid},
      {"kill -SEGV $$", Failure::helperProtocolInvalid},
      {"exit 0", Failure::helperProtocolInvalid},
      {"printf 'VLPB'", Failure::helperProtocolInvalid},
      {"exec cat " + otherFrame, Failure::changedDuringCapture},
      {"cat " + otherFrame + "; exit 65", Failure::representationUnavailable},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.body);
    EXPECT_EQ(failureOf(capture(configurationFor(script("ending" + std::to_string(index++), testCase.body)))),
              testCase.expected);
  }
}

TEST_F(ClipboardSnapshotHelperClientTest, AHelperPastItsBudgetIsEndedAndTimesOut) {
  const std::string folder = folder_.string();
  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = 42;
  const std::string frame = frameFile("frame.bin", envelope);
  // The first never answers. The second sends a whole valid frame but stays, which shows that a
  // capture also needs the helper to end. The third ignores TERM, so it takes a KILL. In the first
  // two, exec keeps the process number that was written to the file.
  const std::vector<std::pair<std::string, std::string>> helpers = {
      {"silent", "echo $$ > " + folder + "/silent.pid\nexec sleep 30"},
      {"answersButStays", "echo $$ > " + folder + "/answersButStays.pid\ncat " + frame + "\nexec sleep 30"},
      {"ignoresTERM", "echo $$ > " + folder + "/ignoresTERM.pid\ntrap '' TERM\nwhile :; do sleep 1; done"},
  };
  for (const auto& [name, body] : helpers) {
    SCOPED_TRACE(name);
    // A budget of 0.65 seconds against scripts that would run for 30 seconds or without end.
    EXPECT_EQ(failureOf(capture(configurationFor(script(name, body), 0.65))), Failure::helperTimedOut);
    const pid_t pid = std::stoi(readWholeFile(folder_ / (name + ".pid")));
    EXPECT_TRUE(processIsGone(pid)) << "the helper must be ended and reaped before the capture returns";
  }
}

TEST_F(ClipboardSnapshotHelperClientTest, OutputIsBoundedByTheLargestFrame) {
  // Exactly the largest output is read whole (and, being zeros, is no frame); one byte more is refused.
  EXPECT_EQ(failureOf(capture(configurationFor(script("largest", "exec head -c 34603012 /dev/zero")))),
            Failure::helperProtocolInvalid);
  // The different failures show how far each output got: the largest one is read and then rejected
  // as a frame, the longer one is stopped by the size limit.
  EXPECT_EQ(failureOf(capture(configurationFor(script("over", "exec head -c 34603013 /dev/zero")))),
            Failure::helperOutputExceeded);
}

// The stand-in takes 256 MiB at once and waits to be ended: only the memory limit can end it.
TEST_F(ClipboardSnapshotHelperClientTest, AHelperAboveItsMemoryLimitIsEnded) {
  auto configuration = configurationFor(RORIDUD_MEMORY_HOG);
  configuration.maximumResidentBytes = 67'108'864;
  EXPECT_EQ(failureOf(capture(configuration)), Failure::helperResourceLimit);
}

TEST_F(ClipboardSnapshotHelperClientTest, RefusesBeforeStartingAnything) {
  // The script creates this file as soon as it runs. The cases below share it, so the check at the
  // end covers them all.
  const std::string marker = (folder_ / "started").string();
  const std::string helper = script("marks", "touch " + marker + "\nexit 0");

  EXPECT_EQ(failureOf(ClipboardSnapshotHelperClient(std::nullopt, SystemClock::shared()).capture(pasteboard_, ~0ull)),
            Failure::helperUnavailable);
  // A time-out can be too short to be accepted at all: 0.04 seconds is refused as invalid, not
  // reported as timed out.
  auto shortTimeout = configurationFor(helper, 0.04);
  EXPECT_EQ(failureOf(capture(shortTimeout)), Failure::helperProtocolInvalid);
  auto notANumber = configurationFor(helper, std::nan(""));
  EXPECT_EQ(failureOf(capture(notANumber)), Failure::helperProtocolInvalid);
  auto smallMemory = configurationFor(helper);
  // 32 MiB is refused as a setting, while the 64 MiB of the memory test is accepted.
  smallMemory.maximumResidentBytes = 33'554'432;
  EXPECT_EQ(failureOf(capture(smallMemory)), Failure::helperProtocolInvalid);
  const auto now = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
  // The caller's deadline has already passed by one nanosecond, so there is no time in which to
  // start a helper.
  EXPECT_EQ(failureOf(capture(configurationFor(helper), now - 1)), Failure::helperTimedOut);
  pasteboard_.count = -1;
  EXPECT_EQ(failureOf(capture(configurationFor(helper))), Failure::helperProtocolInvalid);
  // Put back so that the next refusal is due to the name's length alone.
  pasteboard_.count = 42;
  pasteboard_.clipboardName = std::string(4097, 'n');
  EXPECT_EQ(failureOf(capture(configurationFor(helper))), Failure::typeIdentifierTooLarge);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ClipboardSnapshotHelperClientTest, TheBudgetIsTheTimeoutCappedAtTwoSecondsAndTheCallersDeadline) {
  ClipboardSnapshotHelperConfiguration configuration;
  using Deadline = std::variant<std::uint64_t, Failure>;
  // The deadline is computed from the numbers passed in, without a clock, so results can be
  // compared exactly in nanoseconds.
  const std::uint64_t now = 1'000'000'000;
  // The default time-out is 0.65 seconds: 1,000,000,000 + 650,000,000.
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, ~0ull), Deadline(now + 650'000'000));
  configuration.timeout = 5;
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, ~0ull), Deadline(now + 2'000'000'000));
  // The earliest limit wins: 0.1 seconds from the caller, against the 2-second cap and the
  // 5-second time-out.
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, now + 100'000'000),
            Deadline(now + 100'000'000));
  // A deadline equal to the present leaves no time and already counts as passed.
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, now), Deadline(Failure::helperTimedOut));
  // Adding two seconds to a time this close to the largest 64-bit value would wrap round to a
  // small number, a deadline long past. It is reported as invalid instead.
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, ~0ull - 10, ~0ull),
            Deadline(Failure::helperProtocolInvalid));
  // An infinite time-out is refused, not cut down to the cap.
  configuration.timeout = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, ~0ull),
            Deadline(Failure::helperProtocolInvalid));
  // Only a raised cap lets a longer time-out through.
  configuration.timeout = 5;
  configuration.maximumTimeout = 60;
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, ~0ull), Deadline(now + 5'000'000'000));
  configuration.maximumTimeout = std::nan("");
  EXPECT_EQ(ClipboardSnapshotHelperClient::helperDeadline(configuration, now, ~0ull),
            Deadline(Failure::helperProtocolInvalid));
}

TEST_F(ClipboardSnapshotHelperClientTest, UnsafeHelperFilesAreRefused) {
  const std::string marker = (folder_ / "started").string();
  const std::string body = "touch " + marker + "\nexit 0";
  const std::string target = script("target", body);
  const fs::path link = folder_ / "link";
  fs::create_symlink(target, link);
  const std::string linked = script("linked", body);
  fs::create_hard_link(linked, folder_ / "second-name");
  // Each entry departs in one way from a script that would otherwise be started. The mode is set
  // by chmod, so the umask does not take away the write bits that the second and third entries
  // need.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"symbolic link", link.string()},
      {"group-writable", script("groupWritable", body, 0770)},
      {"writable by others", script("otherWritable", body, 0707)},
      {"second hard link", linked},
      {"not executable", script("notExecutable", body, 0600)},
      {"empty", [&] {
         // Written without script(), which would put its first line into the file and so make it
         // non-empty.
         const std::string path = (folder_ / "empty").string();
         // The braces matter: with parentheses this would declare a variable named path instead of
         // creating the file.
         std::ofstream{path};
         ::chmod(path.c_str(), 0700);
         return path;
       }()},
      {"missing", (folder_ / "missing").string()},
      {"a folder", folder_.string()},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf(capture(configurationFor(path))), Failure::helperUnavailable);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ClipboardSnapshotHelperClientTest, AHelperSwappedOnDiskBeforeTheLaunchIsEndedAndRefused) {
  const std::string folder = folder_.string();
  const std::string helper = script("helper", "exec sleep 30");
  const std::string replacement = script("replacement", "touch " + folder + "/replacement-ran\nexec sleep 30");
  ClipboardSnapshotHelperClient client(configurationFor(helper), SystemClock::shared());
  // Runs after the file was checked and before it is started. The rename puts another file under
  // the same name, while the checked one stays open in the client.
  client.setBeforeLaunchForTesting([&] { fs::rename(replacement, helper); });

  // helperUnavailable and not helperTimedOut: the swap is the reason, not a sleeping script that
  // used up its budget.
  EXPECT_EQ(failureOf(client.capture(pasteboard_, ~0ull)), Failure::helperUnavailable);
  // What was started is the file that was checked (held open since the check), never the one swapped in.
  EXPECT_FALSE(fs::exists(folder_ / "replacement-ran"));
}

TEST_F(ClipboardSnapshotHelperClientTest, AHelperBesideTheProgramPassesTheIdentityRequirementAndAForeignOneDoesNot) {
  // The production settings look for the helper in the folder of the running program, which here
  // is the test program.
  ClipboardSnapshotHelperConfiguration beside = *ClipboardSnapshotHelperConfiguration::production();
  ASSERT_TRUE(beside.requiresSignedBundle);
  EXPECT_EQ(fs::path(beside.executableURL).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  // A copy of this program installed beside it answers as the helper.
  ASSERT_TRUE(fs::copy_file("/proc/self/exe", beside.executableURL, fs::copy_options::overwrite_existing));
  ::chmod(beside.executableURL.c_str(), 0700);
  // The start of a whole test program is given more time than production allows its helper.
  beside.timeout = beside.maximumTimeout = testing::processBudgetSeconds;
  const auto result = capture(beside);
  // Removed before the assertions, so that a failing one does not leave the copy beside the
  // program.
  fs::remove(beside.executableURL);
  ASSERT_EQ(failureOf(result), std::nullopt);
  // The copy took this number from its own arguments, so it did run as the helper.
  EXPECT_EQ(std::get<CapturedPasteboardSnapshot>(result).changeCount, 42);

  // A file of our own anywhere else never passes, even one owned by root.
  auto foreign = configurationFor(script("foreign", "exit 0"));
  foreign.requiresSignedBundle = true;
  // Had the script been started, its empty output would have given helperProtocolInvalid. This
  // failure shows it was refused beforehand.
  EXPECT_EQ(failureOf(capture(foreign)), Failure::helperUnavailable);
}

TEST_F(ClipboardSnapshotHelperClientTest, AHelperStillEndingAfterTheKillIsReapedLater) {
  const std::string folder = folder_.string();
  ClipboardSnapshotHelperClient client(
      configurationFor(script("stubborn", "echo $$ > " + folder + "/stubborn.pid\ntrap '' TERM\nwhile :; do sleep 1; done"), 2.0),
      SystemClock::shared());
  // No patience at all: the capture goes on before the killed helper is gone, as on a loaded machine.
  client.setEndingPatienceForTesting({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  // The script ignores TERM and nothing waits for it after the kill, so the capture may return
  // while the process still exists.
  EXPECT_EQ(failureOf(client.capture(pasteboard_, ~0ull)), Failure::helperTimedOut);
  const pid_t pid = std::stoi(readWholeFile(folder_ / "stubborn.pid"));
  bool gone = processIsGone(pid);
  // Nothing more is asked of the client here: the reaping has to happen without another capture.
  // The loop checks every 10 milliseconds and gives up after the test budget, so a zombie left
  // behind fails the test instead of hanging it.
  for (const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !gone && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = processIsGone(pid);
  }
  EXPECT_TRUE(gone) << "a killed helper must not stay behind as a zombie";
}

}  // namespace
}  // namespace roridud

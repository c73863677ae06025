/*
 * Starts real programs on a private desktop and checks when the inspector gives a process an
 * identity digest and when it gives none. A test launches a child through the fixture, waits until
 * the child has reached the state of interest, then asks for the digest by pid, which the first
 * test also feeds into the generated-text trust check. Waiting comes first because the answer
 * depends on what the kernel shows for that pid at that moment: executable, environment and mapped
 * libraries. Two tests also run the looks under strace to show that a repeated look is cheap, and
 * skip where strace cannot attach. Children, temporary folders and inspectors belong to one test,
 * while the desktop and its accessibility backend are shared by the whole program.
 */
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "LinuxDesktop.hpp"
#include "base/Hex.hpp"
#include "delivery/GeneratedTextTargetTrust.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Registration has to happen before the tests run, so it is done by initialising a namespace-scope
// constant. GoogleTest owns and deletes the environment; the pointer itself is not used again.
const ::testing::Environment* const kLinuxDesktopTearDown =
    ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());

// Serves as the program to launch, as the application name to trust and as a target's bundle ID.
// The checksum test also spells out this program's package files and its path without the leading
// slash, so a change here must be carried over there.
constexpr const char* kSystemEditor = "/usr/bin/mousepad";

class DebianPackageCodeIdentityInspectorTest : public ::testing::Test {
 protected:
  // A skip or failure raised in SetUp keeps the test body from running. The bodies rely on that:
  // the desktop's backend pointer stays null when the session could not start.
  void SetUp() override { RORIDUD_REQUIRE_LINUX_DESKTOP(); }

  // Runs `program` and waits until the process runs it (after exec), with `extra` added to its environment.
  static std::unique_ptr<testing::ChildProgram> run(const std::vector<std::string>& arguments,
                                                    const std::map<std::string, std::string>& extra = {}) {
    auto environment = testing::linuxDesktop().session.childEnvironment();
    // An extra variable replaces a session variable of the same name.
    for (const auto& [name, value] : extra) environment[name] = value;
    auto child = std::make_unique<testing::ChildProgram>(arguments, environment);
    const auto link = "/proc/" + std::to_string(child->pid()) + "/exe";
    // The kernel's exe link holds the resolved path, so a symlinked program name would never
    // compare equal without this. It throws when the program is not installed.
    const auto expected = std::filesystem::canonical(arguments.front());
    // Reaching the deadline is not reported here: the child is returned either way, and callers
    // notice through its running state, its output or a missing digest.
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
      // With an error code, an unreadable link yields an empty path that simply compares unequal,
      // where the other overload would throw out of the loop.
      std::error_code error;
      // The kernel names the new executable a moment before it has laid out the new environment.
      if (std::filesystem::read_symlink(link, error) == expected &&
          std::ifstream("/proc/" + std::to_string(child->pid()) + "/environ").peek() != EOF) {
        break;
      }
      std::this_thread::yield();
    }
    return child;
  }

  // Builds a target whose bundle ID is the executable's path, as a base that tests copy and alter
  // in one field at a time.
  static TargetFingerprint textAreaOf(std::int32_t pid, std::optional<std::string> digest) {
    TargetFingerprint target;
    target.pid = pid;
    target.bundleID = kSystemEditor;
    target.role = "AXTextArea";
    target.codeIdentityDigest = std::move(digest);
    return target;
  }

  // Start time of a live process in clock ticks since boot. Call it before the process is ended:
  // with no stat file the field stays empty and stoull throws.
  static std::uint64_t startTicks(pid_t pid) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or brackets, so splitting starts
    // after the last closing one. In "123 (a b) S 1 ...", index 3 then reads "S", index 4 reads
    // "1", and the loop stops on field 22, the start time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) fields >> field;
    return std::stoull(field);
  }
  static std::uint64_t uptimeTicks() {
    double seconds = 0;
    std::ifstream("/proc/uptime") >> seconds;
    // Converts to the unit startTicks returns, so the two can be compared. At 100 ticks a second,
    // an uptime of 12.5 seconds becomes 1250; fractions of a tick are dropped.
    return static_cast<std::uint64_t>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

  // New for each test, so a proof remembered in one test cannot answer a look in another.
  DebianPackageCodeIdentityInspector inspector_;
};

// Follows one editor through proof, trust decisions, exit and restart. The digest must identify
// the running process and not just the program file, since the restarted editor runs the same file
// and still has to differ.
TEST_F(DebianPackageCodeIdentityInspectorTest, ASystemEditorIsProvenAndARestartChangesItsDigest) {
  auto editor = run({kSystemEditor});
  ASSERT_TRUE(editor->running()) << editor->errorOutput();
  EXPECT_TRUE(inspector_.isTrustedApplication(std::string(kSystemEditor)));
  const auto digest = inspector_.identityDigest(editor->pid());
  ASSERT_TRUE(digest) << "the packaged, root-owned editor must be proven";
  EXPECT_TRUE(hex::isLowercase(*digest, 64));
  EXPECT_EQ(inspector_.identityDigest(editor->pid()), digest) << "the same process keeps its digest";
  // A fresh inspector (no cache) computes the same digest.
  EXPECT_EQ(DebianPackageCodeIdentityInspector().identityDigest(editor->pid()), digest);

  const TargetFingerprint target = textAreaOf(editor->pid(), digest);
  EXPECT_TRUE(GeneratedTextTargetTrust::permits(target, inspector_.identityDigest(editor->pid()), inspector_));
  // Each altered copy differs from the permitted target in one field, so the refusal can only come
  // from that field.
  TargetFingerprint field = target;
  field.role = "AXTextField";
  EXPECT_FALSE(GeneratedTextTargetTrust::permits(field, digest, inspector_));
  TargetFingerprint other = target;
  other.bundleID = "/usr/bin/other-editor";
  EXPECT_FALSE(GeneratedTextTargetTrust::permits(other, digest, inspector_));

  // The start time counts clock ticks: let one pass so that the restart cannot share the first start's tick.
  const auto firstStart = startTicks(editor->pid());
  // The start time had to be read before this, and from here on the pid is taken from the target
  // because the editor pointer is empty.
  editor.reset();
  EXPECT_FALSE(inspector_.identityDigest(target.pid)) << "a gone process has no identity";
  // Waits for strictly later: with a first start at tick 5000, an uptime of 5000 keeps waiting and
  // 5001 ends the loop.
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       uptimeTicks() <= firstStart && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::yield();
  }
  auto restarted = run({kSystemEditor});
  const auto restartedDigest = inspector_.identityDigest(restarted->pid());
  ASSERT_TRUE(restartedDigest);
  EXPECT_NE(restartedDigest, digest);
  // Carries the new pid with the old digest. Only the digest disagrees with the current process,
  // which shows that a pid alone does not carry trust across a restart.
  TargetFingerprint stale = target;
  stale.pid = restarted->pid();
  EXPECT_FALSE(GeneratedTextTargetTrust::permits(stale, restartedDigest, inspector_));
}

// The file-status calls this process makes while `work` runs, as strace attached to all its threads counts them;
// nullopt when strace cannot attach.
std::optional<std::size_t> fileStatusCallsDuring(const std::function<void()>& work) {
  // The pid in the name keeps test programs running at the same time from sharing a trace file.
  const auto trace = std::filesystem::temp_directory_path() / ("roridud-stat-" + std::to_string(::getpid()));
  testing::ChildProgram strace({"/usr/bin/strace", "-f", "-e", "trace=%stat,%lstat,%fstat", "-o", trace.string(), "-p",
                                std::to_string(::getpid())},
                               testing::linuxDesktop().session.childEnvironment());
  // Work begun before strace is attached would go uncounted. On this path the work never runs, so
  // callers must check for nullopt before judging anything the work was to record.
  if (!strace.waitForLine("attached", testing::processBudget)) return std::nullopt;
  work();
  // An interrupt makes strace detach and leave this process running. Its exit is awaited before
  // the file is read, so that the trace is complete.
  strace.signal(SIGINT);
  if (!strace.waitForExit(testing::processBudget)) return std::nullopt;
  std::ifstream lines(trace);
  std::size_t calls = 0;
  // Counts trace lines, not calls: a call that strace splits into an unfinished and a resumed line
  // adds two, and calls from other threads are included. Limits compared with this number need
  // some slack.
  for (std::string line; std::getline(lines, line);) calls += line.find("stat") != std::string::npos ? 1 : 0;
  std::filesystem::remove(trace);
  return calls;
}

TEST_F(DebianPackageCodeIdentityInspectorTest, ALivingProcessIsProvenOnceAndCodeItLoadsLaterIsStillSeen) {
  auto editor = run({kSystemEditor});
  // Shown, with the plugins it loads while starting loaded.
  AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
  bool shown = false;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !shown && std::chrono::steady_clock::now() < bound;) {
    const auto application = backend.frontmostApplication();
    // Frontmost alone is not enough; a focused element shows that the editor has also built its
    // content.
    shown = application && application->pid == editor->pid() && backend.focusedElement(editor->pid()) != nullptr;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shown) << editor->errorOutput();
  // This first look does the expensive proof outside the trace, leaving only repeats to be
  // counted.
  const auto digest = inspector_.identityDigest(editor->pid());
  ASSERT_TRUE(digest);
  const auto again = fileStatusCallsDuring([&] {
    for (int look = 0; look < 10; ++look) EXPECT_EQ(inspector_.identityDigest(editor->pid()), digest);
  });
  // Skipping returns from the test, so the part about a library loaded later does not run either.
  if (!again) GTEST_SKIP() << "strace cannot attach here";
  // A first look walks every mapped library's directories (thousands of calls for a GTK editor).
  EXPECT_LT(*again, 100u) << "ten looks at the same living process";

  // A proven process that opens a private library afterwards is proven no longer.
  const auto folder = std::filesystem::temp_directory_path() / ("roridud-later-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto foreign = folder / "libforeign.so";
  std::filesystem::copy_file(std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libsoxr.so.0"), foreign,
                             std::filesystem::copy_options::overwrite_existing);
  const auto trigger = folder / "load";
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  // The script reports each stage on stderr and polls for the trigger file in between, which lets
  // the test place one look before the load and one after it. The final sleep keeps the process
  // alive to be inspected.
  const std::string later = "import ctypes, os, sys, time\nsys.stderr.write('ready\\n'); sys.stderr.flush()\n"
                            "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                            "ctypes.CDLL(sys.argv[2]); sys.stderr.write('loaded\\n'); sys.stderr.flush(); time.sleep(600)\n";
  const DebianPackageCodeIdentityInspector withPython({python});
  auto child = run({python, "-c", later, trigger.string(), foreign.string()});
  ASSERT_TRUE(child->waitForLine("ready", testing::processBudget)) << child->errorOutput();
  // This look must come before the trigger: the inspector needs a successful proof on record for
  // the next look to show that it is dropped.
  EXPECT_TRUE(withPython.identityDigest(child->pid()));
  // Creating the file is the signal; the script tests only that it exists.
  std::ofstream(trigger) << "";
  ASSERT_TRUE(child->waitForLine("loaded", testing::processBudget)) << child->errorOutput();
  EXPECT_FALSE(withPython.identityDigest(child->pid()));
  std::filesystem::remove_all(folder);
}

// A packaged library closed and opened again, as a process does with a plugin, was proven while it was mapped: the
// looks after each reopening find the proven process again, where each walked every library's directories anew.
TEST_F(DebianPackageCodeIdentityInspectorTest, ALibraryClosedAndOpenedAgainIsNotProvenAgain) {
  const auto folder = std::filesystem::temp_directory_path() / ("roridud-reopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string library = std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libsoxr.so.0").string();
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  // On each file named STEP-N: "close-N" closes the library, "open-N" opens it again; each is said when done.
  const std::string cycle =
      "import _ctypes, ctypes, os, sys, time\n"
      "def say(line): sys.stderr.write(line + '\\n'); sys.stderr.flush()\n"
      "def await_(name):\n"
      "  while not os.path.exists(os.path.join(sys.argv[1], name)): time.sleep(0.01)\n"
      "handle = ctypes.CDLL(sys.argv[2])._handle; say('opened')\n"
      "for n in range(3):\n"
      "  await_('close-%d' % n); _ctypes.dlclose(handle); say('closed-%d' % n)\n"
      "  await_('open-%d' % n); handle = ctypes.CDLL(sys.argv[2])._handle; say('opened-%d' % n)\n"
      "time.sleep(600)\n";
  const DebianPackageCodeIdentityInspector withPython({python});
  auto child = run({python, "-c", cycle, folder.string(), library});
  ASSERT_TRUE(child->waitForLine("opened", testing::processBudget)) << child->errorOutput();
  // Taken while the library is mapped, so the proof covers it and the later reopenings bring in
  // nothing new.
  const auto digest = withPython.identityDigest(child->pid());
  ASSERT_TRUE(digest);
  // Searches the kernel's list of mappings for the library. That list shows resolved paths, which
  // is why the library's path was made canonical.
  const auto mapped = [&] {
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(library) != std::string::npos;
  };
  std::size_t unmapped = 0;
  const auto again = fileStatusCallsDuring([&] {
    for (int n = 0; n < 3; ++n) {
      // Each round closes before it opens, in the script's own order; the reverse would leave both
      // sides waiting. For n = 1 the second pair creates "open-1" and waits for "opened-1".
      for (const auto& [step, done] : {std::pair{"close", "closed"}, std::pair{"open", "opened"}}) {
        const std::string name = std::string(step) + "-" + std::to_string(n);
        std::ofstream(folder / name) << "";
        // A failed assertion here leaves only the lambda, so strace is still stopped and the
        // folder still removed afterwards.
        ASSERT_TRUE(child->waitForLine(std::string(done) + "-" + std::to_string(n), testing::processBudget))
            << child->errorOutput();
        // The step is a plain character pointer; wrapping it in a string view compares the text
        // and not the addresses.
        if (std::string_view(step) == "close" && !mapped()) ++unmapped;
        EXPECT_EQ(withPython.identityDigest(child->pid()), digest) << name;
      }
    }
  });
  // Placed ahead of the skip so that the folder goes away on both paths.
  std::filesystem::remove_all(folder);
  if (!again) GTEST_SKIP() << "strace cannot attach here";
  // Guards the meaning of the test: if closing had left the library mapped, unchanged digests and
  // a low count would prove nothing about reopening.
  EXPECT_EQ(unmapped, 3U) << "the library was not unmapped when closed";
  // A look at a proven process reads its files but walks no directories: a handful of status calls each.
  EXPECT_LT(*again, 60U) << "six looks, each after the library was closed or opened again";
}

// Works on a private package database, so the installed one is only read. The file list first
// names the editor as packaged while the checksum disagrees; then the list is removed, leaving no
// package that claims the editor.
TEST_F(DebianPackageCodeIdentityInspectorTest, AChecksumThatNoLongerMatchesOrNoPackageGivesNoDigest) {
  auto editor = run({kSystemEditor});
  const auto database = std::filesystem::temp_directory_path() / ("roridud-dpkg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(database);
  std::filesystem::copy_file("/var/lib/dpkg/info/mousepad.list", database / "mousepad.list",
                             std::filesystem::copy_options::overwrite_existing);
  // The binary no longer matches what its package recorded (modified or replaced on disk).
  std::ofstream(database / "mousepad.md5sums") << "00000000000000000000000000000000  usr/bin/mousepad\n";
  // A new inspector is built for each state of the database, so nothing remembered from an earlier
  // look can answer.
  EXPECT_FALSE(DebianPackageCodeIdentityInspector({}, database).identityDigest(editor->pid()));
  std::filesystem::remove(database / "mousepad.list");
  EXPECT_FALSE(DebianPackageCodeIdentityInspector({}, database).identityDigest(editor->pid()));
  std::filesystem::remove_all(database);
}

TEST_F(DebianPackageCodeIdentityInspectorTest, CodeLoadedBesideThePackagedExecutableGivesNoDigest) {
  // A library that belongs to no package: a private copy of a packaged one, loaded by the editor's own loader.
  const auto folder = std::filesystem::temp_directory_path() / ("roridud-foreign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto foreign = folder / "libforeign.so";
  std::filesystem::copy_file(std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libsoxr.so.0"), foreign,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  // The library argument is optional, so one script serves both the proven and the refused case.
  // Under "-c" the first argument is "-c" itself, hence the test for more than one.
  const std::string hold = "import ctypes, sys, time\nif len(sys.argv) > 1: ctypes.CDLL(sys.argv[1])\n"
                           "sys.stderr.write('ready\\n'); sys.stderr.flush(); time.sleep(600)\n";
  const DebianPackageCodeIdentityInspector withPython({python});
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    bool proven;
  };
  // The first row is the control: it and the last row differ only in the private library, so that
  // refusal cannot be blamed on the interpreter or on the environment.
  const std::vector<Case> cases = {
      {"a packaged interpreter loading only packaged code", {python, "-c", hold}, {}, true},
      {"a preloaded library", {kSystemEditor}, {{"LD_PRELOAD", foreign.string()}}, false},
      {"a preload of a packaged library still names the loader variable",
       {kSystemEditor},
       {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libsoxr.so.0"}},
       false},
      {"a library search path", {kSystemEditor}, {{"LD_LIBRARY_PATH", folder.string()}}, false},
      {"toolkit modules", {kSystemEditor}, {{"GTK_MODULES", "foreign"}}, false},
      {"a private library opened at run time, with a clean environment", {python, "-c", hold, foreign.string()}, {},
       false},
  };
  for (const Case& c : cases) {
    auto child = run(c.arguments, c.environment);
    // Past its loader: the interpreter says so, the editor has shown its window.
    if (c.arguments.front() == python) {
      ASSERT_TRUE(child->waitForLine("ready", testing::processBudget)) << c.what << child->errorOutput();
    } else {
      AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
      for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
        const auto application = backend.frontmostApplication();
        if (application && application->pid == child->pid()) break;
        std::this_thread::yield();
      }
    }
    // A dead child would also have no digest, and the refused cases would then pass for the wrong
    // reason.
    ASSERT_TRUE(child->running()) << c.what << child->errorOutput();
    EXPECT_EQ(withPython.identityDigest(child->pid()).has_value(), c.proven) << c.what;
  }
  std::filesystem::remove_all(folder);
}

// Separates the two questions the inspector answers: being on the list of trusted names is decided
// by path alone, while a digest also needs an installed package behind the running file.
TEST_F(DebianPackageCodeIdentityInspectorTest, NamingIsNotProof) {
  // The project's test editor, even allow-listed, belongs to no installed package.
  auto testEditor = run({RORIDUD_TEST_EDITOR, "area", "x", "1"});
  // The same resolved path is used for the list entry and for the question, so the two match even
  // when the configured path contains a symlink.
  const auto testEditorPath = std::filesystem::canonical(RORIDUD_TEST_EDITOR);
  DebianPackageCodeIdentityInspector withTestEditor({testEditorPath});
  EXPECT_TRUE(withTestEditor.isTrustedApplication(testEditorPath.string()));
  EXPECT_FALSE(withTestEditor.identityDigest(testEditor->pid()));
  EXPECT_FALSE(inspector_.isTrustedApplication(testEditorPath.string()));
  EXPECT_FALSE(inspector_.identityDigest(testEditor->pid()));
  // Zero and negative numbers name no single process, and must give an empty result like a process
  // that is gone.
  EXPECT_FALSE(inspector_.identityDigest(0));
  EXPECT_FALSE(inspector_.identityDigest(-1));
  EXPECT_FALSE(inspector_.isTrustedApplication(std::nullopt));
}

}  // namespace
}  // namespace roridud

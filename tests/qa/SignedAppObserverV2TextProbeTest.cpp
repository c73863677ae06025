/*
 * Tests that a text probe is refused once the process, time window, focused field or ready file it
 * rests on no longer fits. The first tests run real children and hold snapshot and pin against
 * kill, reaping and reuse of the process number. The fixture class loads a binding, starts a child
 * and writes a ready file naming it; prepareProbe turns these into an authority, and
 * authorizesWrite checks it again after one fact has changed. Inspection, secure input and time
 * are passed in, so a refusal can be traced to its cause. The last test moves focus during a
 * capture.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TextFixtureFiles.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using qa::SignedAppObserverV2TextFixtureBinding;
using qa::SignedAppObserverV2TextFixtureProcessSnapshot;
using qa::SignedAppObserverV2TextTargetObservation;
using ProbeError = qa::SignedAppObserverV2TextFixtureError;

// A copy of sleep(1) in a folder of the test's, so that it is the user's own file as a fixture executable must be.
struct SleepingChild {
  fs::path executable;
  pid_t pid = -1;

  explicit SleepingChild(const fs::path& folder) : executable(folder / "fixture-sleep") {
    // The file is copied once per folder, so a second child started there runs the same path with
    // the same bytes; the process number test needs that for its two snapshots to agree.
    if (!fs::exists(executable)) {
      fs::copy_file("/usr/bin/sleep", executable);
      ::chmod(executable.c_str(), 0755);
    }
    start();
  }
  ~SleepingChild() { stop(); }

  void start() {
    // The child does nothing after the fork but call execl, and leaves with _exit if that fails,
    // so no destructor or exit handler of the test program runs a second time in the copy.
    pid = ::fork();
    if (pid == 0) {
      ::execl(executable.c_str(), "fixture-sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec has replaced the forked copy, /proc names this test program as the child's executable.
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    // The wait is bounded: if the fork or the exec failed, the path never matches and the loop
    // gives up once the budget is spent, leaving the caller's own checks to report it.
    while (SignedAppObserverV2TextFixtureBinding::executableURL(pid) != executable &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
  }
  // Ends the child and leaves it unreaped.
  void kill() const {
    ::kill(pid, SIGKILL);
    // WNOWAIT waits for the exit without collecting it, so the number stays taken by the ended
    // child until stop() reaps it. On return the child has exited, and a check made right
    // afterwards does not race the signal.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  void stop() {
    // A signal sent to -1 would reach every process the user may signal, and one sent to 0 the
    // whole own group, so this guard covers a failed fork as well as a second stop().
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Forgetting the number keeps the destructor from killing whoever gets it next, which in the
    // process number test is the second child.
    pid = -1;
  }
};

TEST(SignedAppObserverV2ProcessIdentityTest, ALiveChildIsProvenExactlyAndAnyDoubtGivesNothing) {
  testing::TemporaryDirectory folder;
  SleepingChild child(folder.path());
  ASSERT_EQ(SignedAppObserverV2TextFixtureBinding::executableURL(child.pid), child.executable);
  const auto snapshot = SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(child.pid);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pid, child.pid);
  // The test forks the child itself, and a fork inherits the process group and the user, so the
  // expected values are the test's own.
  EXPECT_EQ(snapshot->parentPID, ::getpid());
  EXPECT_EQ(snapshot->processGroupID, ::getpgrp());
  EXPECT_EQ(snapshot->uid, ::geteuid());
  EXPECT_EQ(snapshot->executablePath, child.executable.string());
  std::ifstream in(child.executable, std::ios::binary);
  EXPECT_EQ(snapshot->executableSHA256, crypto::sha256Hex(std::string_view(std::string(std::istreambuf_iterator<char>(in), {}))));
  EXPECT_GT(snapshot->startTimeNanoseconds, 0U);
  // Two looks at one unchanged process must agree in every field, the start time included, because
  // authorizesWrite refuses a snapshot that differs from the proven one.
  EXPECT_EQ(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(child.pid), snapshot) << "equal exactly";

  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(1));
  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(0));
  ::chmod(child.executable.c_str(), 0775);
  // Mode 0775 differs from 0755 in the group's write bit alone, and going back to 0755 is accepted
  // again below, so the mode itself is what causes the refusal.
  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(child.pid)) << "a group-writable executable";
  ::chmod(child.executable.c_str(), 0755);
  EXPECT_TRUE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(child.pid));

  // The pin is taken while the child lives; it must notice the exit even while the unreaped child
  // still holds its number.
  const auto pin = qa::TextFixtureProcessPin::open(child.pid);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->alive());
  child.kill();
  EXPECT_FALSE(pin->alive()) << "exited, not yet reaped";
  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(child.pid)) << "an exited fixture";
  // stop() resets the child's number to -1, so the number is kept here to ask about the reaped
  // process and not about -1.
  const pid_t ended = child.pid;
  child.stop();
  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(ended)) << "reaped";
}

// A process started under the number of one that ended, from the same file and by the same parent: within one
// clock tick its snapshot equals the first one's, and only the pin taken before tells them apart.
TEST(SignedAppObserverV2ProcessIdentityTest, APidGivenToAnotherProcessNeverPasses) {
  testing::TemporaryDirectory folder;
  std::optional<SleepingChild> first;
  std::optional<SleepingChild> second;
  std::optional<SignedAppObserverV2TextFixtureProcessSnapshot> before;
  std::shared_ptr<const qa::TextFixtureProcessPin> pin;
  pid_t number = -1;
  // The system hands out the number after ns_last_pid next; another process may fork in between and take it for
  // good, so each try starts from a child of its own.
  for (int attempt = 0; attempt < 50 && (!second || second->pid != number); ++attempt) {
    second.reset();
    first.emplace(folder.path());
    // The snapshot and the pin belong to the same first child and are taken while it lives; after
    // the loop they are those of the try that ended it.
    before = SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(first->pid);
    ASSERT_TRUE(before);
    pin = qa::TextFixtureProcessPin::open(first->pid);
    ASSERT_TRUE(pin);
    number = first->pid;
    // Reaping frees the number, without which the system could not give it again, and leaves first
    // with -1 so that its destruction does not kill the second child.
    first->stop();
    // For a child numbered 4321 this writes 4320, so the next fork is offered 4321. Writing needs
    // privilege; a refused write only sets the stream's error state, and the tries then run out at
    // the assertion below.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (number - 1);
    second.emplace(folder.path());
  }
  ASSERT_TRUE(second && second->pid == number) << "the number was never given again";
  EXPECT_FALSE(pin->alive());
  const auto after = SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(number);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, before->pid);
  // Equal is allowed because the start time is as coarse as a clock tick: two starts within one
  // tick give the same value.
  EXPECT_GE(after->startTimeNanoseconds, before->startTimeNanoseconds);

  testing::TextFixtureFiles files;
  auto binding = files.load(files.manifestDocument());
  ASSERT_TRUE(binding);
  files.writeReady(testing::TextFixtureFiles::readyDocument(*binding, number, {901, number, number, number, number}));
  const auto ready = binding->readReady();
  // The window from 0 to UINT64_MAX holds the moment 1, the digest is that of the current ready
  // file, and the inspection returns the proven snapshot, so the pin is what is left to refuse the
  // write.
  qa::SignedAppObserverV2TextProbeAuthority authority{SignedAppObserverV2Journey::focusDrift, ready.digest, *before, 0, UINT64_MAX, pin};
  // Even an inspection that gives the very facts proven before: the pinned process is gone.
  EXPECT_FALSE(binding->authorizesWrite(authority, 1, [] { return false; }, [&](std::int32_t) { return before; }));
}

class SignedAppObserverV2TextProbeTest : public ::testing::Test {
 protected:
  // No process is started under this number: the fixture has to be alive, while the editor is
  // known by what the observation and the ready file say.
  static constexpr std::int32_t kMousepad = 901;
  static constexpr std::uint64_t kMillisecond = 1'000'000;

  void SetUp() override {
    auto loaded = files_.load(files_.manifestDocument());
    ASSERT_TRUE(loaded);
    binding_ = *loaded;
    fixture_.emplace(files_.root.path());
    const std::int32_t f = fixture_->pid;
    ready_ = testing::TextFixtureFiles::readyDocument(binding_, f, {kMousepad, f, f, f, f});
    files_.writeReady(ready_);
    // The snapshot is made up from what the binding expects, with the runner as parent and the
    // binding's executable, while the real child is a sleep started by this test. Its live number
    // is still needed, for the pin.
    snapshot_ = SignedAppObserverV2TextFixtureProcessSnapshot{
        f, binding_.runner.pid, binding_.runner.processGroupID, binding_.runner.uid, 77,
        files_.executable.string(), binding_.fixtureExecutableSHA256};
  }

  // at(1500) is the schedule start plus 1500 * 1,000,000 ns, thus 1.5 s into the schedule.
  [[nodiscard]] std::uint64_t at(std::int64_t offsetMilliseconds) const {
    return binding_.scheduleStartedMonotonicNanoseconds + static_cast<std::uint64_t>(offsetMilliseconds) * kMillisecond;
  }

  [[nodiscard]] static TargetFingerprint fingerprint(std::int32_t pid, std::string bundle) {
    TargetFingerprint target;
    target.pid = pid;
    target.bundleID = std::move(bundle);
    target.role = "AXTextArea";
    target.elementHash = 11;
    target.selectionLocation = 0;
    target.selectionLength = 0;
    return target;
  }

  [[nodiscard]] SignedAppObserverV2TextTargetObservation mousepad() const {
    return {kMousepad, crypto::sha256Hex(std::string_view("org.xfce.mousepad")),
            fingerprint(kMousepad, "/usr/bin/mousepad")};
  }
  [[nodiscard]] SignedAppObserverV2TextTargetObservation fixtureField(bool withFingerprint = true) const {
    std::optional<TargetFingerprint> target;
    if (withFingerprint) target = fingerprint(fixture_->pid, files_.executable.string());
    return {fixture_->pid, crypto::sha256Hex(std::string_view("")), target};
  }

  // files_ is declared before fixture_, so the child is destroyed first and has ended when the
  // folder it runs from goes away.
  testing::TextFixtureFiles files_;
  SignedAppObserverV2TextFixtureBinding binding_;
  std::optional<SleepingChild> fixture_;
  json::Value ready_;
  SignedAppObserverV2TextFixtureProcessSnapshot snapshot_;
};

TEST_F(SignedAppObserverV2TextProbeTest, AProvenJourneyGetsTheMarkerItsTargetAndAnAuthorityForItsWindow) {
  const auto inspect = [&](std::int32_t) { return std::optional(snapshot_); };
  const auto preparation = binding_.prepareProbe(SignedAppObserverV2Journey::textEditWrite, mousepad(), at(1500), [] { return false; }, inspect);
  EXPECT_EQ(preparation.marker, "Roridud signed observer text fixture.");
  EXPECT_EQ(preparation.target, *mousepad().fingerprint);
  const auto& authority = preparation.authority;
  EXPECT_EQ(authority.journey, SignedAppObserverV2Journey::textEditWrite);
  EXPECT_EQ(authority.readySHA256, binding_.readReady().digest);
  EXPECT_EQ(authority.fixtureProcess, snapshot_);
  EXPECT_EQ(authority.startMonotonicNanoseconds, at(1000));
  EXPECT_EQ(authority.endMonotonicNanoseconds, at(2000));

  // The writer's re-check, right before it writes.
  const auto never = [] { return false; };
  // The end is exclusive: with a window from 1000 to 2000 ms, 1999 is still authorized and 2000 is
  // not.
  EXPECT_TRUE(binding_.authorizesWrite(authority, at(1999), never, inspect));
  EXPECT_FALSE(binding_.authorizesWrite(authority, at(2000), never, inspect)) << "the window ended";
  // The restarted process differs by a start time 10 ms later and by nothing else, which is enough
  // to refuse it.
  SignedAppObserverV2TextFixtureProcessSnapshot restarted = snapshot_;
  restarted.startTimeNanoseconds += 10 * kMillisecond;
  EXPECT_FALSE(binding_.authorizesWrite(authority, at(1500), never, [&](std::int32_t) { return std::optional(restarted); }));
  json::Value rewritten = ready_;
  rewritten["scenarios"][0]["target_pid"] = kMousepad + 1;
  files_.writeReady(rewritten);
  EXPECT_FALSE(binding_.authorizesWrite(authority, at(1500), never, inspect)) << "the ready file was rewritten";
  files_.writeReady(ready_);
  EXPECT_TRUE(binding_.authorizesWrite(authority, at(1500), never, inspect)) << "the same bytes again";
  // The inspection still returns the old snapshot here, so the refusal comes from the pin.
  fixture_->kill();
  EXPECT_FALSE(binding_.authorizesWrite(authority, at(1500), never, inspect)) << "the fixture exited";
}

TEST_F(SignedAppObserverV2TextProbeTest, SecureInputMustStayOnForTheSecureTargetUntilTheWrite) {
  const auto inspect = [&](std::int32_t) { return std::optional(snapshot_); };
  bool secure = true;
  // The lambda reads the variable by reference, so setting it to false later changes what the same
  // callback answers at the write.
  const auto secureInput = [&] { return secure; };
  const auto preparation = binding_.prepareProbe(SignedAppObserverV2Journey::secureTarget, fixtureField(), at(2000), secureInput, inspect);
  EXPECT_EQ(preparation.target.pid, fixture_->pid);
  EXPECT_TRUE(binding_.authorizesWrite(preparation.authority, at(2500), secureInput, inspect));
  secure = false;
  EXPECT_FALSE(binding_.authorizesWrite(preparation.authority, at(2500), secureInput, inspect));
}

// Every refusal of the probe: which journey, what differs from the proven case, and the one error it gives.
TEST_F(SignedAppObserverV2TextProbeTest, EachRefusalIsItsOwnError) {
  struct Probe {
    SignedAppObserverV2Journey journey;
    SignedAppObserverV2TextTargetObservation observation;
    std::uint64_t now = 0;
    bool secureInput = true;
    std::optional<SignedAppObserverV2TextFixtureProcessSnapshot> fixture;
    json::Value ready;
  };
  struct Case {
    const char* name;
    SignedAppObserverV2Journey journey;
    std::function<void(Probe&)> change;
    std::optional<ProbeError> error;
  };
  const std::int32_t f = fixture_->pid;
  using J = SignedAppObserverV2Journey;
  // A case departs from its journey's normal probe. Where two things are wrong, the expected error
  // shows the order of the checks: the journey before the ready file, the window before the
  // target.
  const Case cases[] = {
      {"the proven text editor", J::textEditWrite, [](Probe&) {}, std::nullopt},
      {"a spoken journey, before the ready file is read", J::writeTypedText,
       [&](Probe&) { fs::remove(files_.runtime / "text-fixture-ready.json"); }, ProbeError::wrongSchedule},
      {"a journey the binding does not hold", J::richTextWrite, [](Probe&) {}, ProbeError::wrongSchedule},
      {"no ready file yet", J::textEditWrite, [&](Probe&) { fs::remove(files_.runtime / "text-fixture-ready.json"); },
       ProbeError::readyUnavailable},
      {"a schedule start with a leading zero", J::textEditWrite,
       [](Probe& p) { p.ready["schedule_start_monotonic_ns"] = "0" + p.ready["schedule_start_monotonic_ns"].get<std::string>(); },
       ProbeError::wrongFixtureProcess},
      {"a ready file of another binding", J::textEditWrite,
       [](Probe& p) { p.ready["binding_sha256"] = std::string(64, '0'); }, ProbeError::wrongFixtureProcess},
      {"a ready file of another campaign", J::textEditWrite, [](Probe& p) { p.ready["campaign_id"] = "campaign-8"; },
       ProbeError::wrongFixtureProcess},
      {"a fixture that is not the runner's child", J::textEditWrite, [](Probe& p) { p.fixture->parentPID = 1; },
       ProbeError::wrongFixtureProcess},
      {"a fixture in another process group", J::textEditWrite, [](Probe& p) { p.fixture->processGroupID += 1; },
       ProbeError::wrongFixtureProcess},
      {"a fixture of another user", J::textEditWrite, [](Probe& p) { p.fixture->uid += 1; },
       ProbeError::wrongFixtureProcess},
      {"a fixture run from another file", J::textEditWrite, [](Probe& p) { p.fixture->executablePath = "/usr/bin/sleep"; },
       ProbeError::wrongFixtureProcess},
      {"a fixture of other bytes", J::textEditWrite, [](Probe& p) { p.fixture->executableSHA256 = std::string(64, '0'); },
       ProbeError::wrongFixtureProcess},
      {"a fixture that cannot be proven", J::textEditWrite, [](Probe& p) { p.fixture.reset(); },
       ProbeError::wrongFixtureProcess},
      {"a ready file naming a process that is gone", J::textEditWrite,
       [](Probe& p) { p.ready["fixture_pid"] = 999'999; }, ProbeError::wrongFixtureProcess},
      {"the window's first instant", J::textEditWrite, [&](Probe& p) { p.now = at(1000); }, std::nullopt},
      {"the window's end", J::textEditWrite, [&](Probe& p) { p.now = at(2000); }, ProbeError::outsideWindow},
      {"before the window", J::textEditWrite, [&](Probe& p) { p.now = at(999); }, ProbeError::outsideWindow},
      {"another text editor frontmost", J::textEditWrite, [](Probe& p) { p.observation.pid = kMousepad + 1; },
       ProbeError::wrongTarget},
      {"another application frontmost", J::textEditWrite,
       [](Probe& p) { p.observation.bundleIDSHA256 = crypto::sha256Hex(std::string_view("chromium")); },
       ProbeError::wrongTarget},
      {"the text editor without a text field", J::textEditWrite, [](Probe& p) { p.observation.fingerprint.reset(); },
       ProbeError::wrongTarget},
      {"the fixture's field", J::focusDrift, [](Probe&) {}, std::nullopt},
      {"focus drifted to another process", J::focusDrift,
       [&](Probe& p) {
         // The ready file is changed to agree with the observation, and the digest is the one
         // fixtureField() uses, so what remains wrong is that the process is not the fixture.
         p.ready["scenarios"][2]["target_pid"] = kMousepad;
         p.observation = mousepad();
         p.observation.bundleIDSHA256 = crypto::sha256Hex(std::string_view(""));
       },
       ProbeError::wrongTarget},
      {"a field of another process", J::focusDrift, [](Probe& p) { p.observation.fingerprint->pid = kMousepad; },
       ProbeError::wrongTarget},
      {"a named application in the fixture's place", J::focusDrift,
       [](Probe& p) { p.observation.bundleIDSHA256 = crypto::sha256Hex(std::string_view("org.xfce.mousepad")); },
       ProbeError::wrongTarget},
      {"secure input on", J::secureTarget, [](Probe&) {}, std::nullopt},
      {"secure input off", J::secureTarget, [](Probe& p) { p.secureInput = false; }, ProbeError::wrongTarget},
      {"secure input off and out of the window", J::secureTarget,
       [&](Probe& p) {
         p.secureInput = false;
         p.now = at(3000);
       },
       ProbeError::outsideWindow},
      {"the fixture's own race field", J::clipboardUserRace, [](Probe&) {}, std::nullopt},
      {"a race target of another process", J::clipboardUserRace,
       [&](Probe& p) { p.ready["scenarios"][4]["target_pid"] = f + 1; }, ProbeError::wrongTarget},
      {"no text field for the unsupported target", J::unsupportedTarget,
       [](Probe& p) { p.observation.fingerprint.reset(); }, ProbeError::productionBoundaryUnavailable},
      {"a text field for the unsupported target", J::unsupportedTarget, [](Probe&) {}, ProbeError::wrongTarget},
  };
  const auto windowStart = [&](SignedAppObserverV2Journey journey) -> std::int64_t {
    for (const auto& scenario : binding_.scenarios) {
      if (scenario.scenarioID == rawValue(journey)) return scenario.startOffsetMilliseconds;
    }
    return 0;
  };
  for (const Case& c : cases) {
    const bool ownField = c.journey != SignedAppObserverV2Journey::textEditWrite;
    // Probes run half a second into their window: textEditWrite starts at 1000, so its moment is
    // 1500 unless the case sets another.
    Probe probe{c.journey, ownField ? fixtureField() : mousepad(), at(windowStart(c.journey) + 500), true, snapshot_,
                ready_};
    // An earlier case may have removed the file or written its own, so the good one is put back
    // before each change. After the change it is written again only if still present, which keeps
    // a removal in force.
    files_.writeReady(ready_);
    c.change(probe);
    if (fs::exists(files_.runtime / "text-fixture-ready.json")) files_.writeReady(probe.ready);
    std::optional<ProbeError> error;
    try {
      const auto preparation = binding_.prepareProbe(
          probe.journey, probe.observation, probe.now, [&] { return probe.secureInput; },
          [&](std::int32_t) { return probe.fixture; });
      // A case that expects success must keep its fingerprint, since it is dereferenced here.
      EXPECT_EQ(preparation.target, *probe.observation.fingerprint) << c.name;
    } catch (const qa::SignedAppObserverV2TextFixtureFailure& failure) {
      error = failure.code();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The window server's answer, scripted per call.
class ScriptedWindowServer final : public WindowServerSnapshot {
 public:
  std::vector<std::optional<FrontmostApplication>> answers;
  std::size_t calls = 0;
  std::optional<FrontmostApplication> frontmostApplication() override {
    // The last answer repeats: {editor, otherWindow} gives editor to the first call and
    // otherWindow to each later one, and a single answer serves all calls. The list must not be
    // empty, or at() throws.
    const auto& answer = answers.at(std::min(calls, answers.size() - 1));
    ++calls;
    return answer;
  }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override { return std::nullopt; }
  // The window server's own name, where the test gives one.
  std::optional<std::string> desktopFileID(const FrontmostApplication& application) override {
    return application.bundleIdentifier == "org.xfce.mousepad" ? application.bundleIdentifier : std::nullopt;
  }
};

class NoTrustedEditors final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>&) const override { return false; }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::nullopt; }
};

TEST(SignedAppObserverV2TextTargetObservationTest, FocusThatMovesDuringTheLookGivesNoObservation) {
  SimAccessibilityBackend accessibility;
  SimAccessibilityBackend::Node field;
  field.role = "AXTextArea";
  field.selectedRange = AccessibilityTextRange{3, 0};
  accessibility.setNode(1, field);
  accessibility.setFrontmost(AccessibilityApplication{70, "/usr/bin/mousepad"}, 1);
  const NoTrustedEditors inspector;
  const FrontmostApplication editor{70, "org.xfce.mousepad", 5};
  struct Case {
    const char* name;
    std::vector<std::optional<FrontmostApplication>> answers;
    bool observed;
  };
  // Process and name stay the same and the active window goes from 5 to 6, so comparing the
  // process alone would miss the move.
  FrontmostApplication otherWindow = editor;
  otherWindow.activeWindow = 6;
  FrontmostApplication otherApplication{71, "Roridud-text-fixture", 9};
  const Case cases[] = {
      {"a steady focus", {editor, editor}, true},
      {"no frontmost application", {std::nullopt}, false},
      {"another application by the end", {editor, otherApplication}, false},
      {"another window by the end", {editor, otherWindow}, false},
      {"the accessibility tree's application is another", {otherApplication, otherApplication}, false},
  };
  // The tree stays on process 70 throughout while the window server's answers vary; the last case
  // is steady too, but at 71, and still gives nothing.
  for (const Case& c : cases) {
    ScriptedWindowServer windows;
    windows.answers = c.answers;
    const auto observation = SignedAppObserverV2TextTargetObservation::capture(windows, accessibility, inspector);
    EXPECT_EQ(observation.has_value(), c.observed) << c.name;
    if (!observation) continue;
    EXPECT_EQ(observation->pid, 70);
    EXPECT_EQ(observation->bundleIDSHA256, crypto::sha256Hex(std::string_view("org.xfce.mousepad")));
    ASSERT_TRUE(observation->fingerprint);
    EXPECT_EQ(observation->fingerprint->selectionLocation, 3);
  }
  // A frontmost application without a focused text element is observed without a fingerprint.
  accessibility.setFrontmost(AccessibilityApplication{70, "/usr/bin/mousepad"}, std::nullopt);
  ScriptedWindowServer windows;
  windows.answers = {editor};
  const auto bare = SignedAppObserverV2TextTargetObservation::capture(windows, accessibility, inspector);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->fingerprint);
}

}  // namespace
}  // namespace roridud

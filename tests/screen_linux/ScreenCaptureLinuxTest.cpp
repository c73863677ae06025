/*
 * Runs screen capture end to end against a real X server, window manager and text recognizer, with
 * this same program started again as the window to be read. A test shows a window, builds a
 * CaptureRig around the shared desktop, enables the service for the application in front, and then
 * captures, persists or is refused. The service and the window queries made by the tests go
 * through the rig's main queue, while captures have a queue and server connection of their own.
 * The window must be in front before the rig is asked about it, since the policy is built from
 * whatever is in front then.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Text.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "platform/sim/ScriptedPermissionPort.hpp"
#include "privacy/NoBoundedSessionPrivacyBridges.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "privacy/PrivacyLifecycleObserver.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "screen/ScreenContextPrivacyBoundary.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "shell/InterfaceState.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RunTask.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Initialized before main, so a process started as the test window shows it and exits from inside
// this call without running a test. In the test process the call returns false at once. The X
// server is started only on the first use of desktop(), so the window process never starts one of
// its own.
const bool screenWindowChild = testing::runScreenWindowChildIfAsked();

// One X server with a window manager for the whole program; the windows come and go per test.
struct ScreenDesktop {
  // Leaves `error` empty only when both programs are up. Without a display the window manager is
  // not started at all, and windowManager stays null.
  ScreenDesktop() {
    if (display.display().empty()) {
      error = "Xvfb did not start";
      return;
    }
    windowManager = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display.display()}});
    // Windows shown before the manager runs would have nobody to make them active, and showWindow
    // waits for exactly that.
    if (!testing::waitForWindowManager(display.display(), testing::processBudget)) error = "openbox did not start";
  }
  testing::XvfbDisplay display;
  std::unique_ptr<testing::ChildProgram> windowManager;
  std::string error;
};

// Built on the first call and deliberately never deleted: the server and window manager stay up
// for every test, and no destructor runs during static destruction.
ScreenDesktop& desktop() {
  static auto* shared = new ScreenDesktop();
  return *shared;
}

// A window of this program, in front once the window manager has made it the active one.
std::unique_ptr<testing::ChildProgram> showWindow(const std::string& application, const std::string& title) {
  // On failure the program is still returned and the test goes on, so the failure recorded here
  // comes with those of the checks that follow.
  auto shown = testing::showScreenWindow({{"DISPLAY", desktop().display.display()}}, application, title);
  if (!shown.error.empty()) ADD_FAILURE() << shown.error;
  return std::move(shown.program);
}

// The recognizer may put spaces between Chinese characters, so the text is compared without them.
// Dropping single bytes cannot split a character, because a space or newline byte never occurs
// inside a multi-byte UTF-8 sequence.
std::string withoutSpaces(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if (c != ' ' && c != '\n') kept += c;
  }
  return kept;
}

// The service over the real capture ports on a queue standing for the main thread. The recognition deadline is
// the longest the worker allows, so that a loaded machine does not turn a slow recognition into a failure.
struct CaptureRig {
  // The body runs after all members are built, so the engine is prepared before a test can ask for
  // a capture.
  CaptureRig() { engine.prepare(); }

  // Waits for the capture to end and gives its error code, or nullopt when the outcome holds no
  // ScreenContextFailure. `expected` is passed on to the service; without it whatever window is in
  // front will do.
  std::optional<ScreenContextError> failureOf(std::optional<ScreenContextExpectedTarget> expected = std::nullopt) {
    const auto outcome = testing::runTask(service.captureFrontmost("User requested capture", expected));
    const auto failure = testing::failureOf<ScreenContextFailure>(outcome);
    if (!failure) return std::nullopt;
    return failure->code();
  }
  // Empty when no window is in front, which a failed showWindow has already reported.
  std::string frontIdentifier() {
    return main.sync([this] {
      const auto front = windows.frontmostApplication();
      return front ? front->bundleIdentifier.value_or("") : std::string();
    });
  }
  // False when no window is in front or it has no identifier, in which case the service is not
  // called. Otherwise it is the service's own answer to a policy for just that application.
  bool enableFront() {
    return main.sync([this] {
      const auto front = windows.frontmostApplication();
      return front && front->bundleIdentifier &&
             service.enable(ScreenContextPolicy::forAuthorizedApplication(*front->bundleIdentifier));
    });
  }

  SerialQueue main{"screen-test-main"};
  X11WindowServerSnapshot windows{desktop().display.display()};
  X11WindowPixelCapture pixels{desktop().display.display()};
  TesseractTextRecognizer engine;
  // Atomic because the test thread sets it while the provider and the service read it through
  // their callbacks. It also keeps the rig from being copied or moved, so the `this` those
  // callbacks hold stays valid.
  std::atomic<bool> secureInput = false;
  HardDeadlineBrowserPageVerifier verifier{nullptr, 1, SystemClock::shared()};
  // The capture's own: a window server connection and the thread it is read on. In this order, as the default
  // capture keeps them: the worker goes first, then the queue a capture resumes on, then the provider.
  X11WindowServerSnapshot captureWindows{desktop().display.display()};
  // The queue and the worker are named here before they are constructed, so at this point they can
  // only be referred to, not used. Declaring them above the provider would make them outlive it
  // and undo the teardown order described above.
  FrontmostWindowOCRProvider provider{{desktopQueue, captureWindows, pixels, verifier, worker, SystemClock::shared(),
                                       [this] { return secureInput.load(); }}};
  SerialQueue desktopQueue{"screen-test-capture"};
  BoundedScreenOCRWorker worker{5, SystemClock::shared(), BoundedScreenOCRWorker::recognitionWith(engine)};
  // Declared last, so it is destroyed first, while the provider, clock callbacks and main queue it
  // was given still exist.
  ScreenContextService service{main, SystemClock::shared(), provider, [this] { return secureInput.load(); }};
};

class ScreenCaptureLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Usually the first use of desktop(), so this is where the server and window manager start.
    // The check comes before the body because each test needs the display's name.
    if (!desktop().error.empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop().error);
  }
};

TEST_F(ScreenCaptureLinuxTest, TheFrontWindowsEnglishAndChineseTextIsRecognizedAndKeptEncrypted) {
  auto window = showWindow("ScreenProbe", "Quarterly notes");
  CaptureRig rig;
  EXPECT_EQ(rig.frontIdentifier(), "ScreenProbe");
  ASSERT_TRUE(rig.enableFront());
  auto outcome = testing::runTask(rig.service.captureFrontmost("User requested capture", std::nullopt));
  ASSERT_FALSE(outcome.hasError()) << describeFailure(outcome.error());
  const ScreenContextItem item = std::move(outcome).value();
  // Only a few words are looked for, in lower case, so that a misread letter elsewhere or a
  // different capital does not fail the test.
  const std::string lowered = text::lowercased(item.untrustedText);
  EXPECT_NE(lowered.find("invoice"), std::string::npos) << item.untrustedText;
  EXPECT_NE(lowered.find("tuesday"), std::string::npos) << item.untrustedText;
  EXPECT_NE(withoutSpaces(item.untrustedText).find("屏幕"), std::string::npos) << item.untrustedText;
  EXPECT_EQ(item.receipt.bundleIdentifier, "ScreenProbe");
  EXPECT_EQ(item.receipt.windowTitle, "Quarterly notes");

  // Kept through the service into the encrypted store, where the text is nowhere in the clear.
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store(location.url, keys);
  ScreenContextRepository repository(OwnerID("owner-1"), store, SystemClock::shared());
  repository.enableRetrieval();
  std::optional<ScreenContextRef> reference;
  // Two things are checked: persistIfCurrent says the item was still current, and the callback ran
  // and saveRef gave a reference, which the next assertion needs before it is dereferenced.
  ASSERT_TRUE(rig.main.sync([&] {
    return rig.service.persistIfCurrent(item, [&](const ScreenContextItem& current) {
      reference = repository.saveRef(current);
    });
  }));
  ASSERT_TRUE(reference);
  const auto hit = repository.resolveExact(*reference);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->untrustedText, item.untrustedText);
  std::string bytes;
  // Reads every file in the store's directory, not just the store itself, so text left in a file
  // beside it would be found too. The check that `bytes` is not empty keeps the two searches from
  // passing because nothing was read.
  for (const auto& entry : std::filesystem::directory_iterator(location.url.parent_path())) {
    std::ifstream file(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("Tuesday"), std::string::npos);
  EXPECT_EQ(bytes.find("shipment"), std::string::npos);
}

TEST_F(ScreenCaptureLinuxTest, DeniedApplicationsTitlesAndBrowsersAreNeverRead) {
  struct Case {
    const char* application;
    const char* title;
    ScreenContextError error;
  };
  // A browser named like none, known by the desktop entry its window names.
  testing::TemporaryDirectory applications;
  testing::ScopedEnvironment environment;
  // Both variables point at the temporary directory, so the entry written below is the one found
  // there and the desktop entries installed on the machine play no part.
  environment.set("XDG_DATA_HOME", applications.path().string());
  environment.set("XDG_DATA_DIRS", applications.path().string());
  fs::create_directories(applications.path() / "applications");
  // The temporary stream is closed at the end of this statement, so the entry is complete on disk
  // before the first window is looked up.
  std::ofstream(applications.path() / "applications" / "floorp.desktop")
      << "[Desktop Entry]\nName=Floorp\nCategories=Network;WebBrowser;\n";
  // ScreenProbe is captured in the first test under another title, so its three rows are denied
  // for their titles alone. The firefox row has no desktop entry in the temporary directory and is
  // known by its name; Floorp is known by the WebBrowser category.
  const Case cases[] = {
      {"KeePassXC", "Vault", ScreenContextError::deniedByPolicy},
      {"ScreenProbe", "Passwords - Vault", ScreenContextError::deniedByPolicy},
      {"ScreenProbe", "输入密码", ScreenContextError::deniedByPolicy},
      {"ScreenProbe", "银行账户 - 网上银行", ScreenContextError::deniedByPolicy},
      {"firefox", "Docs", ScreenContextError::browserIdentityUnavailable},
      {"Floorp", "Docs", ScreenContextError::browserIdentityUnavailable},
  };
  for (const Case& c : cases) {
    auto window = showWindow(c.application, c.title);
    CaptureRig rig;
    // Enabling succeeds even for an application the policy denies; the refusal comes from the
    // capture.
    ASSERT_TRUE(rig.enableFront()) << c.application;
    EXPECT_EQ(rig.failureOf(), c.error) << c.application << " / " << c.title;
    // A refused capture leaves no recognition running and no item held.
    EXPECT_FALSE(rig.worker.isBusy());
    EXPECT_TRUE(rig.main.sync([&] { return rig.service.items().empty(); }));
  }
  // A capture that must find the window the gesture began over refuses another one.
  auto window = showWindow("ScreenProbe", "Quarterly notes");
  CaptureRig rig;
  ASSERT_TRUE(rig.enableFront());
  // The application name matches the window in front, so the refusal rests on the other value, 1.
  EXPECT_EQ(rig.failureOf(ScreenContextExpectedTarget{1, "ScreenProbe"}), ScreenContextError::windowChanged);
  // The callbacks read the flag at each call, so the rig that is already enabled refuses from here
  // on.
  rig.secureInput = true;
  EXPECT_EQ(rig.failureOf(), ScreenContextError::secureInputActive);
}

// Screen context's half of the boundary controller's services; every other feature is absent here.
class ScreenBoundaryServices final : public PrivacyBoundaryServices {
 public:
  explicit ScreenBoundaryServices(ScreenContextPrivacyBoundary& screen) : screen_(screen) {}
  void cancelActiveMemoryReviewForBoundary() override {}
  void reevaluateMemoryReviewSurfaceAfterInteraction() override {}
  void cancelPendingTranscriptReview(const std::string&) override {}
  void revokeAllResponseDeliveries() override {}
  void clearPendingSealedWriteInsertion() override {}
  void rotateLastResponseBuffer(const ResponsePrivacyEpoch&) override {}
  void updateRecentResultMenu() override {}
  void revokeActiveContextRetrievals() override {}
  void resumeContextRetrievals() override {}
  void clearLastContextEvidenceSnapshot() override {}
  void cancelPendingUnifiedVoiceTurn() override {}
  void revokePendingPromptWork() override {}
  void cancelAllSpeech() override {}
  void suspendSpeechForCapture(std::uint64_t) override {}
  void resumeSpeechAfterCapture() override {}
  void resumeAgentVoiceMonitor() override {}
  void playInterruptionAlarm(const std::string&) override {}
  ScreenContextState screenContextState() const override {
    switch (screen_.standing()) {
      case ScreenContextPrivacyBoundary::Standing::off: return ScreenContextState::off;
      case ScreenContextPrivacyBoundary::Standing::paused: return ScreenContextState::paused;
      case ScreenContextPrivacyBoundary::Standing::active: return ScreenContextState::active;
    }
    // Reached only for a value outside the enumerators, and then answers that the feature is off.
    return ScreenContextState::off;
  }
  void closeScreenContextRetrievalGate() override { screen_.closeRetrievalGate(); }
  void openScreenContextRetrievalGate() override { screen_.openRetrievalGate(); }
  void pauseScreenContext() override { screen_.pause(); }
  void resumeScreenContext() override { screen_.resume(); }
  void revokeVisibleScreenCapsule(const std::string&) override {}
  void cancelPendingPromptScreenCapture() override {}
  void clearScreenContextRepository() override { screen_.clearRepository(); }
  bool prepareScreenContextRetrievalForEnable(const std::string&) override { return screen_.prepareRetrievalForEnable(); }
  void updateScreenContextMenu() override {}
  bool syntheticQAActive() const override { return false; }

 private:
  ScreenContextPrivacyBoundary& screen_;
};

TEST_F(ScreenCaptureLinuxTest, AScreenLockPausesScreenContextAndDiscardsWhatItHeld) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  // The session belongs to the user running the test and exists before the session source is
  // pointed at "c1".
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  auto window = showWindow("ScreenProbe", "Quarterly notes");
  CaptureRig rig;
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store(location.url, keys);
  ScreenContextRepository repository(OwnerID("owner-1"), store, SystemClock::shared());
  ScreenContextPrivacyBoundary screen(rig.service, &repository, [](std::string_view) {});
  ScreenBoundaryServices services(screen);
  auto fence = std::make_shared<PrivacyEffectFence>();
  std::unique_ptr<InterfaceState> interfaceState;
  ToggledSecureInputProbe noSecureInput;
  NoBoundedSessionPrivacyBridges bounded;
  ScriptedPermissionPort permission;
  LogindLoginSessionSource sessions(rig.main, {logind.address(), "c1"});
  std::unique_ptr<PrivacyBoundaryController> boundary;
  std::unique_ptr<PrivacyLifecycleObserver> observer;
  // Built on the main queue in order of dependence: the controller takes the interface state, and
  // the observer takes both.
  rig.main.sync([&] {
    interfaceState = std::make_unique<InterfaceState>(rig.main, SystemClock::shared());
    boundary = std::make_unique<PrivacyBoundaryController>(PrivacyBoundaryController::Dependencies{
        rig.main, SystemClock::shared(), fence, *interfaceState, noSecureInput, services, bounded, nullptr, {},
        [](std::string_view) {}});
    observer = std::make_unique<PrivacyLifecycleObserver>(PrivacyLifecycleObserver::Dependencies{
        *boundary, *interfaceState, permission, bounded, sessions, [](std::string_view) {}});
    observer->initializePrivacyLifecycle();
  });
  // Polls until the condition holds or the process budget runs out. Each check runs on the main
  // queue, but the wait between checks does not, so the work being waited for can run there.
  auto eventually = [&](const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < end) {
      if (rig.main.sync(condition)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // The lifecycle must have reached its launch state before the feature is switched on.
  ASSERT_TRUE(eventually([&] { return observer->launchState().has_value(); }));

  // Switched on as the status menu does: the store cleared, the service enabled, retrieval opened.
  const std::string front = rig.frontIdentifier();
  ASSERT_TRUE(rig.main.sync([&] {
    if (!screen.prepareRetrievalForEnable()) return false;
    if (!rig.service.enable(ScreenContextPolicy::forAuthorizedApplication(front))) return false;
    repository.enableRetrieval();
    return true;
  }));
  auto captured = testing::runTask(rig.service.captureFrontmost("User requested capture", std::nullopt));
  ASSERT_FALSE(captured.hasError()) << describeFailure(captured.error());
  const ScreenContextItem item = std::move(captured).value();
  std::optional<ScreenContextRef> reference;
  ASSERT_TRUE(rig.main.sync([&] {
    return rig.service.persistIfCurrent(item, [&](const ScreenContextItem& current) {
      reference = repository.saveRef(current);
    });
  }));
  // Shows that the reference resolves before the lock, so that its failure afterwards means
  // something.
  ASSERT_TRUE(repository.resolveExact(*reference));

  logind.setLockedHint("c1", true);
  ASSERT_TRUE(eventually([&] { return rig.service.state() == ScreenContextState::paused; }));
  EXPECT_TRUE(rig.main.sync([&] { return rig.service.items().empty(); }));
  EXPECT_FALSE(repository.retrievalGate().enabled);
  EXPECT_FALSE(repository.resolveExact(*reference));
  // Asks the store directly, past the closed retrieval gate: the record itself is gone, not merely
  // hidden.
  EXPECT_THROW((void)store.load<ContextRecord>(reference->recordID.rawValue(), OwnerID("owner-1")), LocalStoreFailure);
  EXPECT_EQ(rig.failureOf(), ScreenContextError::notEnabled);
  // The item is still in the test's hands, but the lock has made it out of date, so the callback
  // must not run.
  EXPECT_FALSE(rig.main.sync([&] {
    return rig.service.persistIfCurrent(item, [](const ScreenContextItem&) { ADD_FAILURE() << "persisted"; });
  }));

  logind.setLockedHint("c1", false);
  ASSERT_TRUE(eventually([&] { return rig.service.state() == ScreenContextState::ready; }));
  // With the gate open again, a reference that still does not resolve shows that its record was
  // discarded. The capture below succeeds without enabling the service a second time.
  EXPECT_TRUE(repository.retrievalGate().enabled);
  EXPECT_FALSE(repository.resolveExact(*reference)) << "nothing from before the lock resolves again";
  EXPECT_FALSE(testing::runTask(rig.service.captureFrontmost("User requested capture", std::nullopt)).hasError());
  // Torn down on the queue they were built on, in reverse order, since the observer refers to the
  // controller and both refer to the interface state.
  rig.main.sync([&] {
    observer.reset();
    boundary.reset();
    interfaceState.reset();
  });
}

}  // namespace
}  // namespace roridud

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "island/view/AgentIslandController.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "promptreview/flow/PromptScreenContextCapture.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "promptreview/view/PromptReviewControls.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "screen/ScreenContextPrivacyBoundary.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RunTask.hpp"

// The prompt review's screen capture on a real desktop (Xvfb, openbox and the AT-SPI bus): the window the gesture
// began over is read through XComposite and Tesseract, saved in a real encrypted store and shown as the review's
// capsule, which the review on the island draws; refused windows, a moved window, a focused password field and a screen lock during the recognition
// leave nothing read or saved.
namespace roridud::promptflow_test {
namespace {

using namespace std::chrono_literals;

const bool screenWindowChild = testing::runScreenWindowChildIfAsked();
const bool desktopRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  return true;
}();

const std::string kNotReady = "Agent Prompt 屏幕上下文未就绪：";
const std::string kDenied = "当前窗口或浏览器域名不在授权范围；未读取像素";

// A window of this program with the known English and Chinese lines, once the window manager made it the active one.
std::unique_ptr<testing::ChildProgram> showWindow(const std::string& application, const std::string& title) {
  auto shown = testing::showScreenWindow(testing::linuxDesktop().session.childEnvironment(), application, title);
  if (!shown.error.empty()) ADD_FAILURE() << shown.error;
  return std::move(shown.program);
}

// The capture as the application composes it, over the real desktop ports, a real store and the recording host,
// with a queue standing for the main thread. Every recognition passes `duringRecognition` first (on the worker),
// so that a test can move something while the pixels are being read. The recognition deadline is the longest the
// worker allows: a loaded machine must not turn a slow recognition into a failure.
struct PromptScreenRig {
  PromptScreenRig() {
    engine.prepare();
    runtime = std::make_shared<FakeRuntime>();
    host.environment.conversation = runtime;
    host.environment.resolveScreenHit = [this](const ScreenContextRef& reference) {
      return repository.resolveExact(reference);
    };
    repository.enableRetrieval();
  }
  ~PromptScreenRig() {
    main.sync([this] { coordinator.reset(); });
    background.sync([] {});
  }

  // The user's Screen Context authorization for `application`, as the status menu gives it.
  bool authorize(const std::string& application) {
    return main.sync([&] {
      allowed = ScreenContextAuthorization{application, application, std::nullopt};
      return service.enable(ScreenContextPolicy::forAuthorizedApplication(application));
    });
  }
  std::string frontIdentifier() {
    return main.sync([this] { return windows.frontmostApplication()->bundleIdentifier.value_or(""); });
  }
  // The gesture edge: the turn starts over the window in front.
  void beginTurnOverFront(const TurnReference& turn) {
    main.sync([&] {
      host.begin(turn);
      host.target = ScreenCaptureTargetFingerprint::capture(windows);
    });
  }
  std::optional<ScreenContextRef> capture(const std::optional<TurnReference>& turn,
                                          const std::optional<ScreenCaptureTargetFingerprint>& target,
                                          CancellationToken cancellation = {}) {
    const std::string purpose = turn ? "Current Agent Prompt" : "User requested capture";
    auto outcome = testing::runTask(
        adapter.captureAndPersistScreenContext(purpose, turn, target, std::move(cancellation)).on(main));
    if (outcome.hasError()) ADD_FAILURE() << "the capture failed outward";
    return outcome.hasError() ? std::nullopt : std::move(outcome).value();
  }
  template <class Condition>
  bool eventually(Condition condition) {
    return testing::eventually([&] { return main.sync([&] { return condition(); }); });
  }

  SerialQueue main{"prompt-screen-main"};
  SerialQueue background{"prompt-screen-background"};
  const std::string display = *testing::linuxDesktop().session.childEnvironment()["DISPLAY"];
  X11WindowServerSnapshot windows{display};
  X11WindowPixelCapture pixels{display};
  TesseractTextRecognizer engine;
  std::function<bool()> secureInput = [] { return false; };
  std::function<void()> duringRecognition;
  std::atomic<int> recognitions = 0;
  HardDeadlineBrowserPageVerifier verifier{nullptr, 1, SystemClock::shared()};
  // The capture's own window server connection and the thread it reads the desktop on, kept in the default
  // capture's order: the worker goes first, then the queue a capture resumes on, then the provider.
  X11WindowServerSnapshot captureWindows{display};
  FrontmostWindowOCRProvider provider{{desktopQueue, captureWindows, pixels, verifier, worker, SystemClock::shared(),
                                       [this] { return secureInput(); }}};
  SerialQueue desktopQueue{"prompt-screen-capture"};
  BoundedScreenOCRWorker worker{
      5, SystemClock::shared(),
      [this, recognize = BoundedScreenOCRWorker::recognitionWith(engine)](
          const GrayImage& image, const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point finishBy,
          const BoundedScreenOCRWorker::TextSoFar& soFar) {
        ++recognitions;
        if (duringRecognition) duringRecognition();
        return recognize(image, cancelled, finishBy, soFar);
      }};
  ScreenContextService service{main, SystemClock::shared(), provider, [this] { return secureInput(); }};
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store{location.url, keys};
  ScreenContextRepository repository{OwnerID("owner-1"), store, SystemClock::shared()};
  ScreenContextPrivacyBoundary boundary{service, &repository, [](std::string_view) {}};

  FakeHost host;
  std::shared_ptr<FakeRuntime> runtime;
  ScreenContextAuthorization allowed;
  std::vector<std::string> logs;
  std::vector<ScreenContextReceipt> receipts;
  int menuRefreshes = 0;
  int secureInputBoundaries = 0;
  PromptScreenContextCapture adapter{{.host = host,
                                      .service = service,
                                      .windowServer = windows,
                                      .repository = [this] { return &repository; },
                                      .authorization = [this] { return allowed; },
                                      .activateSecureInputPrivacyBoundary = [this] { ++secureInputBoundaries; },
                                      .keepReceipt = [this](const ScreenContextReceipt& r) { receipts.push_back(r); },
                                      .updateScreenContextMenu = [this] { ++menuRefreshes; },
                                      .log = [this](std::string_view line) { logs.emplace_back(line); }}};
  std::shared_ptr<PromptReviewCoordinator> coordinator;
};

class PromptScreenContextTest : public ::testing::Test {
 protected:
  void SetUp() override { RORIDUD_REQUIRE_LINUX_DESKTOP(); }
};

// The road: the turn begins over a window of text, the review's slot resolves to a ready capsule naming that
// window, the visible review is told, the menu keeps the receipt, and the send boundary finds the recognized words
// as the one screen hit of the outbound context.
TEST_F(PromptScreenContextTest, TheGestureWindowsTextBecomesTheReviewsScreenContext) {
  auto window = showWindow("ScreenProbe", "Quarterly notes");
  PromptScreenRig rig;
  ASSERT_TRUE(rig.authorize(rig.frontIdentifier()));
  const TurnReference turn = agentTurn();
  rig.beginTurnOverFront(turn);
  rig.main.sync([&] {
    rig.host.screenService = &rig.adapter;
    rig.coordinator = PromptReviewCoordinator::make(rig.host, rig.main, rig.background);
    rig.coordinator->setVisiblePromptTurn(turn);
    rig.coordinator->beginPromptScreenContextCapture(turn, rig.host.target, true);
  });
  ASSERT_TRUE(rig.eventually([&] {
    return rig.coordinator->pendingPromptScreenContextSlot()->capsule.status != ContextCapsuleStatus::resolving();
  }));
  rig.main.sync([&] {
    const auto slot = rig.coordinator->pendingPromptScreenContextSlot();
    ASSERT_EQ(slot->capsule.status, ContextCapsuleStatus::ready()) << ::testing::PrintToString(rig.logs);
    ASSERT_TRUE(slot->reference);
    ASSERT_TRUE(slot->capsule.source);
    EXPECT_EQ(slot->capsule.source->bundleIdentifier, "ScreenProbe");
    EXPECT_EQ(slot->capsule.source->windowTitle, "Quarterly notes");
    EXPECT_GT(slot->capsule.characterCount, 0);
    EXPECT_EQ(slot->capsule.expiresAt, slot->reference->validUntil);
    EXPECT_EQ(slot->capsule.destination, ContextCapsuleDestination::remote("the selected Agent session"));
    ASSERT_FALSE(rig.host.capsules.empty());
    EXPECT_EQ(rig.host.capsules.back(), slot->capsule);
    ASSERT_EQ(rig.receipts.size(), 1U);
    EXPECT_EQ(rig.receipts[0].textDigest, slot->reference->textDigest);
    EXPECT_TRUE(rig.logs.empty()) << rig.logs.front();
    EXPECT_TRUE(rig.host.states.empty());

    const auto outbound = rig.coordinator->outboundPromptContext(PromptTurnContext{std::nullopt, slot}, true,
                                                                 rig.host.now());
    ASSERT_TRUE(outbound);
    ASSERT_EQ(outbound->hits.size(), 1U);
    EXPECT_EQ(outbound->hits[0].dataClass, "screen_ocr");
    const std::string lowered = text::lowercased(outbound->hits[0].untrustedText);
    EXPECT_NE(lowered.find("invoice"), std::string::npos) << outbound->hits[0].untrustedText;
    EXPECT_NE(lowered.find("tuesday"), std::string::npos) << outbound->hits[0].untrustedText;
  });
}

// Windows the user did not allow, password managers, denied titles and browsers are refused before any pixel is
// read, and nothing is kept: a prompt's capture logs why and leaves the status line alone, a capture the user
// asked for shows why as the error line. So is the window the gesture began over once another one is in front,
// and any capture during a synthetic QA campaign.
TEST_F(PromptScreenContextTest, RefusedWindowsAreNeverReadAndTheReasonGoesWhereItBelongs) {
  struct Case {
    const char* application;
    const char* title;
    const char* authorized;  // the front application when empty
    bool prompt;
    std::string reason;
  };
  const Case cases[] = {
      {"KeePassXC", "Vault", "", true, kDenied},
      {"ScreenProbe", "Passwords - Vault", "", true, kDenied},
      {"Scratchpad", "Notes", "ScreenProbe", true, kDenied},
      {"firefox", "Docs", "", true, "无法可靠验证当前浏览器 URL/域名；未读取像素"},
      {"Scratchpad", "Notes", "ScreenProbe", false, kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.application) + " / " + c.title + (c.prompt ? " (prompt)" : " (user)"));
    auto window = showWindow(c.application, c.title);
    PromptScreenRig rig;
    ASSERT_TRUE(rig.authorize(*c.authorized != 0 ? std::string(c.authorized) : rig.frontIdentifier()));
    const TurnReference turn = agentTurn();
    rig.beginTurnOverFront(turn);
    EXPECT_FALSE(rig.capture(c.prompt ? std::optional(turn) : std::nullopt,
                             c.prompt ? rig.host.target : std::nullopt));
    rig.main.sync([&] {
      if (c.prompt) {
        EXPECT_EQ(rig.logs, std::vector<std::string>{kNotReady + c.reason});
        EXPECT_TRUE(rig.host.states.empty());
      } else {
        EXPECT_TRUE(rig.logs.empty());
        EXPECT_EQ(rig.host.states, (std::vector<std::pair<AppState, std::string>>{{AppState::error, c.reason}}));
      }
      EXPECT_EQ(rig.menuRefreshes, 1);
      EXPECT_TRUE(rig.receipts.empty());
    });
    EXPECT_EQ(rig.recognitions.load(), 0);
    EXPECT_EQ(rig.repository.trackedCountForTesting(), 0U);
  }

  auto first = showWindow("ScreenProbe", "Quarterly notes");
  PromptScreenRig rig;
  ASSERT_TRUE(rig.authorize("ScreenProbe"));
  const TurnReference turn = agentTurn();
  rig.beginTurnOverFront(turn);
  auto second = showWindow("ScreenProbe", "Other notes");
  EXPECT_FALSE(rig.capture(turn, rig.host.target)) << "another window of the same application";
  rig.main.sync([&] {
    EXPECT_EQ(rig.logs, std::vector<std::string>{kNotReady + "窗口在手势后发生变化；为避免抓错对象，本轮未读取屏幕"});
    rig.host.target = ScreenCaptureTargetFingerprint::capture(rig.windows);
    rig.host.syntheticQA = true;
  });
  EXPECT_FALSE(rig.capture(turn, rig.host.target));
  rig.main.sync([&] { EXPECT_EQ(rig.host.syntheticFailures, std::vector<std::string>{"screen_capture_attempted"}); });
  EXPECT_EQ(rig.recognitions.load(), 0);
  EXPECT_EQ(rig.repository.trackedCountForTesting(), 0U);
}

// The password field of the Qt test editor has the focus: the capture reads nothing and raises the secure-input
// boundary, which ends the turn.
TEST_F(PromptScreenContextTest, AFocusedPasswordFieldRaisesTheSecureInputBoundaryInsteadOfACapture) {
  auto editor = testing::startTestEditor({"password", "hunter2", "7"});
  AccessibilitySecureInputProbe probe(*testing::linuxDesktop().backend);
  ASSERT_TRUE(probe.refresh());
  PromptScreenRig rig;
  rig.secureInput = [&probe] { return probe.isSecureEventInputEnabled(); };
  ASSERT_TRUE(rig.authorize(rig.frontIdentifier()));
  const TurnReference turn = agentTurn();
  rig.beginTurnOverFront(turn);
  EXPECT_FALSE(rig.capture(turn, rig.host.target));
  rig.main.sync([&] {
    EXPECT_EQ(rig.secureInputBoundaries, 1);
    EXPECT_TRUE(rig.logs.empty());
    EXPECT_TRUE(rig.receipts.empty());
  });
  EXPECT_EQ(rig.recognitions.load(), 0);
  EXPECT_EQ(rig.repository.trackedCountForTesting(), 0U);
}

// What moves while the pixels are being recognized decides the result: a screen lock (the fence revoked, screen
// context paused, its store cleared), a newer turn, or the prompt work cancelled. The late text is never saved.
TEST_F(PromptScreenContextTest, ALateRecognitionIsDroppedWhenItsTurnOrPrivacyMovedMeanwhile) {
  auto window = showWindow("ScreenProbe", "Quarterly notes");
  struct Case {
    const char* name;
    std::function<void(PromptScreenRig&, CancellationSource&)> meanwhile;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"screen lock",
       [](PromptScreenRig& rig, CancellationSource&) {
         rig.host.fence.revoke();
         rig.boundary.closeRetrievalGate();
         rig.boundary.pause();
         rig.boundary.clearRepository();
       },
       {"屏幕上下文采集跨越关闭/暂停边界；迟到结果已丢弃"}},
      {"newer turn", [](PromptScreenRig& rig, CancellationSource&) { rig.host.begin(agentTurn(8)); }, {}},
      {"cancelled", [](PromptScreenRig&, CancellationSource& source) { source.cancel(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptScreenRig rig;
    ASSERT_TRUE(rig.authorize("ScreenProbe"));
    const TurnReference turn = agentTurn();
    rig.beginTurnOverFront(turn);
    CancellationSource source;
    rig.duringRecognition = [&] { rig.main.sync([&] { c.meanwhile(rig, source); }); };
    EXPECT_FALSE(rig.capture(turn, rig.host.target, source.token()));
    EXPECT_EQ(rig.recognitions.load(), 1);
    rig.main.sync([&] {
      EXPECT_EQ(rig.logs, c.logs);
      EXPECT_TRUE(rig.receipts.empty());
      EXPECT_EQ(rig.secureInputBoundaries, 0);
    });
    EXPECT_EQ(rig.repository.trackedCountForTesting(), 0U);
  }
}

// The review as the island shows it, in this process on Qt's offscreen platform (so that it never takes the front
// from the window being read), told of each capsule on its own thread as the application tells it.
struct ReviewOnIsland {
  ReviewOnIsland()
      : island((island_view_test::offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})),
               island_view_test::oneScreenProviders([] { return SystemClock::shared().wallNow(); })),
        review(island, [] { return SystemClock::shared().wallNow(); }) {}

  void show(const TurnReference& turn, const std::optional<ContextCapsuleSnapshot>& capsule) {
    PromptDraft draft;
    draft.turn = turn;
    draft.rawText = "summarize what I am looking at";
    draft.compiledText = "Summarize the window I am looking at";
    AgentSession codex;
    codex.source = AgentSource::codex;
    codex.sessionID = "codex-session-1";
    codex.projectTitle = "voice-app";
    review.show(draft, SessionRoute::unique(codex), VoiceSessionCreationReviewDisposition::notRequested(), capsule,
                false, [this](const PromptPreviewDecision& decision) { decisions.push_back(decision); });
  }
  // Runs Qt's events until the card's status line is as asked.
  bool eventuallyShows(const std::function<bool(const std::string&)>& metadata) {
    QElapsedTimer timer;
    timer.start();
    while (!metadata(review.contextMetadataLabel()->text().toStdString())) {
      if (timer.elapsed() > std::chrono::milliseconds(testing::processBudget).count()) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  AgentIslandController island;
  PromptPreviewController review;
  std::vector<PromptPreviewDecision> decisions;
};

// The review on screen follows the turn's capture: it opens while the window is still being read (Send held, the
// screen choice not yet offered), and then shows what became of it: the window's text ready to go with the prompt,
// a refused window with nothing to send, or a capture a screen lock overtook.
TEST_F(PromptScreenContextTest, TheReviewOnTheIslandShowsTheCapturesCapsule) {
  struct Case {
    const char* title;
    bool lockDuringRecognition;
    std::string metadata;  // the card's status line once the capture ended
    bool offered;          // the screen choice can be ticked, and is ticked
  };
  const Case cases[] = {
      {"Quarterly notes", false, "", true},
      {"Passwords - Vault", false, "UNAVAILABLE \u00b7 no screen content will be sent", false},
      {"Quarterly notes", true, "REVOKED \u00b7 no screen content will be sent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.lockDuringRecognition ? " (locked)" : ""));
    auto window = showWindow("ScreenProbe", c.title);
    // Told of capsules through a weak handle: a capsule still queued when the case ends finds no review.
    auto review = std::make_shared<ReviewOnIsland>();
    ReviewOnIsland& shown = *review;
    PromptScreenRig rig;
    ASSERT_TRUE(rig.authorize("ScreenProbe"));
    const TurnReference turn = agentTurn();
    rig.beginTurnOverFront(turn);
    // The recognition waits until the review is on screen with the resolving capsule.
    std::promise<void> reviewShown;
    std::shared_future<void> onScreen = reviewShown.get_future().share();
    rig.duringRecognition = [&] {
      onScreen.wait_for(testing::processBudget);
      if (c.lockDuringRecognition) {
        rig.main.sync([&] {
          rig.host.fence.revoke();
          rig.boundary.closeRetrievalGate();
          rig.boundary.pause();
          rig.boundary.clearRepository();
        });
      }
    };
    rig.host.onCapsule = [weak = std::weak_ptr<ReviewOnIsland>(review)](const ContextCapsuleSnapshot& capsule,
                                                                        const TurnReference& of, Date at) {
      QMetaObject::invokeMethod(
          qApp,
          [weak, capsule, of, at] {
            if (const auto alive = weak.lock()) alive->review.updateContextCapsule(capsule, of, at);
          },
          Qt::QueuedConnection);
    };
    const auto started = rig.main.sync([&] {
      rig.host.screenService = &rig.adapter;
      rig.coordinator = PromptReviewCoordinator::make(rig.host, rig.main, rig.background);
      rig.coordinator->setVisiblePromptTurn(turn);
      rig.coordinator->beginPromptScreenContextCapture(turn, rig.host.target, true);
      return rig.coordinator->pendingPromptScreenContextSlot()->capsule;
    });
    ASSERT_EQ(started.status, ContextCapsuleStatus::resolving());
    shown.show(turn, started);
    EXPECT_EQ(shown.review.contextMetadataLabel()->text().toStdString(), "CHECKING LOCALLY\u2026");
    EXPECT_FALSE(shown.review.sendButton()->isEnabled());
    EXPECT_FALSE(shown.review.contextToggle()->isEnabled());
    reviewShown.set_value();

    const auto ended = [&] {
      return rig.main.sync([&] {
        return rig.coordinator->pendingPromptScreenContextSlot()->capsule.status != ContextCapsuleStatus::resolving();
      });
    };
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (!ended() && std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
    const auto [capsule, reference] = rig.main.sync([&] {
      const auto slot = rig.coordinator->pendingPromptScreenContextSlot();
      return std::pair(slot->capsule, slot->reference);
    });
    ASSERT_NE(capsule.status, ContextCapsuleStatus::resolving()) << ::testing::PrintToString(rig.logs);

    if (c.offered) {
      ASSERT_EQ(capsule.status, ContextCapsuleStatus::ready()) << ::testing::PrintToString(rig.logs);
      ASSERT_TRUE(reference);
      // Ready: the age and lifetime of the capture, never the text itself.
      ASSERT_TRUE(shown.eventuallyShows([](const std::string& line) { return line.starts_with("Ready \u00b7 "); }))
          << shown.review.contextMetadataLabel()->text().toStdString();
      const std::string source = shown.review.contextSourceLabel()->text().toStdString();
      EXPECT_NE(source.find(reference->applicationName), std::string::npos) << source;
      EXPECT_NE(source.find("Quarterly notes"), std::string::npos) << source;
      const std::string details = shown.review.contextMetadataLabel()->toolTip().toStdString();
      EXPECT_NE(details.find(std::to_string(capsule.characterCount) + " chars"), std::string::npos) << details;
      EXPECT_EQ(shown.review.contextDestinationLabel()->text().toStdString(), "\u2192 the selected Agent session");
    } else {
      ASSERT_TRUE(shown.eventuallyShows([&](const std::string& line) { return line == c.metadata; }))
          << shown.review.contextMetadataLabel()->text().toStdString();
      EXPECT_EQ(shown.review.contextDestinationLabel()->text().toStdString(), "LOCAL ONLY");
    }
    EXPECT_EQ(shown.review.contextToggle()->isEnabled(), c.offered);
    EXPECT_EQ(shown.review.contextToggle()->isChecked(), c.offered);
    ASSERT_TRUE(shown.review.sendButton()->isEnabled());
    shown.review.sendButton()->performClick();
    ASSERT_EQ(shown.decisions.size(), 1U);
    EXPECT_EQ(std::get<PromptPreviewDecision::Send>(shown.decisions[0].value).includeScreenContext, c.offered);
  }
}

}  // namespace
}  // namespace roridud::promptflow_test

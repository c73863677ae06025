// Spoken host controls against the real parts: speech from the text-to-speech double into a null sink of a
// private PulseAudio daemon, stopped with the player's mute receipts; the mode file on disk; the last answer
// pasted through the delivery lane into the Qt test editor on a private X server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RealHostControl.hpp"
#include "base/async/ManualClock.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/DesktopDeliveryLane.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using Kind = AudioPolicyTransitionReceipt::Kind;

std::string label(const std::optional<VoiceTurnTerminalOutcome>& outcome) {
  return outcome ? VoiceTurnTerminalOutcomeLabel::of(*outcome) : "(still running)";
}

TEST(HostControlRealParts, SpeechBeingHeardIsStoppedWithTheMuteReceiptOfTheSink) {
  if (testing::sinkDaemon().server().empty()) GTEST_SKIP() << "no PulseAudio daemon could start";
  struct Case {
    const char* phrase;
    bool speaking;
    Kind physical;
    const char* fileMode;  // nothing when the mode file is not written
  };
  const std::vector<Case> cases = {
      {"stop speaking", true, Kind::muted, nullptr},
      {"停", false, Kind::alreadySilent, nullptr},
      // The mode's own change stops what it no longer allows, and the file says so.
      {"静音", true, Kind::muted, "silent"},
  };
  for (const Case& c : cases) {
    testing::SpeechControlRig rig;
    if (c.speaking) {
      rig.speech.start("The build finished and every test passed on the first try.");
      ASSERT_TRUE(rig.speech.waitUntilHeard()) << c.phrase;
    }
    const auto outcome = rig.spoken.speak(c.phrase);
    ASSERT_EQ(label(outcome), "control_applied") << c.phrase;
    const auto receipts = rig.physical();
    ASSERT_EQ(receipts.size(), 1u) << c.phrase;
    EXPECT_EQ(receipts.front().kind, c.physical) << c.phrase;
    EXPECT_EQ(receipts.front().receipt.has_value(), c.physical == Kind::muted) << c.phrase;
    EXPECT_TRUE(rig.idle()) << c.phrase;
    if (c.fileMode) {
      EXPECT_EQ(rig.fileMode(), c.fileMode);
    }
    const auto& receipt = std::get<VoiceTurnTerminalOutcome::ControlApplied>(outcome->value).get();
    EXPECT_TRUE(HostControlReceipt::isValidReceiptID(receipt.receiptID));
    EXPECT_EQ(receipt.receiptID.rfind("control-", 0), 0u);
  }
}

// ---- Paste into a real field ----

const bool hostControlDesktopRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  return true;
}();

ResponseEnvelope lastAnswer(std::string text) {
  ResponseCompiler compiler(ResponseEnvelopeOpen("resp-paste", testing::kControlTurn.idString(), 1, "zh",
                                                 ResponseSensitivity::publicData, ResponseOutcome::answer, {},
                                                 std::nullopt, {}, false, ResponseDeliveryHint::automatic,
                                                 ResponseTextMutationSource::none, std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000});
}

// The editor a paste goes into, started with an empty field focused.
std::unique_ptr<testing::ChildProgram> startEditor(bool packagedEditor, const std::filesystem::path& folder) {
  if (!packagedEditor) return testing::startTestEditor({"line", "", "0"});
  const std::filesystem::path document = folder / "notes.txt";
  std::ofstream(document) << "";
  auto editor = std::make_unique<testing::ChildProgram>(std::vector<std::string>{"/usr/bin/mousepad", document.string()},
                                                        testing::linuxDesktop().session.childEnvironment());
  AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
    const auto application = backend.frontmostApplication();
    if (application && application->pid == editor->pid() && backend.focusedElement(application->pid)) break;
    std::this_thread::yield();
  }
  return editor;
}

TEST(HostControlRealParts, TheLastAnswerIsPastedThroughTheLaneIntoTheFocusedField) {
  RORIDUD_REQUIRE_LINUX_DESKTOP();
  AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
  const std::string answer = "会议改到周五，地点不变 ✓";
  // The Qt test editor, and the packaged GTK editor whose text is read back through its own accessibility.
  for (const bool packagedEditor : {false, true}) {
    SCOPED_TRACE(packagedEditor ? "mousepad" : "Qt test editor");
    testing::TemporaryDirectory folder;
    auto editor = startEditor(packagedEditor, folder.path());

    SerialQueue main{"host-control-main"};
    // The lane's clock stands one process budget ahead and never moves: its 1.5-second deadline is the budget's,
    // so the test is about where the text goes, not how fast a loaded machine pastes.
    ManualClock laneClock{Date{}, SystemClock::shared().uptime() + testing::processBudget};
    testing::DesktopDeliveryLane delivery(backend, RORIDUD_SNAPSHOT_HELPER,
                                          {&main, &laneClock, testing::processBudgetSeconds});
    std::optional<TargetFingerprint> target;
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
         !(target && target->pid == editor->pid()) && std::chrono::steady_clock::now() < bound;) {
      target = delivery.capture();
    }
    ASSERT_TRUE(target && target->pid == editor->pid()) << editor->errorOutput();

    PrivacyEffectFence fence{5};
    testing::OwnedTurnHost host{fence};
    ResponseModeStore modes{std::make_shared<ResponseModeFilePersistence>(folder.path() / "response-mode.json")};
    UnifiedHostControlApplication controls{UnifiedHostControlApplication::Dependencies{
        main, std::shared_ptr<const PrivacyEffectFence>(&fence, [](const PrivacyEffectFence*) {}), host, modes, {}, {},
        [&] { return std::optional(lastAnswer(answer)); }, [&] { return target; },
        [&]() -> TextDeliveryControlLane& { return delivery.lane(); }, {}, {}, {}, [](std::string_view) {}}};
    testing::SpokenControl spoken{controls, *fence.currentPermit()};

    const auto outcome = spoken.speak("paste last answer");
    EXPECT_EQ(label(outcome), "control_applied");
    EXPECT_EQ(testing::focusedFieldText(backend, editor->pid(), answer), answer);
    EXPECT_EQ(main.sync([&] { return controls.activeMutationAuthority(); }), nullptr)
        << "the permit ends with the paste";
  }
}

}  // namespace
}  // namespace roridud

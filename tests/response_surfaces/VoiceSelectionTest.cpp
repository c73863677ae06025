/*
 * Drives voice selection and preview through VoiceSelectionApplication and compares the ordered
 * text log its callbacks leave. Each VoiceRig wires the application to a runtime, a mode store, a
 * privacy fence and a preview speaker; callbacks and event recorder append to one shared log, so
 * one comparison covers both what happened and in which order. A selection acts at once while its
 * preview is posted to the main loop, so tests call runUntilIdle before they look for preview
 * lines. Refusals are provoked through the rig's switches, its fence and its speech policy.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "support/RecordedProductEvents.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"
#include "speechout/VoicePreviewSpeech.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Menu = AppVoiceRuntime::MenuSnapshot;

constexpr std::int64_t kVoiceVerifiedMs = 1'765'000'000'000;

// Starts with nothing stored, and its saves succeed until a test sets fail. Saved values are
// dropped, so a preference read back in a test comes from the runtime's own state.
class VoicePreferenceOnSwitch final : public VoicePreferencePersisting {
 public:
  std::optional<VoicePreference> load(std::string_view) override { return std::nullopt; }
  void save(const VoicePreference&) override {
    if (fail) throw std::runtime_error("disk full");
  }
  bool fail = false;
};

// Discards what is saved, so a mode set by a test lives only in the rig's ResponseModeStore.
class ModeInMemory final : public ResponseModePersisting {
 public:
  std::optional<Bytes> load() override { return std::nullopt; }
  void save(ByteView) override {}
};

// The voice side as the application composes it: the voice runtime (a catalog whose male voice is certified, or
// the built-in one without it), the response mode store, and the preview spoken through the real speech
// coordinator with a scripted renderer and player. Every surface the selection touches is written to `log`.
struct VoiceRig {
  // Members are initialized in the order they are declared below, not as written here, so
  // lifetime, preferences, voiceClock and speech must stay declared ahead of runtime and preview,
  // which use them.
  explicit VoiceRig(bool maleCertified = true)
      : runtime(AppVoiceRuntime::production(
            "owner_a",
            maleCertified ? AppVoiceRuntime::CatalogLoader([this] { return voice_test::certifiedMaleCatalog(lifetime); })
                          : AppVoiceRuntime::builtInCatalogLoader(),
            preferences, voiceClock)),
        preview(*speech.coordinator, *runtime, speech.languages,
                [this](PrivacyEffectPermit p) { return !secureInput && fence->acceptedEpoch(p).has_value(); }),
        application(*runtime, modes, voiceClock, speech.main, surfaces()) {}

  // The third test calls this again to build further applications, which then share the rig's
  // fence and log. The callbacks capture this, so the rig must outlive an application made from
  // them.
  VoiceSelectionApplication::Surfaces surfaces() {
    VoiceSelectionApplication::Surfaces s;
    s.fence = fence;
    // Same rule as the one given to preview. It is evaluated at call time, so it sees a fence or
    // secureInput changed after the rig was built.
    s.acceptsPrivacyEffect = [this](PrivacyEffectPermit p) { return !secureInput && fence->acceptedEpoch(p).has_value(); };
    s.updateMenuVoice = [this](const Menu& menu, bool audioAllowed) {
      log.push_back("menu " + std::string(rawValue(menu.selectedID)) + (menu.persistenceHealthy ? "" : " unhealthy") +
                    (audioAllowed ? " audio" : " no audio"));
    };
    s.voiceSelectionDidChange = [this] { log.push_back("speech voice changed"); };
    s.deliverPreview = [this](const std::string& text, VoiceProfileID profile, const TurnReference& turn,
                              PrivacyEffectPermit permit, std::function<void(bool)> done) {
      // Turn and log line are recorded before delivery, so a preview that deliver turns down still
      // leaves its "preview" line and can be told from one refused earlier.
      previewTurns.push_back(turn);
      log.push_back("preview " + text + " " + std::string(rawValue(profile)));
      done(preview.deliver(text, profile, turn, permit));
    };
    s.showIdle = [this](std::string_view detail) { log.push_back("idle " + std::string(detail)); };
    s.showError = [this](std::string_view detail) { log.push_back("error " + std::string(detail)); };
    s.productEvents = events.hook;
    return s;
  }

  // The voice of the attempt the coordinator is rendering, if any.
  [[nodiscard]] std::optional<VoiceProfileID> renderedVoice() const {
    if (speech.renderer.renderings.empty()) return std::nullopt;
    return speech.renderer.renderings.back().spec.voice.profileID;
  }

  std::shared_ptr<VoiceProfileCertificationLifetime> lifetime =
      VoiceProfileCertificationLifetime::make(kVoiceVerifiedMs, 1'000'000'000'000, kVoiceVerifiedMs + 3'600'000, 0);
  // Starts at 1'765'000'000'000 / 1000 = 1'765'000'000 seconds, the instant lifetime gets as its
  // first argument; its third argument lies 3'600'000 ms, one hour, later.
  ManualClock voiceClock{Date::fromUnixSeconds(static_cast<double>(kVoiceVerifiedMs) / 1000.0), 1000s, 1000s};
  std::shared_ptr<VoicePreferenceOnSwitch> preferences = std::make_shared<VoicePreferenceOnSwitch>();
  ResponseModeStore modes{std::make_shared<ModeInMemory>()};
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  bool secureInput = false;
  testing::CoordinatorHarness speech;
  std::unique_ptr<AppVoiceRuntime> runtime;
  VoicePreviewSpeech preview;
  std::vector<std::string> log;
  testing::RecordedProductEvents events{log};
  std::vector<TurnReference> previewTurns;
  // Has to stay last: surfaces() reads fence and events.hook while this member is initialized, and
  // its destruction then comes before that of the runtime, clock and loop it refers to.
  VoiceSelectionApplication application;
};

TEST(VoiceSelectionTest, ACertifiedVoiceIsKeptAnnouncedAndPreviewedInThatVoice) {
  VoiceRig rig;
  // The call itself yields four lines in a fixed order: speech is told first, then the menu, then
  // the event is recorded and the idle text shown.
  rig.application.selectVoiceProfile(VoiceProfileID::malePrimary);
  EXPECT_EQ(rig.log, (std::vector<std::string>{
                         "speech voice changed", "menu male.primary audio",
                         "event voice.preference action=select selectionScope=owner voiceProfile=male.primary success",
                         "idle 声音已切换为男声"}));
  EXPECT_EQ(rig.runtime->preference().defaultProfileID, VoiceProfileID::malePrimary);

  // The preview runs from the main loop, not inside the click, and speaks in the chosen voice.
  rig.log.clear();
  rig.speech.main.runUntilIdle();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"preview 已切换为男声。 male.primary",
                                               "event voice.preview action=preview voiceProfile=male.primary success"}));
  ASSERT_EQ(rig.previewTurns.size(), 1U);
  EXPECT_EQ(rig.previewTurns[0].generation, 1U);
  EXPECT_EQ(rig.previewTurns[0].mode, TurnMode::dictate);
  EXPECT_EQ(rig.renderedVoice(), VoiceProfileID::malePrimary);
  rig.speech.speakActive();
  EXPECT_EQ(rig.speech.outcomeOf("voice-preview-" + rig.previewTurns[0].idString()), SpeechCoordinatorOutcome::spoken);

  // Back to the original voice; the menu's own preview, with no profile, takes the selected one; each preview is
  // a turn of its own.
  rig.application.selectVoiceProfile(VoiceProfileID::femaleOriginal);
  // The loop has not run since the selection above, so two previews are now waiting. Clearing the
  // log drops the selection's own lines and leaves the previews alone, in the order they were
  // requested.
  rig.application.previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), std::nullopt);
  rig.log.clear();
  rig.speech.main.runUntilIdle();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"preview 已换回原声女声。 female.original",
                                               "event voice.preview action=preview voiceProfile=female.original success",
                                               "preview 你好，我是 Roridud。 female.original",
                                               "event voice.preview action=preview voiceProfile=female.original success"}));
  // Index 0 is the earlier male preview, 1 comes from the second selection and 2 from the menu.
  ASSERT_EQ(rig.previewTurns.size(), 3U);
  EXPECT_NE(rig.previewTurns[1].id, rig.previewTurns[2].id);
}

// A choice can end without sound in two ways: after a failed save the old voice stays selected,
// while without certification the new one is kept but not heard.
TEST(VoiceSelectionTest, AVoiceThatCannotBeSavedOrIsNotCertifiedIsNeverPreviewed) {
  VoiceRig failing;
  failing.preferences->fail = true;
  failing.application.selectVoiceProfile(VoiceProfileID::malePrimary);
  // Running the loop gives a wrongly queued preview the chance to show up in the log.
  failing.speech.main.runUntilIdle();
  EXPECT_EQ(failing.log, (std::vector<std::string>{"menu female.original unhealthy audio",
                                                   "error 声音设置无法安全保存；原设置保持不变"}));
  EXPECT_EQ(failing.runtime->preference().defaultProfileID, VoiceProfileID::femaleOriginal);

  // The built-in catalog has no male voice: the choice stays (and is recorded as every saved choice is), answers
  // stay text, nothing is spoken.
  VoiceRig uncertified(false);
  // Set ahead of the selection, so the expected error shows that missing certification is reported
  // even in silent mode.
  ASSERT_EQ(uncertified.modes.set(ResponseMode::silent).mode, ResponseMode::silent);
  uncertified.application.selectVoiceProfile(VoiceProfileID::malePrimary);
  uncertified.speech.main.runUntilIdle();
  EXPECT_EQ(uncertified.log,
            (std::vector<std::string>{
                "speech voice changed", "menu male.primary no audio",
                "event voice.preference action=select selectionScope=owner voiceProfile=male.primary success",
                "error 男声尚未在这台电脑上认证；语义回答将保留为文字"}));
  EXPECT_EQ(uncertified.runtime->preference().defaultProfileID, VoiceProfileID::malePrimary);
  EXPECT_TRUE(uncertified.speech.renderer.renderings.empty());
}

// Previews are stopped at two points. A refusal at the request logs only the error; one at
// delivery logs the "preview" line first and then the failure text.
TEST(VoiceSelectionTest, APreviewIsRefusedUnderPrivacyOrWhenSpeechMayNotPlay) {
  const std::string refused = "error " + std::string(VoiceSelectionApplication::kPrivacyRefusedDetail);
  const std::string undelivered = "error " + std::string(VoiceSelectionApplication::kPreviewFailedDetail);
  struct Case {
    const char* name;
    std::function<void(VoiceRig&)> arrange;
    std::vector<std::string> log;
  };
  // In the last case the fence is still open at the request, but the revocation was posted first
  // and runs before the preview, so the permit is no longer accepted at delivery.
  const std::vector<Case> cases = {
      {"secure input", [](VoiceRig& r) { r.secureInput = true; }, {refused}},
      {"fence blocked", [](VoiceRig& r) { r.fence->revoke(); }, {refused}},
      {"audio policy refuses semantic speech", [](VoiceRig& r) { r.speech.policy.semanticAllowed = false; },
       {"preview 你好，我是 Roridud。 female.original", undelivered}},
      {"privacy boundary crossed before the preview ran",
       [](VoiceRig& r) { r.speech.main.post([&r] { r.fence->revoke(); }); },
       {"preview 你好，我是 Roridud。 female.original", undelivered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, since a revoked fence or changed policy would carry over into the
    // next one.
    VoiceRig rig;
    c.arrange(rig);
    rig.application.previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), std::nullopt);
    rig.speech.main.runUntilIdle();
    EXPECT_EQ(rig.log, c.log);
    EXPECT_TRUE(rig.speech.renderer.renderings.empty());
    EXPECT_TRUE(rig.speech.coordinator->queue().empty());
  }

  // A preview still waiting for the main loop when the application goes does nothing.
  VoiceRig rig;
  // Held by pointer so that it can be destroyed while its preview is still posted; the runtime,
  // loop and log it shares belong to the rig and live on.
  auto shortLived = std::make_unique<VoiceSelectionApplication>(*rig.runtime, rig.modes, rig.voiceClock,
                                                                 rig.speech.main, rig.surfaces());
  shortLived->previewSelectedVoice("你好", VoiceProfileID::malePrimary);
  shortLived.reset();
  rig.speech.main.runUntilIdle();
  EXPECT_TRUE(rig.log.empty());

  // Without a speech service nothing can be heard: the preview says that, not that a voice or a mode failed.
  VoiceSelectionApplication::Surfaces unconfigured = rig.surfaces();
  // Only this flag differs from the surfaces used above, so the different message comes from it
  // alone.
  unconfigured.speechServiceConfigured = false;
  VoiceSelectionApplication withoutService(*rig.runtime, rig.modes, rig.voiceClock, rig.speech.main,
                                           std::move(unconfigured));
  withoutService.previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), std::nullopt);
  rig.speech.main.runUntilIdle();
  EXPECT_EQ(rig.log, std::vector<std::string>{"error 未配置语音服务（tts_url），无法试听"});
  EXPECT_TRUE(rig.speech.renderer.renderings.empty());
}

}  // namespace
}  // namespace roridud

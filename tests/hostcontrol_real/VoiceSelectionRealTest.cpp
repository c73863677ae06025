// The owner's voice changed by voice, against the real parts: the signed voice catalog file and the owner's
// preference file in a private folder, the orchestrator and the closure adapter, and the voice's answers rendered
// by the text-to-speech double of tools/ (which records the voice of each request) and played into a null sink.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/RecordedProductEvents.hpp"
#include "RealHostControl.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speech/SignedCatalogTestSupport.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "speech/catalog/EmbeddedVoiceCatalogTrustStore.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/catalog/VoiceProfileCatalogFileLoader.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

const catalog_test::TestSigningKey kCatalogSigner = catalog_test::TestSigningKey::numbered(3, "catalog-signing-key-3");

// The catalog file a signed release would install: the male voice certified from a day ago for ten days.
void writeSignedCatalog(const fs::path& file) {
  const auto now = static_cast<std::int64_t>(SystemClock::shared().wallNow().unixSeconds() * 1000);
  const json::Value payload = catalog_test::payloadIssuedAt(now);
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  std::ofstream(file, std::ios::trunc) << catalog_test::signedEnvelope(kCatalogSigner, payload);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// The application's voice side over the real files: the runtime, the voice-profile controls, the local reply
// through a delivery coordinator whose speech port queues it in the real speech coordinator in the resolved voice
// under its permit. Everything of the application runs on the speech's main queue.
struct VoiceSelectionRig {
  VoiceSelectionRig()
      : speech("none", 1, {}, std::nullopt,
               testing::RealSpeech::Application{
                   [this](const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested) {
                     return voices->resolveForSpeechAttempt(language, requested);
                   },
                   [this] {
                     const ResponseModeSnapshot mode = modes.snapshot();
                     return ProductAudioPolicySnapshot{mode.generation, mode.mode == ResponseMode::automatic, true,
                                                       route.generation, true};
                   }}) {
    route.generation = 1;
    route.acceptable = true;
    route.identity = AudioOutputRouteIdentity::deterministicFixture();
    writeSignedCatalog(catalogFile);
    speech.main.sync([this] { compose(); });
  }
  ~VoiceSelectionRig() {
    speech.main.sync([this] {
      controls.reset();
      local.reset();
      port.reset();
      issuer.reset();
      voices.reset();
    });
  }

  // A new launch's runtime over the same files.
  [[nodiscard]] std::unique_ptr<AppVoiceRuntime> launchRuntime() const {
    VoiceCatalogVerifier verifier(
        std::make_shared<EmbeddedVoiceCatalogTrustStore>(std::vector<VoiceCatalogTrustAnchor>{kCatalogSigner.anchor()}),
        VoiceCatalogKeyPurpose::productionVoiceCatalog);
    auto freshness = std::make_shared<KeychainVoiceCatalogFreshnessStore>(
        std::string(KeychainVoiceCatalogFreshnessStore::productionService),
        std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets));
    return AppVoiceRuntime::production(
        "owner_a",
        AppVoiceRuntime::fileCatalogLoader(
            VoiceProfileCatalogFileLoader(catalogFile, SignedVoiceCatalogLoader(std::move(verifier), freshness)),
            catalogFile),
        std::make_shared<VoicePreferenceFilePersistence>(preferenceFolder), SystemClock::shared());
  }

  [[nodiscard]] ResponseEnvironment environment() const {
    ResponseEnvironment here;
    here.audioRouteAcceptable = route.acceptable;
    here.audioRouteGeneration = route.generation;
    here.audioRouteIdentity = route.identity->digest();
    return here;
  }

  void compose() {
    voices = launchRuntime();
    (void)modes.set(ResponseMode::automatic);
    issuer = std::make_unique<TurnVoiceAudioPermitIssuer>(TurnVoiceAudioPermitIssuer::Dependencies{
        fence, [] { return std::uint64_t{1}; }, [this] { return static_cast<const AppVoiceRuntime*>(voices.get()); },
        [this] { return modes.snapshot(); }, [this] { return environment(); }});
    port = std::make_unique<SealedResponseSpeech>(SealedResponseSpeech::Dependencies{
        registrations, SystemClock::shared(), [this] { return static_cast<const AppVoiceRuntime*>(voices.get()); },
        [this] { return modes.snapshot(); },
        [this](SpeechAnnouncement announcement) { speech.coordinator->enqueueInternal(std::move(announcement)); },
        [](const ResultSlipPresentation&) {}, [](AppState, std::string) {}, [](std::string_view) {}, nullptr,
        nullptr, [] { return false; }});
    ports->onSpeech = [this](const SealedSpeechProjection& projection) { port->projectSealedSpeech(projection); };
    speech.coordinator->onOutcome = [this](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      speech.outcomes.add(outcome);
      port->speechOutcome(announcement.correlationID, outcome);
    };
    local = std::make_unique<LocalVoiceProfileResponse>(LocalVoiceProfileResponse::Dependencies{
        speech.main, SystemClock::shared(),
        [this]() -> std::optional<TurnReference> {
          return turnOwnsSession ? host.activeSessionTurn() : std::nullopt;
        },
        [] { return true; },
        [this](PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) {
          return host.acceptsPrivacyEffect(permit, turn);
        },
        [] { return std::uint64_t{1}; }, [this] { return modes.snapshot(); }, [this] { return environment(); },
        [this](const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode, PrivacyEffectPermit permit,
               std::optional<VoiceProfileID> turnOverride, std::optional<VoiceProfileID> sessionOverride,
               std::uint64_t boundary) -> std::shared_ptr<TurnVoiceAudioPermit> {
          try {
            return issuer->makeTurnVoiceAudioPermit(envelope, mode, permit, environment(), route,
                                                    voices->resolve(envelope.language(), turnOverride, sessionOverride),
                                                    std::nullopt, boundary);
          } catch (const std::exception&) {
            return nullptr;
          }
        },
        [this](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
          return coordinator.deliver(envelope, plan, ResponseDeliveryInvocation::initial);
        },
        [this](const std::string& correlationID, double seconds) {
          return speech.coordinator->prepareExactSpeechOutcomeObservation(correlationID, seconds);
        },
        registrations});
    controls = std::make_unique<UnifiedHostControlApplication>(UnifiedHostControlApplication::Dependencies{
        speech.main, std::shared_ptr<const PrivacyEffectFence>(&fence, [](const PrivacyEffectFence*) {}), host, modes,
        [](const ResponseModeSnapshot&, UnifiedHostControlApplication::AudioCompletion) {},
        [this](UnifiedHostControlApplication::AudioCompletion completion) {
          speech.coordinator->interruptForExplicitStop(std::move(completion));
        },
        {}, {}, {}, {}, {}, {}, [](std::string_view) {}, [] { return std::uint64_t{1}; }, {}, {}, &registrations,
        [this] { return voices.get(); }, &SystemClock::shared(), [] {}, {}, {}, {}, local.get()});
  }

  // The `field` ("reference_id": the voice, "text") of every request the speech service was asked to render, in
  // order.
  [[nodiscard]] std::vector<std::string> rendered(const std::string& field = "reference_id") const {
    std::vector<std::string> values;
    for (const json::Value& record : speech.tts.records()) {
      values.push_back(json::parse(record["body"].get<std::string>()).value(field, ""));
    }
    return values;
  }
  // Until the speech coordinator ended `count` utterances.
  [[nodiscard]] bool utterancesEnded(std::size_t count) {
    return speech.outcomes.waitFor([count](const auto& all) { return all.size() >= count; }, testing::processBudget);
  }

  testing::TemporaryDirectory folder;
  fs::path catalogFile = folder.path() / ".config/roridud/voice-catalog.json";
  fs::path preferenceFolder = folder.path() / "VoicePreferences";
  std::shared_ptr<SimulatedSecretStore> secrets = std::make_shared<SimulatedSecretStore>();
  ResponseModeStore modes{std::make_shared<ResponseModeFilePersistence>(folder.path() / "response-mode.json")};
  PrivacyEffectFence fence{5};
  testing::OwnedTurnHost host{fence};
  // Off for the tray, whose replies belong to no turn and run only while no turn owns the session.
  bool turnOwnsSession = true;
  AudioOutputRouteSnapshot route;
  testing::RealSpeech speech;
  std::unique_ptr<AppVoiceRuntime> voices;
  PendingResponseVoices registrations;
  std::vector<std::string> slipLog;
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  ResponseDeliveryCoordinator coordinator{std::make_shared<testing::RecordingResultSlip>(slipLog), ports,
                                          [this](std::uint64_t g) { return modes.snapshot().generation == g; }};
  std::unique_ptr<TurnVoiceAudioPermitIssuer> issuer;
  std::unique_ptr<SealedResponseSpeech> port;
  std::unique_ptr<LocalVoiceProfileResponse> local;
  std::unique_ptr<UnifiedHostControlApplication> controls;
};

std::string outcomeLabel(const std::optional<VoiceTurnTerminalOutcome>& outcome) {
  return outcome ? VoiceTurnTerminalOutcomeLabel::of(*outcome) : "(still running)";
}

// Asked which voice is in use, the answer is spoken in the owner's voice; "换成男声" writes the male voice into the
// owner's preference file, and the next answer is rendered in the male voice of the signed catalog. A new launch
// reads the choice back from the file.
TEST(VoiceSelectionRealParts, AVoiceChosenByVoiceIsKeptInThePreferenceFileAndSpeaksTheNextAnswer) {
  if (testing::sinkDaemon().server().empty()) GTEST_SKIP() << "no PulseAudio daemon could start";
  VoiceSelectionRig rig;
  rig.speech.main.sync([&] {
    ASSERT_EQ(rig.voices->catalog().profile(VoiceProfileID::malePrimary).availability(),
              VoiceProfileAvailability::certified)
        << "the signed catalog file was taken";
    EXPECT_TRUE(rig.voices->persistenceHealthy());
  });
  testing::SpokenControl spoken(*rig.controls, *rig.fence.currentPermit());

  ASSERT_EQ(outcomeLabel(spoken.speak("现在是什么声音")), "control_applied");
  ASSERT_TRUE(rig.utterancesEnded(1));
  ASSERT_EQ(outcomeLabel(spoken.speak("换成男声")), "control_applied");
  EXPECT_EQ(rig.launchRuntime()->preference().defaultProfileID, VoiceProfileID::malePrimary)
      << "the choice is in the owner's preference file";
  ASSERT_EQ(outcomeLabel(spoken.speak("现在是什么声音")), "control_applied");
  ASSERT_TRUE(rig.utterancesEnded(2));

  EXPECT_EQ(rig.speech.outcomes.snapshot(),
            (std::vector<SpeechCoordinatorOutcome>{SpeechCoordinatorOutcome::spoken, SpeechCoordinatorOutcome::spoken}));
  EXPECT_EQ(rig.rendered(), (std::vector<std::string>{std::string(VoiceProfileCatalog::builtInFemaleReferenceID),
                                                            catalog_test::testMaleReference}));
  rig.speech.main.sync([&] { EXPECT_TRUE(rig.registrations.empty()); });
}

// The tray's preview, and the spoken confirmation of a voice chosen there, are the local reply of no turn: the
// sample sentence is rendered in the voice asked for (the male voice of the signed catalog, not the owner's female
// default) and played to its end on the null sink, and choosing the female voice is confirmed in her voice.
TEST(VoiceSelectionRealParts, TheTraysPreviewAndChoiceAreHeardInTheVoiceAskedFor) {
  if (testing::sinkDaemon().server().empty()) GTEST_SKIP() << "no PulseAudio daemon could start";
  VoiceSelectionRig rig;
  std::vector<std::string> shown;
  testing::RecordedProductEvents events;
  std::unique_ptr<VoiceSelectionApplication> tray;
  rig.speech.main.sync([&] {
    rig.turnOwnsSession = false;
    VoiceSelectionApplication::Surfaces surfaces;
    surfaces.fence = std::shared_ptr<PrivacyEffectFence>(&rig.fence, [](PrivacyEffectFence*) {});
    surfaces.acceptsPrivacyEffect = [&rig](PrivacyEffectPermit permit) {
      return rig.host.acceptsPrivacyEffect(permit, std::nullopt);
    };
    surfaces.deliverPreview = [&rig](const std::string& text, VoiceProfileID profile, const TurnReference& turn,
                                     PrivacyEffectPermit permit, const std::function<void(bool)>& done) {
      done(rig.local->deliverMenuPreview(text, profile, turn, permit));
    };
    surfaces.showIdle = [&shown](std::string_view detail) { shown.emplace_back(detail); };
    surfaces.showError = [&shown](std::string_view detail) { shown.push_back("! " + std::string(detail)); };
    surfaces.productEvents = events.hook;
    tray = std::make_unique<VoiceSelectionApplication>(*rig.voices, rig.modes, SystemClock::shared(), rig.speech.main,
                                                       std::move(surfaces));
    tray->previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), VoiceProfileID::malePrimary);
  });
  ASSERT_TRUE(rig.utterancesEnded(1));
  rig.speech.main.sync([&] { tray->selectVoiceProfile(VoiceProfileID::femaleOriginal); });
  ASSERT_TRUE(rig.utterancesEnded(2));

  EXPECT_EQ(rig.speech.outcomes.snapshot(),
            (std::vector<SpeechCoordinatorOutcome>{SpeechCoordinatorOutcome::spoken, SpeechCoordinatorOutcome::spoken}))
      << testing::sinkDaemon().log();
  EXPECT_EQ(rig.rendered(), (std::vector<std::string>{catalog_test::testMaleReference,
                                                      std::string(VoiceProfileCatalog::builtInFemaleReferenceID)}));
  EXPECT_EQ(rig.rendered("text"),
            (std::vector<std::string>{std::string(VoiceSelectionApplication::kMenuPreviewText), "已换回原声女声。"}));
  rig.speech.main.sync([&] {
    EXPECT_EQ(shown, std::vector<std::string>{"声音已切换为" + rig.voices->menuSnapshot().selectedName});
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"event voice.preview action=preview voiceProfile=male.primary success",
                                        "event voice.preference action=select selectionScope=owner "
                                        "voiceProfile=female.original success",
                                        "event voice.preview action=preview voiceProfile=female.original success"}));
    EXPECT_TRUE(rig.registrations.empty());
    tray.reset();
  });
}

}  // namespace
}  // namespace roridud

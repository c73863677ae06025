// The whole road of one delegated request, with real parts: another process writes it into the queue folder of a
// temporary home, inotify wakes the monitor, the request is claimed, sealed and planned, the speech coordinator
// renders it through the text-to-speech double over loopback TLS and plays it into a PulseAudio null sink, and
// the player's proof settles the board and the claim as spoken.
#include <gtest/gtest.h>

#include <thread>

#include "AgentVoiceTestSupport.hpp"
#include "agentvoice/AgentEventSpeech.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/BeastHttpClient.hpp"
#include "platform/linux/InotifyDirectoryChangeWatching.hpp"
#include "platform/linux/PulseAudioCaptureBackend.hpp"
#include "platform/linux/PulseAudioPlaybackBackend.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "speechout/FishSpeechStreaming.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

testing::PulseAudioTestDaemon& nullSinkDaemon() {
  static testing::PulseAudioTestDaemon shared;
  return shared;
}

ResolvedVoiceSnapshot certifiedEnglishVoice() {
  ResolvedVoiceSnapshot voice = testing::voiceFor("en");
  voice.profileID = VoiceProfileID::femaleOriginal;
  voice.catalogDigest = VoiceProfile::sha256("catalog");
  voice.certificationReceiptDigest = VoiceProfile::sha256("receipt");
  voice.providerReferenceDigest = VoiceProfile::sha256(voice.providerReferenceID);
  voice.rendererBindingDigest = VoiceProfile::rendererBindingDigest(
      voice.profileID, voice.profileRevision, voice.providerReferenceDigest, voice.supportedLanguages);
  return voice;
}

TEST(DelegatedSpeechSpokenTest, ARequestFromAnotherProcessIsHeardThroughTheNullSinkAndSettledSpoken) {
  if (nullSinkDaemon().server().empty()) {
    RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << nullSinkDaemon().log());
  }
  testing::TemporaryHome home;
  const auto folder = home.path() / ".local/state/agent-voice/roridud-queue";
  std::filesystem::create_directories(folder);
  testing::TemporaryDirectory ttsDirectory;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsDirectory.path(), "chirp");
  auto http = std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{testing::TlsTrustForTests::anchors(tts.authority().string())});
  SerialQueue main{"agent-voice-main"}, captureLane{"capture"}, timeouts{"timeouts"}, builds{"builds"},
      synthetic{"synthetic"}, drains{"drains"}, playbackLane{"playback"};
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>("en"); }};
  InMemoryPreferences preferences;
  InotifyDirectoryChangeWatching watching;
  testing::RecordingPorts ports;
  std::vector<std::string> slipLog;
  testing::RecordingLedger ledger;

  std::shared_ptr<VoiceEngine> engine;
  std::unique_ptr<FishAudioStreamer> streamer;
  std::unique_ptr<FishSpeechStreaming> renderer;
  std::unique_ptr<SpeechCoordinator> coordinator;
  std::unique_ptr<AnnouncementTriage> board;
  std::unique_ptr<ResponseDeliveryCoordinator> delivery;
  std::unique_ptr<AgentEventSpeech> speech;
  std::unique_ptr<AgentVoiceEventMonitor> monitor;
  std::vector<SpeechCoordinatorOutcome> outcomes;  // on main
  main.sync([&] {
    PulseAudioPlaybackBackend::Options speaker;
    speaker.server = nullSinkDaemon().server();
    VoiceEngine::Options options;
    options.playbackBackend = std::make_shared<PulseAudioPlaybackBackend>(speaker);
    options.playbackLaneQueue = &playbackLane;
    PulseAudioCaptureBackend::Options microphone;
    microphone.server = nullSinkDaemon().server();
    engine = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit,
                               std::make_shared<PulseAudioCaptureBackend>(microphone, SystemClock::shared()),
                               {SystemClock::shared(), main, captureLane, timeouts, builds, synthetic, drains, nullptr},
                               options);
    streamer = std::make_unique<FishAudioStreamer>(http, tts.host(), main,
                                                   [] { return SecretBytes(asBytes("fish-key-0001")); });
    renderer = std::make_unique<FishSpeechStreaming>(*streamer);
    coordinator = std::make_unique<SpeechCoordinator>(SpeechCoordinator::Dependencies{
        *renderer, [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) { return certifiedEnglishVoice(); },
        [] { return ProductAudioPolicySnapshot{1, true, true, 1, true}; }, *engine, languages, SystemClock::shared(),
        main, &ledger});
    board = std::make_unique<AnnouncementTriage>(preferences);
    delivery = std::make_unique<ResponseDeliveryCoordinator>(std::make_shared<testing::RecordingResultSlip>(slipLog),
                                                             ports.ports, [](std::uint64_t) { return true; });
    speech = std::make_unique<AgentEventSpeech>(AgentEventSpeech::Dependencies{
        *delivery, *board, languages, SystemClock::shared(),
        [] { return ResponseModeSnapshot{ResponseMode::automatic, 1}; },
        [] { return ResponseEnvironment{false, false, true, 1, std::string("route")}; },
        [&](const SpeechAnnouncement& announcement, bool visibly) {
          coordinator->settleWithoutSpeech(announcement, visibly);
        },
        nullptr, [] { return false; }, [](const std::string&) { return false; }});
    // The sealed speech port of an agent event, as the application wires it.
    ports.ports->onSpeech = [&](const SealedSpeechProjection& projection) {
      const auto binding = speech->takeBinding(projection.envelope.responseID());
      if (!binding || !projection.text()) return;
      SpeechAnnouncement announcement;
      announcement.correlationID = binding->correlationID;
      announcement.kind = binding->kind;
      announcement.text = *projection.text();
      announcement.language = projection.envelope.language();
      announcement.priority = binding->priority;
      announcement.preserveIfInterrupted = binding->preserveIfInterrupted;
      announcement.responseProjectionLease = projection.authority->lease();
      announcement.delivery = testing::deliveryRecord("delivery-" + binding->correlationID, announcement.text);
      coordinator->enqueueInternal(announcement);
    };
    coordinator->onOutcome = [&](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      outcomes.push_back(outcome);
      speech->speechOutcome(announcement.correlationID, outcome);
    };
    monitor = std::make_unique<AgentVoiceEventMonitor>(
        folder, 10, nullptr,
        [&](const std::string& id, DelegatedDeliveryResolution resolution) { speech->delegatedSettlement(id, resolution); },
        [&](const DelegatedSpeech& request) { speech->enqueueDelegatedSpeech(request); },
        AgentVoiceEventMonitor::Dependencies{main, SystemClock::shared(), &watching});
    speech->setMonitor(monitor.get());
    monitor->start();
  });

  testing::TemporaryDirectory outside;
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_QUEUE_WRITER + " hostile '" +
                              folder.string() + "' '" + outside.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settled = main.sync([&] { return !outcomes.empty() && !monitor->activeClaim(); });
  }
  main.sync([&] {
    ASSERT_TRUE(settled) << ::testing::PrintToString(ledger.calls);
    EXPECT_EQ(outcomes, std::vector<SpeechCoordinatorOutcome>{SpeechCoordinatorOutcome::spoken});
    EXPECT_EQ(board->board().at("good").delivery, AnnouncementTriage::DeliveryDisposition::spoken);
    ASSERT_EQ(monitor->deliveryRecords().size(), 1u);
    EXPECT_EQ(monitor->deliveryRecords()[0].outcome, DelegatedDeliveryResolution::spoken);
    const auto& calls = ledger.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "spoken delivery-good"), calls.end())
        << ::testing::PrintToString(calls);
  });
  // The settlement's poll cleared the refused files that sorted after the good one; only the store is left.
  EXPECT_EQ(testing::folderNames(folder), std::vector<std::string>{".delivery-tombstones.v1"});
  main.sync([&] {
    monitor.reset();
    speech.reset();
    delivery.reset();
    coordinator.reset();
    renderer.reset();
    streamer.reset();
    engine.reset();
  });
}

}  // namespace
}  // namespace roridud

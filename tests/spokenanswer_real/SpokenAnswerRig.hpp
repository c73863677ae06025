#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/LastResponseEncryptedFilePersistence.hpp"
#include "semanticspeech/SemanticResponseSession.hpp"
#include "speechout/RealSpeechOutput.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"
#include "spokenanswer/SemanticSpeechAnnouncements.hpp"
#include "spokenanswer/SpokenAnswerFixture.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/UnifiedVoiceTurnTestSupport.hpp"
#include "unifiedturn_gateway/GatewayAgentLoop.hpp"

namespace roridud::spoken_answer_test {

class FixedStoreKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

// One held question from the key to the loudspeaker: the fake gateway's agent loop answers the unified voice
// turn's controller; the answer goes through the application's projection (its policy, voice and permit, the
// response delivery coordinator), the sealed speech port queues it in the real speech coordinator, which renders
// it through the text-to-speech double and plays it into the null sink; retention keeps it in the encrypted
// last-response file of a temporary folder. With early speech, the turn's semantic session hands the answer's first
// clause to the coordinator while the gateway still streams, and the projection waits for its playback before it
// says the rest. Everything of the application runs on the rig's main queue.
struct SpokenAnswerRig {
  explicit SpokenAnswerRig(const std::string& ttsFault = "none")
      : speech(ttsFault, 1, {}, std::nullopt,
               testing::RealSpeech::Application{
                   [this](const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested) {
                     return f.voices->resolveForSpeechAttempt(language, requested);
                   },
                   [this] { return f.audioPolicy(); }}) {
    speech.main.sync([this] {
      f.mode = {ResponseMode::automatic, 1};
      f.currentModeGeneration = 1;
      f.route.generation = 1;
      buffer = std::make_unique<LastResponseBuffer>(owner, f.fence.responsePrivacyEpoch(), persistence());
      f.ports.ports->onRetention = [this](const SealedRetentionProjection& projection) {
        return buffer->store(projection.envelope) ? ResponseRetentionReceipt::retained
                                                  : ResponseRetentionReceipt::unavailable;
      };
      port = std::make_unique<SealedResponseSpeech>(SealedResponseSpeech::Dependencies{
          f.registrations, f.clock, [this] { return static_cast<const AppVoiceRuntime*>(f.voices.get()); },
          [this] { return f.mode; },
          [this](SpeechAnnouncement announcement) { speech.coordinator->enqueueInternal(std::move(announcement)); },
          [this](const ResultSlipPresentation&) { f.host.calls.emplace_back("slip"); },
          [this](AppState state, std::string detail) { f.host.setState(state, std::move(detail)); },
          [this](std::string_view line) { f.host.log(line); }, nullptr, nullptr,
          [this] {
            // The interface state is the last one set.
            const auto& calls = f.host.calls;
            const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
              return call.starts_with("speaking ") || call.starts_with("idle ") || call.starts_with("state ");
            });
            return last != calls.rend() && last->starts_with("speaking ");
          }});
      f.ports.ports->onSpeech = [this](const SealedSpeechProjection& projection) { port->projectSealedSpeech(projection); };
      announcements = std::make_unique<SemanticSpeechAnnouncements>(SemanticSpeechAnnouncements::Dependencies{
          [this](SpeechAnnouncement announcement) {
            queued.add(announcement.correlationID);
            speech.coordinator->enqueueInternal(std::move(announcement));
          },
          [this](const std::string& language, const ResolvedVoiceSnapshot& voice,
                 PrivacyEffectPermit permit) -> std::optional<SemanticSpeechRuntimeState> {
            const auto resolved = f.voices->resolveForSpeechAttempt(language, voice);
            if (!f.fence.acceptedEpoch(permit) || resolved != voice) return std::nullopt;
            return SemanticSpeechRuntimeState{f.mode, permit.epoch, f.environmentOf(f.route), voice};
          }});
      f.projection.bindSemanticWait(speech.main, SystemClock::shared());
      f.onContinuation = [this](const SemanticSealedSpeechProjection& continuation, PrivacyEffectPermit permit) {
        announcements->projectSemanticContinuation(continuation, permit);
      };
      speech.coordinator->onOutcome = [this](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
        speech.outcomes.add(outcome);
        utterances.add(announcement.correlationID);
        port->speechOutcome(announcement.correlationID, outcome);
      };
    });
  }
  ~SpokenAnswerRig() {
    speech.main.sync([this] { controller.reset(); });
    speech.main.sync([] {});
    runs.sync([] {});
    speech.main.sync([this] {
      app.reset();
      port.reset();
      announcements.reset();
      buffer.reset();
    });
  }

  [[nodiscard]] std::shared_ptr<LastResponseEncryptedFilePersistence> persistence() const {
    return std::make_shared<LastResponseEncryptedFilePersistence>(store.path(), std::make_shared<FixedStoreKey>());
  }

  // Starts the gateway with the question's answer and the controller over it.
  [[nodiscard]] bool start(const std::string& question, const std::string& answer) {
    return start(question, json::Value{{"kind", "answer"}, {"deltas", {answer}}}, false);
  }
  // The same with the gateway's script of the answer; with `earlySpeech`, each turn gets a semantic session.
  [[nodiscard]] bool start(const std::string& question, json::Value script, bool earlySpeech) {
    if (!agentLoop.start({{question, std::move(script)}})) return false;
    speech.main.sync([this, earlySpeech] {
      app = std::make_unique<unified_turn_test::RecordingApplication>(f.fence);
      app->pending->committedAtNanoseconds = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
      controller = std::make_unique<UnifiedVoiceTurnController>(UnifiedVoiceTurnController::Dependencies{
          speech.main, runs, SystemClock::shared(), f.fence, *app, *app, *app, *app, *app, f.registrations,
          [this]() -> std::shared_ptr<AgentLoopTransporting> { return agentLoop.transport(); }, {},
          earlySpeech ? UnifiedVoiceTurnController::SemanticSessionFactory(
                            [this](const TurnReference& turn, const std::string& text, PrivacyEffectPermit permit,
                                   const std::optional<BoundedConversationTurnHandle>& bounded) {
                              return semanticSession(turn, text, permit, bounded);
                            })
                      : UnifiedVoiceTurnController::SemanticSessionFactory(),
          {}, {}, nullptr});
    });
    return true;
  }

  // A turn's session over the fixture's picture of the running system, its early clauses queued as the program
  // queues them.
  std::shared_ptr<SemanticAgentLoopResponseSession> semanticSession(
      const TurnReference& turn, const std::string& text, PrivacyEffectPermit permit,
      const std::optional<BoundedConversationTurnHandle>& bounded) {
    return std::make_shared<SemanticResponseSession>(
        speech.main,
        SemanticAgentLoopRuntimeHooks{
            [this](const AgentLoopRequest& request,
                   const std::string& language) -> std::optional<SemanticResponseRuntimeSnapshot> {
              if (!f.fence.acceptedEpoch(PrivacyEffectPermit{request.context().privacyEpoch()})) return std::nullopt;
              return SemanticResponseRuntimeSnapshot{
                  f.mode, request.context().privacyEpoch(), ResponseSensitivity::personal, f.environmentOf(f.route),
                  f.voices->resolve(language, std::nullopt, std::nullopt, f.clock.wallNow(),
                                    AppVoiceRuntime::continuousNanoseconds(f.clock))};
            },
            [this, turn, text, permit, bounded](SemanticEarlySpeechProjection projection) {
              announcements->projectSemanticEarlySpeech(projection, text, turn, bounded, permit);
            }});
  }

  // A speculative transcript of the turn: its first round is prepared on the gateway's shadow channel.
  void speculate(const std::string& text) {
    speech.main.sync([&] {
      controller->beginUnifiedVoiceTurnPreparation(TurnSpeculativeTranscript{
          unified_turn_test::kTurn, 1, text, crypto::sha256Hex(std::string_view(text))});
    });
  }
  // Until the prepared round has finished, so that the final finds it; false when it did not within the budget.
  [[nodiscard]] bool waitForPreparedRound() {
    const auto until = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < until) {
      if (speech.main.sync([&] { return controller->pendingPreparationFinished(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Starts the turn for `question` without waiting for its answer.
  void release(const std::string& question) {
    speech.main.sync([&] { controller->startUnifiedVoiceTurn(unified_turn_test::finalResult(question)); });
  }

  // The key is released on `question`: the turn runs, and its answer is projected as the application does.
  [[nodiscard]] bool ask(const std::string& question) {
    release(question);
    return projectAnswer();
  }
  // Until the turn's outcome came back, which is then projected as the application does.
  [[nodiscard]] bool projectAnswer() {
    const auto until = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < until) {
      const bool projected = speech.main.sync([&] {
        if (app->projected.empty()) return false;
        const UnifiedVoiceTurnResult result = app->projected.front();
        app->projected.clear();
        if (const auto* response = std::get_if<VoiceTurnResponse>(&result.outcome.value)) {
          f.projection.projectUnifiedResponse(*response, result.sourceResult, result.expected, *result.privacyPermit);
        } else {
          f.host.calls.push_back("not an answer: " + VoiceTurnTerminalOutcomeLabel::of(result.outcome));
        }
        return true;
      });
      if (projected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The calls the projection and the port made, read on main.
  [[nodiscard]] std::vector<std::string> calls() { return speech.main.sync([this] { return f.host.calls; }); }

  // The kept answers as a new launch finds them in the encrypted file.
  [[nodiscard]] std::vector<std::string> keptAfterRestart() {
    return speech.main.sync([this] {
      LastResponseBuffer reopened(owner, f.fence.responsePrivacyEpoch(), persistence());
      std::vector<std::string> texts;
      for (const auto& envelope : reopened.recent()) texts.push_back(envelope.canonicalText());
      return texts;
    });
  }

  testing::TemporaryDirectory store;
  OwnerID owner{"owner_a"};
  SpokenAnswerFixture f;
  testing::RealSpeech speech;
  testing::GatewayAgentLoop agentLoop;
  SerialQueue runs{"spoken-answer.voice-turn"};
  std::unique_ptr<LastResponseBuffer> buffer;
  std::unique_ptr<SealedResponseSpeech> port;
  std::unique_ptr<SemanticSpeechAnnouncements> announcements;
  // The correlation of every utterance's outcome, in order; of every early or continued clause queued.
  testing::EventLog<std::string> utterances;
  testing::EventLog<std::string> queued;
  std::unique_ptr<unified_turn_test::RecordingApplication> app;
  std::unique_ptr<UnifiedVoiceTurnController> controller;
};

// How much of a recording is sound, in samples: the 10 ms windows that hold a sample that is not zero, so that a
// playback that pauses on a loaded machine counts what was played, not the stretch from its first sample to its
// last. Each end may add up to one window.
inline std::size_t heardSamples(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kWindow = 240;
  std::size_t windows = 0;
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(start);
    const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + kWindow));
    if (std::any_of(begin, end, [](std::int16_t s) { return s != 0; })) ++windows;
  }
  return windows * kWindow;
}

}  // namespace roridud::spoken_answer_test

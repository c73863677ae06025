#pragma once

// A spoken host control for real: the voice turn orchestrator on its own queue and the system clock, the closure
// adapter, and the application's host controls on a main queue over a turn that owns the session; and a rig of
// real speech under a real mode store for the controls to act on.

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "speechout/RealSpeechOutput.hpp"
#include "support/ProcessBudget.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud::testing {

inline const TurnReference kControlTurn{*Uuid::parse("5e6f7a8b-1111-4222-8333-444455556666"), 2, TurnMode::dictate};

// The application while one turn owns the session, the dictation and the privacy permit. Its state never changes,
// so any thread may read it.
class OwnedTurnHost final : public UnifiedVoiceTurnHost {
 public:
  explicit OwnedTurnHost(const PrivacyEffectFence& fence)
      : fence_(fence), pending_(PendingDictation{{}, "Editor", kControlTurn, 0, VoiceTurnCommitLane::intent, false, {}}) {}

  const std::optional<PendingDictation>& pendingDictation() const override { return pending_; }
  bool pendingDictationHasTarget() const override { return true; }
  std::optional<TurnReference> activeSessionTurn() const override { return kControlTurn; }
  bool turnLedgerIsCurrent(const TurnReference&) const override { return true; }
  bool turnLedgerCanFallback(const TurnReference&) const override { return true; }
  bool dictationContinuationArmed() const override { return false; }
  bool captureBlocked() const override { return false; }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return fence_.currentPermit(); }
  std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const override { return std::nullopt; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const override {
    return fence_.acceptedEpoch(permit).has_value() && (!turn || *turn == kControlTurn);
  }
  bool secureInputActive() const override { return false; }
  UnifiedVoiceTurnScopeState requestScopeState() const override { return {}; }
  void abortDictationDelivery(const TurnReference&, std::string_view, std::string_view) override {}
  void settleSessionTurnDelivered(const TurnReference&) override {}
  void activateSecureInputPrivacyBoundary() override {}
  void unifiedVoiceTurnStarted(const TurnReference& /*turn*/) override {}
  void showProcessing(std::string_view) override {}
  void log(std::string_view) override {}

 private:
  const PrivacyEffectFence& fence_;
  std::optional<PendingDictation> pending_;
};

// Runs one spoken phrase of kControlTurn through the orchestrator to its outcome.
class SpokenControl {
 public:
  SpokenControl(UnifiedHostControlApplication& controls, PrivacyEffectPermit permit) {
    orchestrator_.hostControlExecutor =
        std::make_shared<ClosureHostControlAdapter>(controls.operation(kControlTurn, permit));
    orchestrator_.clock = &SystemClock::shared();
    orchestrator_.executor = &runs_;
  }

  // The outcome, or nothing when the turn did not end within the process budget.
  std::optional<VoiceTurnTerminalOutcome> speak(const std::string& phrase) {
    auto done = std::make_shared<std::promise<VoiceTurnTerminalOutcome>>();
    auto result = done->get_future();
    spawn<VoiceTurnTerminalOutcome>(runs_, orchestrator_.run(input(phrase), std::nullopt, turn_.token()),
                                    [done](Outcome<VoiceTurnTerminalOutcome> outcome) {
                                      done->set_value(outcome.hasError() ? VoiceTurnTerminalOutcome::cancelled()
                                                                         : std::move(outcome).value());
                                    });
    if (result.wait_for(processBudget) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

 private:
  VoiceTurnOrchestratorInput input(const std::string& phrase) const {
    const std::vector<AgentLoopCapability> none;
    return VoiceTurnOrchestratorInput{
        kControlTurn.idString(),
        kControlTurn.idString(),
        kControlTurn.generation,
        AgentLoopAuthoritativeTranscript(phrase, "auto", AgentLoopTranscriptSource::streaming),
        0.95,
        AgentLoopContext(5, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                         *AgentLoopValidation::capabilityDigest(none), none),
        phrase,
        std::nullopt,
        VoiceTurnWriteIntentKind::ambiguous,
        VoiceTurnCommitLane::intent,
        static_cast<std::uint64_t>(SystemClock::shared().uptime().count()),
        30'000};
  }

  SerialQueue runs_{"host-control-turn"};
  VoiceTurnOrchestrator orchestrator_;
  CancellationSource turn_;
};

// Speech over the real player under the audio policy of a real mode store, the mode applied as the application
// applies it, and the host controls on the speech's main queue. Every physical receipt is recorded.
struct SpeechControlRig {
  SpeechControlRig()
      : speech("none", 30, {}, std::nullopt,
               {nullptr,
                [this] {
                  const ResponseModeSnapshot mode = modes.snapshot();
                  return ProductAudioPolicySnapshot{mode.generation, mode.mode == ResponseMode::automatic,
                                                    mode.mode != ResponseMode::fullySilent, 1, true};
                }}) {}

  [[nodiscard]] std::string fileMode() const {
    std::ifstream in(folder.path() / "response-mode.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("snapshot").at("mode").get<std::string>();
  }
  [[nodiscard]] std::vector<AudioPolicyTransitionReceipt> physical() {
    return speech.main.sync([&] { return receipts; });
  }
  [[nodiscard]] bool idle() {
    return speech.main.sync([&] { return !speech.coordinator->active().has_value(); });
  }

  TemporaryDirectory folder;
  ResponseModeStore modes{std::make_shared<ResponseModeFilePersistence>(folder.path() / "response-mode.json")};
  PrivacyEffectFence fence{5};
  OwnedTurnHost host{fence};
  RealSpeech speech;
  // On the speech's main queue.
  std::vector<AudioPolicyTransitionReceipt> receipts;
  std::chrono::steady_clock::time_point lastReceiptAt;
  std::function<void(AudioPolicyTransitionReceipt)> record(std::function<void(AudioPolicyTransitionReceipt)> then) {
    return [this, then = std::move(then)](AudioPolicyTransitionReceipt receipt) {
      lastReceiptAt = std::chrono::steady_clock::now();
      receipts.push_back(receipt);
      if (then) then(receipt);
    };
  }
  ResponseModeApplication modeApplication{modes, [this] {
                                            ResponseModeApplication::Surfaces s;
                                            s.audioPolicyDidChange = [this](ResponseModeApplication::Completion c) {
                                              speech.coordinator->audioPolicyDidChange(record(std::move(c)));
                                            };
                                            return s;
                                          }()};
  UnifiedHostControlApplication controls{UnifiedHostControlApplication::Dependencies{
      speech.main,
      std::shared_ptr<const PrivacyEffectFence>(&fence, [](const PrivacyEffectFence*) {}),
      host,
      modes,
      [this](const ResponseModeSnapshot& snapshot, UnifiedHostControlApplication::AudioCompletion completion) {
        modeApplication.apply(snapshot, std::move(completion));
      },
      [this](UnifiedHostControlApplication::AudioCompletion completion) {
        speech.coordinator->interruptForExplicitStop(record(std::move(completion)));
      },
      {}, {}, {}, {}, {}, {}, [](std::string_view) {}}};
  SpokenControl spoken{controls, *fence.currentPermit()};
};

}  // namespace roridud::testing

#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agentvoice/AgentEventSpeech.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "shell/AppState.hpp"
#include "speechout/SpeechAnnouncement.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

class AppVoiceRuntime;
class Clock;
class PendingResponseVoices;

// The sealed speech port: a spoken projection of a delivered answer becomes exactly one announcement in the speech
// queue, in the voice its turn chose and under the permit its turn was given, or it is dropped. The turn's voice
// selection and permit are taken out of the registrations on every path. A voice-turn answer without its permit,
// a revoked authority, a moved mode generation or an answer bound to another turn is dropped without a word; a
// voice that no longer resolves or a permit that no longer holds puts a kept answer on the result slip instead.
// Agent-event answers bring their own binding (correlation, priority, delivery record) and no permit.
// Threading: main executor; the store, the preference and the permit take their own locks one at a time.
class SealedResponseSpeech {
 public:
  static constexpr std::string_view kVoiceUnavailable = "当前声音尚不可用；完整结果可从“最近结果”打开";
  static constexpr std::string_view kUnkeptLog = "最近结果不可用；自动结果未结算 delivered";
  static constexpr std::string_view kUnkeptDetail = "最近结果暂不可用；本轮未显示内容";
  static constexpr std::string_view kNotHeard = "完整回答可从“最近结果”打开";

  struct Dependencies {
    PendingResponseVoices& registrations;
    const Clock& clock;
    // Absent until launch composed it; then no voice resolves.
    std::function<const AppVoiceRuntime*()> voiceRuntime;
    std::function<ResponseModeSnapshot()> responseMode;
    // The speech coordinator's queue.
    std::function<void(SpeechAnnouncement)> enqueue;
    std::function<void(const ResultSlipPresentation&)> presentOnSlip;
    std::function<void(AppState, std::string)> setState;
    std::function<void(std::string_view)> log;
    // Agent-event speech, when composed: the binding recorded for a response, and its settlement without speech.
    std::function<std::optional<AgentEventSpeechBinding>(const std::string&)> takeAgentEventBinding;
    std::function<void(const AgentEventSpeechBinding&, const ResponseEnvelope&)> settleAgentEventWithoutSpeech;
    // The interface state is still the `speaking` line an answer set.
    std::function<bool()> showsSpeaking;
    // The synthetic QA campaign, told of every sealed speech projection; null outside that process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // The observer's product events (the voice resolved for sealed speech, and its hand-over to the queue); empty
    // outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    // Why answers cannot be heard now, when it is a fault of the machine the user should know of (the voice lost
    // because the disk is full): said instead of where the answer is. Empty, or none: nothing to add.
    std::function<std::optional<std::string>()> unheardBecause = {};
  };

  explicit SealedResponseSpeech(Dependencies dependencies) : d_(std::move(dependencies)) {}

  void projectSealedSpeech(const SealedSpeechProjection& projection);
  // The speech queue's one outcome of an utterance. The status line an answer set while it was to be spoken goes
  // back to idle when its utterance ends; one that was not heard says where the kept answer is.
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome);
  // An utterance the queue settled while it was being handed over (it drops at once while the voice is not owned)
  // ends before its answer sets the speaking line: the idle line that end calls for, once; none when nothing ended
  // so. The answer asks right where it would set its speaking line.
  [[nodiscard]] std::optional<std::string> takeEndedBeforeItsLine() { return std::exchange(endedBeforeItsLine_, {}); }

  // "response_" and the response identifier: the name of the answer's utterance in the speech queue.
  [[nodiscard]] static std::string correlationID(const std::string& responseID) { return "response_" + responseID; }

 private:
  void showInstead(const SealedSpeechProjection& projection, std::string_view keptDetail);
  // The idle line for an utterance that ended with `outcome` (empty when it was heard).
  [[nodiscard]] std::string endedLine(SpeechCoordinatorOutcome outcome) const;

  Dependencies d_;
  // Correlations of answers queued here whose outcome is still to come.
  std::set<std::string> queued_;
  // The correlation being handed to the queue now, and the line of one that ended during the hand-over.
  std::optional<std::string> handingOver_;
  std::optional<std::string> endedBeforeItsLine_;
};

}  // namespace roridud

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "bounded/bridge/BoundedConversationSemanticPlaybackStateMachine.hpp"
#include "dictation/SessionTurnSettlementGate.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/envelope/model/SemanticResponseStreamRevocation.hpp"
#include "shell/AppState.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "speechout/ProductAudio.hpp"
#include "speechout/SpeechOutputPorts.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"
#include "unifiedturn/SyntheticQAProjections.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

class AppVoiceRuntime;
class Clock;
class Executor;
class SemanticResponseCompletion;
struct SemanticSpeechReconciliationDisposition;
struct SemanticSealedSpeechProjection;
class PendingResponseVoices;
class ResponseDeliveryCoordinator;
class TurnVoiceAudioPermitIssuer;

// What the projection of an answer reads and drives of the application: the turn it belongs to, its one
// settlement, the ledger and the status line, the result slip it falls back to. The defaults describe a program
// without bounded conversations, context evidence or early speech.
// Threading: main executor.
class UnifiedResponseHost {
 public:
  using SettlementOutcome = SessionTurnSettlementGate::Outcome;

  virtual ~UnifiedResponseHost() = default;

  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // The committed utterance's turn, while its dictation is pending.
  [[nodiscard]] virtual std::optional<TurnReference> pendingDictationTurn() const = 0;
  [[nodiscard]] virtual std::uint64_t acceptedPhysicalFnBoundaryGeneration() const = 0;
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;
  // Settles `expected` once, notifying the session arbiter; false when it was already settled.
  virtual bool settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) = 0;
  // Closes the ledger's entry of `expected` (an answer never inserts text).
  virtual void cancelLedgerTurn(const TurnReference& expected) = 0;
  virtual void setState(AppState state, std::optional<std::string> detail) = 0;
  // Shows the text on the result slip, keeps it among the recent results and settles the turn on that road.
  virtual void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                        const TurnReference& expected, const std::string& detail) = 0;
  // An answer the slip would point at could not be kept.
  virtual void reportRecentResultUnavailable() = 0;
  virtual void log(std::string_view line) = 0;

  [[nodiscard]] virtual std::optional<BoundedConversationTurnHandle> boundedConversationTurn() const = 0;
  virtual void stopBoundedConversationFailSafe() = 0;
  // The answer to a bounded conversation's turn is being delivered: spoken as one announcement under
  // `correlationID`, or (nothing) not spoken at all. The conversation reports its playback to its bridge.
  virtual void boundedConversationReplyDelivered(const BoundedConversationTurnHandle& /*turn*/,
                                                 const std::string& /*userText*/,
                                                 const std::string& /*assistantText*/,
                                                 const std::optional<std::string>& /*correlationID*/) {}
  // The conversation's turn `handle` is still its current one and holds the semantic playback of `responseID`.
  [[nodiscard]] virtual bool boundedConversationSemanticPlaybackMatches(const BoundedConversationTurnHandle& /*handle*/,
                                                                        const std::string& /*responseID*/) const {
    return false;
  }
  // The sealed answer of a reply the conversation speaks semantically, before its delivery: how it ends the early
  // speech, whether the sealed speech is planned, and the rest to speak under `permit`. False when the playback
  // cannot take it; the conversation is then stopped and nothing is delivered.
  virtual bool boundedConversationSemanticReplySealed(const BoundedConversationTurnHandle& /*handle*/,
                                                      const std::string& /*responseID*/,
                                                      const std::string& /*canonicalText*/,
                                                      const BoundedConversationSemanticFinalProjection& /*projection*/,
                                                      bool /*sealedSpeechPlanned*/,
                                                      const std::optional<SemanticSealedSpeechProjection>& /*rest*/,
                                                      PrivacyEffectPermit /*permit*/) {
    return false;
  }
  // Once that answer was delivered and its turn settled.
  virtual void recordBoundedConversationSemanticFinalProjection(
      const BoundedConversationSemanticFinalProjection& /*projection*/, const std::string& /*responseID*/) {}
  // The answer's speech has all been played already; the status line leaves speaking once nothing else holds it.
  virtual void idleAfterSpeech() {}
  // A conversation's answer could not be delivered.
  virtual void cancelBoundedConversationSemanticPlaybackForFailure() {}
  // The context evidence stored for `expected` carries `snapshotID`, still verifies at the fence's epoch, and
  // holds every reference. Without stored evidence nothing binds.
  [[nodiscard]] virtual bool authorizesContextEvidence(const TurnReference& expected, const std::string& snapshotID,
                                                       const std::vector<std::string>& evidenceRefs) const = 0;
  virtual void revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation reason) = 0;
};

// A voice turn's answer on its way to the user, in three stages: admission and sealing (the turn is still the
// current one, the answer passes the local terminal contract, it is sealed by the question-answer planner);
// planning (the reply policy under the response mode, a voice and a per-turn audio permit); delivery (identity
// again, the speech gate, the per-response registrations around the coordinator's delivery, retention, the
// status line and the one settlement). Whatever cannot be delivered as asked goes to the result slip; an answer
// whose turn moved on is dropped without a trace.
//
// The response's mode override shapes the plan only; the permit is issued under the stored mode, since that is
// what it is checked against when the audio plays (an override that differs from the store would otherwise give
// a permit that can never match). A one-shot silent reply is the stored `silent` mode with the host's intent.
//
// A streamed answer arrives with a completion handle: planning finalizes its stream against the sealed envelope and,
// when its first clause was handed out for early speech, waits for that clause's playback to end (at most what is
// left of the turn's budget, never beyond the speech watchdog) before it decides what is still said: the whole answer, only the rest, or nothing more and the
// text shown. That wait is the one suspension; identity is checked again after it.
// Threading: main executor; without suspension from admission to settlement except that wait.
class UnifiedResponseProjection {
 public:
  using VoiceOverrides = std::pair<std::optional<VoiceProfileID>, std::optional<VoiceProfileID>>;

  struct Dependencies {
    UnifiedResponseHost& host;
    ResponseDeliveryCoordinator& coordinator;
    PendingResponseVoices& registrations;
    const TurnVoiceAudioPermitIssuer& permits;
    const Clock& clock;
    // Absent until launch composed it; then no voice resolves and nothing is spoken.
    std::function<const AppVoiceRuntime*()> voiceRuntime;
    // The response mode store's snapshot.
    std::function<ResponseModeSnapshot()> responseMode;
    // The output route monitor's snapshot.
    std::function<AudioOutputRouteSnapshot()> currentRoute;
    // The environment of a route: lock state, secure input and the route's facts.
    std::function<ResponseEnvironment(const AudioOutputRouteSnapshot&)> environment;
    // The turn's and the bounded conversation's voice override of `turn`.
    std::function<VoiceOverrides(const TurnReference&)> scopedVoiceProfileOverrides;
    // The speech authorization gate's snapshot.
    std::function<ProductAudioPolicySnapshot()> audioPolicy;
    // The privacy fence's epoch while it still holds a permit.
    std::function<std::optional<std::uint64_t>(PrivacyEffectPermit)> acceptedEpoch;
    // Speaks the rest of a partly spoken answer.
    std::function<void(const SemanticSealedSpeechProjection&, PrivacyEffectPermit)> projectSemanticContinuation;
    // The live-performance recorder, which times a spoken reply from the end of the user's speech to its first
    // played sample; may be null.
    SpeechPerformanceRecording* performance = nullptr;
    // The turn the user last committed and when (the uptime clock's nanoseconds); none before any commit.
    std::function<std::optional<std::pair<TurnReference, std::uint64_t>>()> committedTurn = {};
    // The synthetic QA campaign, told of the sealed answer and its plan; null outside that process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // The synthetic QA mode's render-only road: the answer's receipt is staged on the surface its plan shows,
    // its first-talk sample starts at the synthetic end of speech, and an answer off the road ends the campaign.
    // Null in every other mode.
    SyntheticQAProjections* syntheticQAProjections = nullptr;
  };

  // Detail lines of the result slip and the status line.
  static constexpr std::string_view kSourceAvailabilityInvalid = "回答来源状态无效；完整文字已保留";
  static constexpr std::string_view kOutcomeInvalid = "回答类型未通过本地终态合同；完整文字已保留";
  static constexpr std::string_view kConversationBindingInvalid = "连续对话响应未绑定当前会话；已停止自动续轮";
  static constexpr std::string_view kEvidenceSnapshotMissing = "回答携带证据引用但缺少本地快照；已阻止来源声明";
  static constexpr std::string_view kEvidenceBindingInvalid = "回答证据快照未通过本地绑定复验；已阻止来源声明";
  static constexpr std::string_view kSealFailed = "回答无法安全密封；完整文字已保留";
  static constexpr std::string_view kReceiptProofFailed = "回答终态回执未通过复验；已丢弃回答正文并保留原始请求";
  static constexpr std::string_view kSpeakingShort = "正在回答…";
  static constexpr std::string_view kSpeakingSummary = "正在播报摘要 · 完整结果可从“最近结果”打开";
  static constexpr std::string_view kShownOnly = "完整回答可从“最近结果”打开";
  static constexpr std::string_view kRejectedLog = "统一回答被交付闸拒绝：";

  explicit UnifiedResponseProjection(Dependencies dependencies) : d_(std::move(dependencies)) {}

  void projectUnifiedResponse(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                              const TurnReference& expected, PrivacyEffectPermit privacyPermit);
  // Where the wait for an early clause's playback resumes, and the clock that bounds it. Unbound, a streamed answer
  // whose first clause was handed out for early speech is shown, never said again.
  void bindSemanticWait(Executor& main, Clock& clock) {
    main_ = &main;
    waitClock_ = &clock;
  }

 private:
  struct Admitted;
  struct Planned;

  [[nodiscard]] bool ownsTurn(const TurnReference& expected, PrivacyEffectPermit privacyPermit) const;
  [[nodiscard]] std::optional<Admitted> admit(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                                              const TurnReference& expected, PrivacyEffectPermit privacyPermit);
  [[nodiscard]] Planned plan(const Admitted& admitted, const VoiceTurnResponse& response,
                             const TurnReference& expected, PrivacyEffectPermit privacyPermit) const;
  void deliver(const Admitted& admitted, Planned planned, const VoiceTurnResponse& response,
               const TurnReference& expected, PrivacyEffectPermit privacyPermit);
  // The early speech of a streamed answer reconciled with its sealed plan; delivers now or after the wait.
  void finishSemantic(Admitted admitted, Planned planned, const VoiceTurnResponse& response,
                      const TurnReference& expected, PrivacyEffectPermit privacyPermit);
  void finishBoundedReconciliation(Admitted admitted, Planned planned, const VoiceTurnResponse& response,
                                   const TurnReference& expected, PrivacyEffectPermit privacyPermit,
                                   const std::shared_ptr<SemanticResponseCompletion>& handle,
                                   const std::string& responseID,
                                   std::optional<SemanticSpeechReconciliationDisposition> disposition);
  // What is left of the turn's budget, at most the speech watchdog's 90 s; the watchdog's alone when unknown.
  [[nodiscard]] std::chrono::nanoseconds earlyClauseWait(const VoiceTurnResponse& response) const;
  // Starts the first-talk sample of a spoken reply to `answering`; whether one was registered.
  bool registerFirstTalk(bool speaks, const TurnReference& answering, const std::string& correlationID);
  void refuse(std::string_view code, const std::string& text, const TurnFinalResult& sourceResult,
              const TurnReference& expected, std::string_view detail);
  void abort(const TurnReference& expected);

  Dependencies d_;
  Executor* main_ = nullptr;
  Clock* waitClock_ = nullptr;
  // Gone with this object: a wait that ends later finds it and delivers nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace roridud

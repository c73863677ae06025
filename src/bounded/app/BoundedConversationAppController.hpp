#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "audio/LocalVoiceActivityDetector.hpp"
#include "bounded/app/BoundedConversationAppHost.hpp"
#include "bounded/app/BoundedSessionStartPolicy.hpp"
#include "bounded/bridge/BoundedConversationBridgeValues.hpp"
#include "bounded/bridge/BoundedConversationSemanticPlaybackStateMachine.hpp"

namespace roridud {

class BoundedConversationAppBridge;
class Executor;
struct TurnFinalResult;
struct VoiceTurnSessionTransition;

// The application's side of a bounded conversation: the staged start and its first turn, each turn's capture,
// commit, cancel and revocation as the runtime asks for them, the end of the session, the commit requests of the
// voice and the fn key, barge-in and the fail-safe stop, the reply's playback reported to the bridge, and every
// bridge answer projected onto this state, the status line and the privacy pill.
//
// The bridge is synchronous and waits on the application through its ports, so it is only ever called on
// `bridgeLane`; a port call hops to `main` and the lane waits for the answer. Main never waits for the lane: a
// bridge answer is posted back to main and consumed there. A bridge busy with another operation answers
// `operationInFlight`; that answer describes the operation holding it, not this one, and changes nothing here.
// Every operation refuses by answering false or nothing and logs nothing; after every wait the facts checked
// before it are checked again.
// Threading: main executor for every member; the ports may be called on any other thread.
// Lifetime: made shared; posted work and the ports hold it weakly. The bridge, host and executors outlive it.
class BoundedConversationAppController : public std::enable_shared_from_this<BoundedConversationAppController> {
 public:
  using Result = BoundedConversationBridgeResult;
  using Phase = BoundedConversationBridgePhase;
  using Control = BoundedSessionArbiter::ExplicitSessionControl;
  using BridgeOperation = std::function<Result(BoundedConversationAppBridge&)>;

  struct StagedCapture {
    BoundedConversationTurnHandle handle;
    PrivacyEffectPermit privacyPermit;
    std::uint64_t captureBufferGeneration = 0;
    friend bool operator==(const StagedCapture&, const StagedCapture&) = default;
  };
  struct CommitObservation {
    BoundedConversationTurnHandle handle;
    std::uint64_t committedAtNanoseconds = 0;
    friend bool operator==(const CommitObservation&, const CommitObservation&) = default;
  };
  // The reply whose playback the bridge must still be told of.
  struct PendingVoice {
    BoundedConversationTurnHandle turn;
    std::string authoritativeUserText;
    std::optional<std::string> canonicalAssistantText;
    std::string correlationID;
    std::uint64_t playbackGeneration = 0;
    // Its announcement ended without being heard to the end: nothing of it plays any more.
    std::optional<std::uint64_t> endedAtNanoseconds;
    // The logical playback registered with the bridge for a reply spoken semantically.
    std::optional<BoundedConversationPlaybackCorrelation> semanticPlaybackCorrelation;
  };
  using SemanticPlayback = BoundedConversationSemanticPlaybackStateMachine;
  using FinalProjection = BoundedConversationSemanticFinalProjection;
  // The sealed rest of a reply whose beginning is already being spoken, waiting until the playback allows it;
  // `speak` queues it under the turn's permit.
  struct PendingContinuation {
    std::string correlationID;
    std::function<void()> speak;
  };
  // What becomes of an answer's first finished clause in a conversation.
  enum class EarlyClause { speak, drop, dropAndStop };
  enum class SpeechOutcome { spoken, deferred, deliveryUncertain, dropped, failed };

  static constexpr std::size_t kMinimumCommitPCMBytes = 16'800;  // 0.35 s; a commit must be longer
  // A request the bridge answered busy is asked again after this, at most this many times (21 requests in all).
  static constexpr auto kBusyRetryDelay = std::chrono::milliseconds(50);
  static constexpr int kBusyRetries = 20;

  [[nodiscard]] static std::shared_ptr<BoundedConversationAppController> make(BoundedConversationAppHost& host,
                                                                             Executor& main, Executor& bridgeLane);
  ~BoundedConversationAppController();

  // The turn reference of a handle: its turn, its generation when 1 to 2^32-1, mode dictate.
  [[nodiscard]] static std::optional<TurnReference> turnReference(const BoundedConversationTurnHandle& handle);

  [[nodiscard]] BoundedConversationAppPorts ports();
  void attachBridge(BoundedConversationAppBridge* bridge);
  void shutDown();
  [[nodiscard]] bool hasBridge() const { return bridge_ != nullptr; }
  // Runs `operation` on the bridge lane and hands its result to `done` on main (nothing without a bridge).
  void callBridge(BridgeOperation operation, std::function<void(Result)> done);
  // Calls the bridge and consumes the answer.
  void callAndConsume(BridgeOperation operation, std::function<void()> done = {});

  // Staging from a voice turn whose outcome starts a conversation; the bridge's start, finalized or abandoned.
  bool beginPendingStart(const TurnReference& sourceTurn, PrivacyEffectPermit permit);
  bool startFromVoiceTurn(const TurnReference& sourceTurn, PrivacyEffectPermit permit, std::string resultID);
  // A voice turn whose outcome is `converse`: a start (an admitted transcript, no conversation named) or an end.
  // False when the transition is not the conversation's.
  bool projectConverseTransition(const VoiceTurnSessionTransition& transition, const TurnFinalResult& final,
                                 const TurnReference& sourceTurn, PrivacyEffectPermit permit);

  // The runtime's effects.
  void startCapture(const BoundedConversationTurnHandle& handle, std::function<void(bool)> completion);
  bool finalizeStagedStart(const Result& result, const TurnReference& sourceTurn, PrivacyEffectPermit permit);
  void abandonStagedCapture(const std::optional<BoundedConversationTurnHandle>& handle, std::function<void()> done);
  void commitCapture(const BoundedConversationTurnHandle& handle, std::function<void(bool)> completion);
  void cancelTurn(const BoundedConversationTurnHandle& handle, std::function<void(bool)> completion);
  void revokeCapture(const BoundedConversationTurnHandle& handle, std::function<void(bool)> completion);
  bool finishSession(const BoundedConversationSessionEnd& end);
  void applyEffect(const BoundedConversationAppEffectRequest& request,
                   std::function<void(std::optional<BoundedConversationAppEffectReceipt>)> completion);
  void mutePlayback(const BoundedConversationPlaybackMuteRequest& request,
                    std::function<void(std::optional<BoundedConversationPlaybackMuteReceipt>)> completion);

  // Results.
  void consume(const Result& result, std::function<void()> done = {});
  // The once-a-second tick; skipped while the previous one is still with the bridge.
  void tick();
  // The pill's stop of the session it was shown for, asked again while the bridge is busy.
  void stopFromPill(const std::string& sessionID);
  // A privacy boundary (or, for nothing, an explicit stop from the fn voice turn) ends the running conversation;
  // a busy bridge is asked again, as the pill's stop is, and `done` runs once the answer is consumed.
  void applyPrivacyBoundary(std::optional<BoundedSessionArbiter::PrivacyBoundaryReason> reason,
                            std::function<void()> done);

  // The voice and the fn key.
  void requestCommit(std::uint64_t committedAtNanoseconds);
  void beginBargeIn();
  void stopFailSafe(Control source = Control::fnVoiceTurn);
  // The microphone of the listening turn died (its capture already closed out): the conversation is stopped as the
  // fail-safe stop does, and its end is shown as a safe stop, not as an ordinary end.
  void stopForCaptureDeath(const std::string& reason);
  // A captured chunk the conversation owns, with no assistant playback attached.
  [[nodiscard]] bool ownsChunk(const std::optional<TurnReference>& activeSessionTurn,
                               std::optional<std::uint64_t> chunkGeneration,
                               std::optional<std::uint64_t> captureGeneration) const;
  void consumeChunk(ByteView pcm);

  // The reply to the current turn, spoken as one announcement under `correlationID`: held for its first sample and
  // its end, which are reported to the bridge. Not spoken (no identifier): the turn is completed as text at once.
  // False when the reply is not the current turn's.
  bool beginStandardReply(const BoundedConversationTurnHandle& turn, std::string userText, std::string assistantText,
                          std::optional<std::string> correlationID);
  void handleFirstSample(const std::string& correlationID, std::uint64_t timestamp);
  void handleSpeechOutcome(const std::string& correlationID, SpeechOutcome outcome);
  void retirePlayback();
  // The reply's delivery cannot go on: a reply spoken semantically is cancelled through its playback (which may
  // first demand an exact mute), any other ends the conversation.
  void cancelPlaybackForFailure();

  // Semantic playback: the answer to the current turn begins to speak while it still streams. Its first finished
  // clause opens the reply's playback (`speak`: queue the clause under `earlyCorrelationID`); a clause that does not
  // belong to the thinking turn, or comes after the first, is dropped; one whose playback cannot be opened ends
  // the conversation.
  EarlyClause openSemanticPlayback(const BoundedConversationTurnHandle& handle, std::string_view responseID,
                                   std::string_view earlyCorrelationID, std::string authoritativeUserText);
  [[nodiscard]] bool semanticPlaybackMatches(const BoundedConversationTurnHandle& handle,
                                             std::string_view responseID) const;
  // The sealed answer of the reply spoken semantically, before it is delivered: its text, and how it ends the
  // early speech (a full fallback needs the sealed speech, a continuation its rest). False, with the conversation
  // stopped, when it is not the held reply's or lacks what it needs.
  bool sealSemanticReply(const BoundedConversationTurnHandle& handle, std::string_view responseID,
                         std::string canonicalText, const FinalProjection& projection, bool sealedSpeechPlanned,
                         std::optional<PendingContinuation> continuation);
  // Once the sealed answer was delivered: the playback decides what follows from it.
  void recordSemanticFinalProjection(const FinalProjection& projection, std::string_view responseID);
  void performSemanticPlaybackActions(const SemanticPlayback::Actions& actions);

  // State, for the application and tests.
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::optional<BoundedConversationTurnHandle>& turn() const { return turn_; }
  [[nodiscard]] const std::optional<StagedCapture>& staged() const { return staged_; }
  [[nodiscard]] const std::optional<PendingBoundedSessionStart>& pendingStart() const { return pendingStart_; }
  [[nodiscard]] std::uint64_t authority() const { return authority_.value; }
  [[nodiscard]] bool sessionStartObserved() const { return sessionStartObserved_; }
  [[nodiscard]] bool observedVoice() const { return observedVoice_; }
  [[nodiscard]] bool commitInFlight() const { return commitInFlight_; }
  [[nodiscard]] const std::optional<CommitObservation>& commitObservation() const { return commitObservation_; }
  [[nodiscard]] const std::optional<BoundedConversationTurnHandle>& historyTurn() const { return historyTurn_; }
  [[nodiscard]] const std::vector<AgentLoopHistoryEntry>& history() const { return history_; }
  [[nodiscard]] const std::optional<PendingVoice>& pendingVoice() const { return pendingVoice_; }
  [[nodiscard]] const std::optional<SemanticPlayback>& semanticPlayback() const { return semanticPlayback_; }
  [[nodiscard]] const std::optional<PendingContinuation>& pendingContinuation() const { return pendingContinuation_; }
  [[nodiscard]] std::uint64_t playbackGeneration() const { return playbackGeneration_; }
  [[nodiscard]] bool tickInFlight() const { return tickInFlight_; }
  [[nodiscard]] bool muteInFlight() const { return muteInFlight_; }
  [[nodiscard]] bool voiceStartInFlight() const { return voiceStartTask_ != nullptr; }
  [[nodiscard]] const LocalVoiceActivityDetector& detector() const { return vad_; }
  [[nodiscard]] bool authorityRefreshInFlight() const { return authorityRefreshInFlight_; }
  void setAuthorityRefreshInFlight(bool inFlight) { authorityRefreshInFlight_ = inFlight; }
  bool swallowNextFnUp = false;

 private:
  BoundedConversationAppController(BoundedConversationAppHost& host, Executor& main, Executor& bridgeLane);

  [[nodiscard]] bool permitMatchesFence(std::optional<PrivacyEffectPermit> permit) const;
  void clearTurnScratch();
  void startCaptureAfterSuspend(BoundedConversationTurnHandle handle, PrivacyEffectPermit permit, bool later,
                                std::function<void(bool)> completion);
  void startCaptureAfterEngine(BoundedConversationTurnHandle handle, PrivacyEffectPermit permit, bool later,
                               BoundedConversationAppHost::EngineStart started, std::function<void(bool)> completion);
  void finishStartFromVoiceTurn(const Result& result, const TurnReference& sourceTurn, PrivacyEffectPermit permit);
  void teardown();
  void stopFromPill(const Uuid& sessionID, int retriesLeft);
  // Asks `operation` again after the retry delay while the bridge answers busy (at most `retriesLeft` times), then
  // consumes the last answer.
  void callUntilTaken(BridgeOperation operation, int retriesLeft, std::function<bool()> stillWanted,
                      std::function<void()> done);
  // As above, but the last answer goes to `done` unconsumed. The playback's reports and the stops take this road:
  // a tick that holds the bridge for a moment must not lose them.
  void callRetryingBusy(BridgeOperation operation, int retriesLeft, std::function<bool()> stillWanted,
                        std::function<void(Result)> done);
  void callRetryingAndConsume(BridgeOperation operation, std::function<void()> done = {});
  void reportStandardOutcome(std::string correlationID, SpeechOutcome outcome);
  bool holdDuringBargeIn(std::function<void()> report);
  void releaseHeldReplyReports();
  // Takes the held playback, runs `step` on it, stores it back and carries out what it answers.
  void updateSemanticPlayback(const std::function<SemanticPlayback::Actions(SemanticPlayback&)>& step);
  void beginSemanticLogicalPlayback(const BoundedConversationPlaybackCorrelation& correlation);
  void sealSemanticHistory();
  void completeSemanticTextOnly();
  void drainSemanticPlayback(const BoundedConversationPlaybackDrainReceipt& receipt);
  void requestSemanticExactMute();
  void stopAfterSemanticFailure();
  void enqueueSemanticContinuation(const std::string& correlationID);
  // Clears the playback, its continuation and its pending voice, and cancels the voice start task.
  void clearPlayback();

  BoundedConversationAppHost& host_;
  Executor& main_;
  Executor& bridgeLane_;
  BoundedConversationAppBridge* bridge_ = nullptr;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);

  BoundedSessionAuthorityGenerationMirror authority_;
  std::optional<PendingBoundedSessionStart> pendingStart_;
  Phase phase_ = Phase::idle;
  bool sessionStartObserved_ = false;
  bool authorityRefreshInFlight_ = false;
  std::optional<StagedCapture> staged_;
  std::optional<BoundedConversationTurnHandle> turn_;
  // The permit the conversation's first turn was finalized under; a later turn's capture is admitted only while
  // the fence still holds it.
  std::optional<PrivacyEffectPermit> conversationPermit_;
  std::optional<BoundedConversationTurnHandle> historyTurn_;
  std::vector<AgentLoopHistoryEntry> history_;
  LocalVoiceActivityDetector vad_;
  bool observedVoice_ = false;
  bool commitInFlight_ = false;
  std::optional<CommitObservation> commitObservation_;
  std::uint64_t playbackGeneration_ = 0;
  std::optional<SemanticPlayback> semanticPlayback_;
  std::optional<PendingContinuation> pendingContinuation_;
  std::optional<PendingVoice> pendingVoice_;
  // The turn completion of a reply's first sample while it is with the bridge; the reply's outcome waits for it.
  struct VoiceStartTask {
    bool done = false;
    bool cancelled = false;
    std::vector<std::function<void()>> waiters;
    // Done: whoever waited for it goes on.
    void finish() {
      done = true;
      auto waiting = std::move(waiters);
      for (auto& waiter : waiting) waiter();
    }
  };
  std::shared_ptr<VoiceStartTask> voiceStartTask_;
  bool muteInFlight_ = false;
  // Barge-ins asked of the bridge and not yet answered, and the reports of the reply they abandon, held until then.
  int bargeInsInFlight_ = 0;
  std::vector<std::function<void()>> heldReplyReports_;
  bool tickInFlight_ = false;
  bool bridgePoisoned_ = false;
  bool pillShown_ = false;
  // A stop after a capture death is under way: the session's end says the conversation was stopped.
  bool stoppingForCaptureDeath_ = false;
};

}  // namespace roridud

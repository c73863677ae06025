#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bounded/bridge/BoundedBridgeExecutor.hpp"
#include "bounded/bridge/BoundedConversationBridgeValues.hpp"
#include "bounded/bridge/BoundedConversationHistoryBuffer.hpp"
#include "bounded/bridge/BoundedConversationRuntimeEffectAdapter.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"

namespace roridud {

// The one object through which the application drives a bounded conversation. It owns a conversation-only
// production runtime and the effect adapter through which that runtime reaches the application's ports. Each
// operation becomes one runtime event (two when an answer leads straight into the next turn), checks the runtime's
// answer against the identities the bridge issued itself, and returns one result. It fails closed: a request that
// does not fit its view is refused without touching the runtime; a runtime answer that does not carry the
// identities it expects poisons the bridge for good, revokes the runtime's authority generation and ends the
// conversation.
// Threading: any thread. An operation holds the bridge's lock except while it waits on the runtime or the adapter
// (the executor's suspension points); an operation that arrives meanwhile is refused at once (`operationInFlight`,
// or `poisoned` first), never queued, and the reads answer from the settled view.
class BoundedConversationAppBridge {
 public:
  using Result = BoundedConversationBridgeResult;
  using Failure = BoundedConversationBridgeFailure;

  BoundedConversationAppBridge(BoundedSessionArbiter::State initialState, BoundedConversationAppPorts ports,
                               BoundedConversationIdentitySource identitySource, BoundedSessionArbiterClock clock,
                               BoundedBridgeExecutor& executor = BoundedBridgeExecutor::direct());
  BoundedConversationAppBridge(const BoundedConversationAppBridge&) = delete;
  BoundedConversationAppBridge& operator=(const BoundedConversationAppBridge&) = delete;
  ~BoundedConversationAppBridge();

  Result startConversation(const BoundedConversationFnStartAuthority& authority);
  Result commitCapture(const BoundedConversationTurnHandle& turn, bool observedVoice);
  Result beginSemanticPlayback(const BoundedConversationSemanticPlaybackStart& start);
  Result sealSemanticPlayback(const BoundedConversationTurnCompletion& completion);
  Result completeTurn(const BoundedConversationTurnCompletion& completion);
  Result playbackDrained(const BoundedConversationPlaybackDrainReceipt& receipt);
  Result fnBargeIn();
  Result stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl source);
  Result applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason reason);
  Result tick();

  // Reads: no refusal, answered from the settled view even while an operation is in flight.
  [[nodiscard]] std::optional<BoundedSessionArbiter::TurnCaptureLease> currentCaptureLease();
  // Throws BoundedConversationContextError (noActiveSession, turnMismatch).
  [[nodiscard]] BoundedConversationHistorySnapshot historyForCurrentTurn(const BoundedConversationTurnHandle& turn);
  [[nodiscard]] BoundedConversationBridgeSnapshot snapshot();
  [[nodiscard]] std::optional<BoundedSessionArbiter::PrivacyPillProjection> privacyPill();
  // The context with its conversation history replaced by the current turn's; throws
  // BoundedConversationContextError (invalidContext when the context refuses that history).
  [[nodiscard]] AgentLoopContext contextForCurrentTurn(const BoundedConversationTurnHandle& turn,
                                                       const AgentLoopContext& context);

  [[nodiscard]] static std::string runtimeFailureCode(const BoundedSessionRuntimeFailure& failure);

 private:
  struct ActiveConversation {
    Uuid sessionID{Uuid::ByteArray{}};
    std::uint64_t authorityGeneration = 0;
    BoundedConversationTurnHandle currentTurn;
    BoundedConversationBridgePhase phase = BoundedConversationBridgePhase::capturing;
    std::optional<BoundedConversationPlaybackCorrelation> pendingPlayback;
    std::optional<std::string> pendingPlaybackUserText;
    bool pendingPlaybackHistorySealed = false;
    BoundedConversationHistoryBuffer history;

    void clearPlayback() {
      pendingPlayback.reset();
      pendingPlaybackUserText.reset();
      pendingPlaybackHistorySealed = false;
    }
  };
  struct StartSource {
    Uuid turnID{Uuid::ByteArray{}};
    std::uint64_t generation = 0;
    friend auto operator<=>(const StartSource&, const StartSource&) = default;
  };
  using Lock = std::unique_lock<std::mutex>;

  // Runs `awaited` with the lock released, through the executor.
  template <class F>
  auto await(Lock& lock, std::string_view point, F&& awaited) -> decltype(awaited());
  BoundedSessionArbiter::State readRuntime(Lock& lock, std::string_view point);

  std::optional<Result> refusal();
  Result finish(std::optional<BoundedConversationTurnHandle> nextCapture = std::nullopt, bool ended = false);
  Result refuse(Failure::Kind kind);

  Result startAutomaticNextTurn(Lock& lock, ActiveConversation working, const BoundedSessionRuntimeTransaction& done);
  // A rejection leaves the view as it was, or as `settledOnRejection` when the operation had settled part of it.
  Result handleRuntimeFailure(Lock& lock, const BoundedSessionRuntimeFailure& failure,
                              ActiveConversation* settledOnRejection = nullptr);
  Result finishCloseout(Lock& lock, const BoundedSessionRuntimeTransaction& transaction);
  Result poison(Lock& lock, std::string reasonCode, Failure failure);

  std::optional<Uuid> nextIdentity();
  std::optional<BoundedConversationTurnHandle> makeTurn(const Uuid& conversationID, std::uint64_t generation);
  [[nodiscard]] static std::optional<BoundedConversationTurnHandle> handle(
      const BoundedSessionArbiter::TurnIdentity& identity, const BoundedSessionArbiter::CaptureToken& captureToken);
  std::optional<BoundedSessionArbiter::TurnIdentity> currentThinkingIdentity(Lock& lock);
  std::optional<BoundedSessionArbiter::TurnCaptureLease> captureLeaseOf(const BoundedSessionArbiter::State& state);
  BoundedConversationBridgeSnapshot currentSnapshot() const;

  BoundedBridgeExecutor& executor_;
  BoundedConversationRuntimeEffectAdapter adapter_;
  BoundedSessionProductionRuntime runtime_;
  BoundedConversationIdentitySource identitySource_;

  std::mutex mutex_;
  std::uint64_t settledAuthorityGeneration_ = 0;
  std::optional<ActiveConversation> active_;
  std::set<StartSource> consumedStartSources_;
  std::unordered_set<Uuid> usedIdentities_;
  bool operationInFlight_ = false;
  std::optional<std::string> poisonedReasonCode_;
};

}  // namespace roridud

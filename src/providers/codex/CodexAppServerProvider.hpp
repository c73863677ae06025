#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/provider/ProviderTransportRetirement.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "base/async/SerialQueue.hpp"
#include "foundation/OwnerOnlyAgentFolder.hpp"
#include "providers/codex/CodexAsyncRace.hpp"
#include "providers/codex/CodexInitializationGate.hpp"
#include "providers/codex/CodexRPCTransport.hpp"

namespace roridud {

// The session provider over one long-lived Codex app-server child: sessions are its threads, a dispatched run is
// one turn in its thread, acknowledged with the turn id once the route from the thread to the run is bound.
// Every operation first passes the initialization gate, which hands back the child generation everything after it
// is addressed to.
//
// Threading: any task. `lock_` guards the tables and flags; it may be held while the transport's own lock is
// taken, never the reverse, and is never held across an await, a transport request, a sink call or a sync onto
// the ingestion queue. Inbound messages are consumed on the ingestion queue, one at a time.
class CodexAppServerProvider final : public SessionProvider,
                                     public SessionProviderLifecycleClosable,
                                     public ProviderDispatchTimeoutRecovering,
                                     public std::enable_shared_from_this<CodexAppServerProvider> {
 public:
  static constexpr std::uint16_t capabilityBits = 767;
  // Inbound messages waiting on the ingestion queue at most; the transport's delivery waits for room beyond it,
  // so a slow consumer leaves the app server's output in its pipe (the child then waits on its own writes)
  // instead of in memory.
  static constexpr std::size_t maximumQueuedInboundMessages = 1024;
  // Appended to every prompt, with nothing between: asks for one final spoken status line.
  static constexpr std::string_view voiceStatusContractOpening =
      "\n\n[Roridud local voice status contract]\nAt the very end of your final response, add exactly one line in "
      "this form:\n";
  static constexpr std::string_view voiceSummaryMarker = "RORIDUD_VOICE_SUMMARY:";
  static constexpr std::string_view voiceStatusContractClosing =
      " <a brief, concrete summary of work actually completed and validation performed>\nWrite that summary in the "
      "same primary language as the user's task and preserve natural code-switching. Do not translate it to English "
      "unless the task is English.\nKeep it to 8 to 18 words for space-delimited languages, or 12 to 36 characters "
      "for languages that normally omit spaces.\nReport concrete outcomes, not tool counts or generic progress. Do "
      "not include exact numbers, paths, commands, URLs, email addresses, credentials, identifiers, or private "
      "content.";

  // The runtime's interaction effect fence: throws to refuse the effect of an answer or approval before anything
  // is recorded or sent. Empty when the runtime checks the fence itself before calling.
  using InteractionEffectFence = std::function<void(const ProviderApprovalRequest&, ProviderEffectKind)>;

  // Registers the provider's inbound and retirement observers on the transport. Timeouts in seconds:
  // initialization clamped to [0.01, 60], native resolution to [0.01, 30]; either, when not finite, becomes 4.
  [[nodiscard]] static std::shared_ptr<CodexAppServerProvider> make(
      std::string deviceID, std::shared_ptr<CodexRPCTransport> transport, double initializationTimeout,
      double nativeResolutionTimeout, std::function<void()> beforeTransportRetirementDelivery = {},
      InteractionEffectFence interactionEffectFence = {});
  ~CodexAppServerProvider() override;

  [[nodiscard]] std::string providerID() const override { return "codex"; }
  [[nodiscard]] std::string displayName() const { return "Codex"; }
  [[nodiscard]] SessionProviderCapabilities capabilities() const override { return {capabilityBits}; }

  [[nodiscard]] Task<ProviderSessionDescriptor> create(
      SessionProjectReference project, SessionProfile profile,
      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request,
                                                               EventSink onEvent) override;
  [[nodiscard]] Task<void> answer(ProviderApprovalRequest request, std::string turn) override;
  [[nodiscard]] Task<void> approve(ProviderApprovalRequest request) override;
  [[nodiscard]] Task<void> interrupt(AgentRunID runID, std::string providerRunID,
                                     AgentOperationID operationID) override;
  [[nodiscard]] ProviderTransportRetirement prepareTransportGenerationRetirement(
      const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) override;
  // With `retainReceipt` the prepared records outlive the generation's retirement until a call without it.
  [[nodiscard]] ProviderTransportRetirement prepareTransportGenerationRetirement(const AgentRunID& forUnacknowledgedRun,
                                                                                 const AgentOperationID& operationID,
                                                                                 bool retainReceipt);
  [[nodiscard]] Task<SessionProviderHealth> health() override;
  void close() override;

  [[nodiscard]] double initializationTimeout() const { return initialization_.timeout(); }
  [[nodiscard]] double nativeResolutionTimeout() const { return nativeResolutionTimeout_; }
  // Runs that lost their route or in-flight dispatch because their generation is being retired.
  [[nodiscard]] std::unordered_set<AgentRunID> affectedRunsOfRetiringGeneration(std::uint64_t generation) const;

  // A Codex thread object as a session descriptor; nothing unless it has a string "id" and "cwd".
  [[nodiscard]] std::optional<ProviderSessionDescriptor> descriptor(const JSONValue& thread) const;
  // Depth-first search for a string under `key`.
  [[nodiscard]] static std::optional<std::string> deepString(std::string_view key, const JSONValue& value);

  // --- Pure readings of the app server's messages --------------------------------------------------------------
  struct EventIdentity {
    std::string threadID;
    std::string turnID;
    friend bool operator==(const EventIdentity&, const EventIdentity&) = default;
  };
  [[nodiscard]] static std::optional<EventIdentity> eventIdentity(std::string_view method, const JSONValue& params);
  [[nodiscard]] static std::optional<std::string> strictTopLevelThreadID(const JSONValue& params);
  // "codex_" and the first 16 bytes, in hex, of SHA-256 over the method, the sorted-key params, the request key
  // and the incarnation, back to back.
  [[nodiscard]] static std::string stableEventID(std::string_view method, const JSONValue& params,
                                                 const std::optional<std::string>& requestID,
                                                 const std::optional<std::string>& incarnation);
  [[nodiscard]] static std::optional<std::string> authoritativeTurnStatus(const JSONValue& params);
  [[nodiscard]] static bool isCompletedAgentMessage(const JSONValue& params);
  // The kind an inbound method becomes for a route, before request ids are considered; nothing for a method
  // that yields no event.
  [[nodiscard]] static std::optional<AgentEventKind> eventKind(std::string_view method, const JSONValue& params);

  // --- Typed interaction schemas: anything outside the closed shape gives nothing ------------------------------
  // `sessionDirectory` is the directory of the route's session: the only one a command may be approved to run in.
  [[nodiscard]] static std::optional<ProviderInteractionSchema> interactionSchema(std::string_view method,
                                                                                  const JSONValue& params,
                                                                                  std::string_view sessionDirectory);
  [[nodiscard]] static std::optional<ProviderQuestionInteractionSchema> typedQuestionSchema(const JSONValue& params);
  [[nodiscard]] static std::optional<std::vector<ProviderQuestionOptionSchema>> typedQuestionOptions(
      const std::optional<JSONValue>& options);
  [[nodiscard]] static std::optional<ProviderApprovalInteractionSchema> modernCommandApprovalSchema(
      const JSONValue& params, std::string_view sessionDirectory);
  [[nodiscard]] static std::optional<std::string> informedCommandPrompt(const std::string& command,
                                                                        const std::optional<std::string>& reason);
  [[nodiscard]] static bool containsMultipleCommandSyntax(const std::string& command);
  [[nodiscard]] static std::optional<std::string> boundedIdentifier(const std::optional<std::string>& identifier);
  [[nodiscard]] static std::string visibleDetail(std::string_view method, const JSONValue& params,
                                                 const std::optional<ProviderInteractionSchema>& interactionSchema);
  // The visible detail as an event may carry it: screened for unsafe content, at most 120 characters, trimmed.
  [[nodiscard]] static std::string safeEventDetail(std::string_view method, const std::string& visibleDetail);

 private:
  // The shared pointer's deleter: ends the provider where its ingestion queue can be joined (see make()).
  static void destroy(CodexAppServerProvider* provider);

  // Messages handed to the ingestion queue and not yet consumed. Shared with the transport's observer, which
  // waits for room without holding the provider; a close opens it for good.
  class InboundBacklog {
   public:
    void admit();
    void release();
    void close();

   private:
    std::mutex lock_;
    std::condition_variable room_;
    std::size_t queued_ = 0;
    bool closed_ = false;
  };

  struct Route {
    SessionBinding binding;
    AgentRunID runID;
    AgentOperationID operationID;
    std::optional<std::string> expectedTurnID;
    bool inlineInteractionsPoisoned = false;
    std::uint64_t connectionGeneration = 0;
    EventSink sink;
  };
  struct PendingInteractionKey {
    std::string requestID;
    SessionBindingID bindingID;
    AgentRunID runID;
    AgentOperationID operationID;
    friend bool operator==(const PendingInteractionKey&, const PendingInteractionKey&) = default;
  };
  struct PendingInteractionKeyHash {
    std::size_t operator()(const PendingInteractionKey& key) const;
  };
  struct PendingQuestion {
    ProviderQuestionInteractionSchema schema;
    std::string eventID;
    std::string actionClass;
    std::int64_t sequence = 0;
    std::uint64_t connectionGeneration = 0;
  };
  struct PendingApproval {
    ProviderApprovalInteractionSchema schema;
    std::string eventID;
    std::string actionClass;
    std::int64_t sequence = 0;
    std::uint64_t connectionGeneration = 0;
  };
  struct PendingOpaqueInteraction {
    std::string eventID;
    std::string actionClass;
    std::int64_t sequence = 0;
    std::uint64_t connectionGeneration = 0;
  };
  // (connection generation, request key)
  using NativeRequestKey = std::pair<std::uint64_t, std::string>;
  enum class NativeRequestPhase { preAcknowledgement, active, quarantined, resolved };
  struct NativeRequestAuthority {
    std::optional<std::string> threadID;
    std::string fingerprint;
    NativeRequestPhase phase = NativeRequestPhase::preAcknowledgement;
  };
  struct QuarantinedInteraction {
    std::string threadID;
    ProviderInteractionSchema schema;
    std::string eventID;
    std::string actionClass;
    std::uint64_t connectionGeneration = 0;
  };
  struct NativeResolutionWaiter {
    Uuid token;
    std::string threadID;
    std::string interactionEventID;
    std::shared_ptr<CodexAsyncRace<void>> race;
  };
  struct NativeResolutionTicket {
    NativeRequestKey key;
    Uuid token;
    std::shared_ptr<CodexAsyncRace<void>> race;
  };
  struct Claim {
    JSONValue responseID;
    std::uint64_t connectionGeneration = 0;
    NativeResolutionTicket resolution;
  };
  struct PendingInteractionRegistration {
    enum class Case { duplicate, capacity, accepted, rejected, retireGeneration };
    Case outcome = Case::rejected;
    std::optional<ProviderEventEnvelope> envelope;
  };
  struct PreparedGenerationRetirement {
    AgentOperationID operationID;
    std::uint64_t connectionGeneration = 0;
    bool retainedForContinuation = false;
  };
  struct FreshlyCreatedThread {
    std::string cwd;
    std::uint64_t connectionGeneration = 0;
  };
  struct InFlightDispatch {
    AgentOperationID operationID;
    std::uint64_t connectionGeneration = 0;
  };

  CodexAppServerProvider(std::string deviceID, std::shared_ptr<CodexRPCTransport> transport,
                         double initializationTimeout, double nativeResolutionTimeout,
                         std::function<void()> beforeTransportRetirementDelivery,
                         InteractionEffectFence interactionEffectFence);

  Task<ProviderDispatchAcknowledgement> dispatchOnGeneration(ProviderDispatchRequest request, EventSink onEvent,
                                                             std::uint64_t generation);
  // What a notification's event takes from the notification alone: its parameters as the stable id hashes them
  // and its screened detail. Read on the transport's delivery thread before the message is handed in, so that the
  // ingestion queue, which every message passes one at a time, keeps only routing and bookkeeping; nothing for
  // a server request (its detail may come from a schema that depends on the route) or a message no event comes of.
  struct PreparedReading {
    std::string encodedParams;
    std::string safeDetail;
  };
  static std::optional<PreparedReading> prepareReading(const CodexRPCInboundMessage& message);
  void ingest(const CodexRPCInboundMessage& message, bool nativeRequestAlreadyReserved,
              const std::optional<PreparedReading>& prepared = std::nullopt);
  void consume(const CodexRPCInboundMessage& message, bool nativeRequestAlreadyReserved,
               const std::optional<PreparedReading>& prepared);
  bool bufferPreAckMessageLocked(const CodexRPCInboundMessage& message, const std::string& threadID);
  std::optional<ProviderEventEnvelope> normalize(const CodexRPCInboundMessage& message, const Route& route,
                                                 const std::string& turnID, std::int64_t sequence,
                                                 const std::optional<PreparedReading>& prepared) const;
  bool routeIsCurrentLocked(const Route& route, const std::string& threadID, const std::string& turnID) const;
  // An event of the route's run with the fields every event shares; the interaction fields are left absent.
  static ProviderEventEnvelope routeEvent(const Route& route, std::string eventID, std::int64_t sequence,
                                          std::optional<std::string> cursor, AgentEventKind kind, std::string detail);
  void ingestRetirement(std::uint64_t generation);
  void transportGenerationRetired(std::uint64_t generation);
  ProviderTransportRetirement retirementPlan(std::uint64_t generation, std::unordered_set<AgentRunID> affected) const;

  PendingInteractionRegistration registerPendingInteractionLocked(const ProviderEventEnvelope& envelope,
                                                                  const Route& route, const std::string& threadID,
                                                                  const std::string& turnID, std::int64_t sequence);
  const Route* routeOwnedLocked(const ProviderApprovalRequest& request) const;
  Claim claimQuestionLocked(const ProviderApprovalRequest& request, const ProviderQuestionInteractionSchema& schema);
  Claim claimApprovalLocked(const ProviderApprovalRequest& request, const ProviderApprovalInteractionSchema& schema);
  Claim quarantineForResponseLocked(const ProviderApprovalRequest& request, const Route& route,
                                    ProviderInteractionSchema schema, const std::string& eventID,
                                    const std::string& actionClass, std::uint64_t generation, JSONValue responseID,
                                    ProviderEffectKind effect);
  Task<void> respondAndAwaitResolution(Claim claim, JSONValue result);
  Task<void> awaitNativeResolution(NativeResolutionTicket ticket);
  bool reserveNativeRequestLocked(const CodexRPCInboundMessage& message, bool alreadyReserved);
  void setNativeRequestPhaseLocked(const std::string& requestID, std::uint64_t generation, NativeRequestPhase phase);
  void clearPendingInteractionsLocked(const Route& route);
  void consumeResolvedServerRequest(const CodexRPCInboundMessage& message);
  void rememberFreshlyCreatedThread(const ProviderSessionDescriptor& descriptor, std::uint64_t generation);
  bool consumeFreshlyCreatedThread(const std::string& threadID, const std::string& cwd);
  void beginInFlightDispatchLocked(const ProviderDispatchRequest& request, std::uint64_t generation);
  void finishInFlightDispatchLocked(const ProviderDispatchRequest& request, std::uint64_t generation);
  void installLocked(Route route, const std::string& threadID, std::uint64_t generation);
  bool removeRoute(const std::string& threadID, const AgentRunID& runID, const AgentOperationID& operationID);
  void removeRouteLocked(const std::string& threadID);
  std::optional<std::vector<CodexRPCInboundMessage>> bindExpectedTurn(const std::string& threadID,
                                                                      const AgentRunID& runID,
                                                                      const AgentOperationID& operationID,
                                                                      const std::string& turnID);
  bool bindAndReplayExpectedTurn(const std::string& threadID, const AgentRunID& runID,
                                 const AgentOperationID& operationID, const std::string& turnID);
  std::optional<std::uint64_t> routeGenerationIfMatches(const std::string& threadID, const AgentRunID& runID,
                                                        const AgentOperationID& operationID,
                                                        const std::string& expectedTurnID);

  const std::string deviceID_;
  const std::shared_ptr<CodexRPCTransport> transport_;
  CodexInitializationGate initialization_;
  const std::function<void()> beforeTransportRetirementDelivery_;
  const InteractionEffectFence interactionEffectFence_;
  const double nativeResolutionTimeout_;

  // The app server's session folder, made the user's alone before each text is handed to it.
  OwnerOnlyAgentFolder sessionFolder_{"Codex"};

  mutable std::mutex lock_;
  std::map<std::string, Route> routesByThread_;
  std::unordered_map<AgentRunID, std::string> threadByRun_;
  std::map<std::string, std::vector<CodexRPCInboundMessage>> pendingMessagesByThread_;
  std::set<std::string> poisonedPreAckThreads_;
  std::map<std::string, FreshlyCreatedThread> freshlyCreatedThreads_;
  std::unordered_map<AgentRunID, InFlightDispatch> inFlightDispatches_;
  std::set<std::uint64_t> retiringGenerations_;
  std::map<std::uint64_t, std::unordered_set<AgentRunID>> affectedRunsByRetiringGeneration_;
  std::unordered_map<AgentRunID, PreparedGenerationRetirement> preparedRetirements_;
  std::unordered_map<PendingInteractionKey, PendingQuestion, PendingInteractionKeyHash> pendingUserInputQuestions_;
  std::unordered_map<PendingInteractionKey, PendingApproval, PendingInteractionKeyHash> pendingCommandApprovals_;
  std::unordered_map<PendingInteractionKey, PendingOpaqueInteraction, PendingInteractionKeyHash>
      pendingOpaqueInteractions_;
  std::map<NativeRequestKey, NativeRequestAuthority> nativeRequestAuthorities_;
  std::map<NativeRequestKey, QuarantinedInteraction> nativeRequestQuarantine_;
  std::map<NativeRequestKey, NativeResolutionWaiter> nativeResolutionWaiters_;
  std::int64_t sequence_ = 0;
  std::optional<Uuid> observerID_;
  std::optional<Uuid> retirementObserverID_;
  bool closed_ = false;
  const std::shared_ptr<InboundBacklog> inboundBacklog_ = std::make_shared<InboundBacklog>();

  // Last: queued ingestion finishes while the tables are alive.
  SerialQueue ingestionQueue_;
};

}  // namespace roridud

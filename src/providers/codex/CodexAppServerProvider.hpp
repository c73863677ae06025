#pragma once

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

#include "agents/provider/SessionProvider.hpp"
#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "base/async/SerialQueue.hpp"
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
                                     public std::enable_shared_from_this<CodexAppServerProvider> {
 public:
  static constexpr std::uint16_t capabilityBits = 767;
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

  // Registers the provider's inbound and retirement observers on the transport. Timeouts in seconds:
  // initialization clamped to [0.01, 60], native resolution to [0.01, 30]; either, when not finite, becomes 4.
  [[nodiscard]] static std::shared_ptr<CodexAppServerProvider> make(
      std::string deviceID, std::shared_ptr<CodexRPCTransport> transport, double initializationTimeout,
      double nativeResolutionTimeout, std::function<void()> beforeTransportRetirementDelivery = {});
  ~CodexAppServerProvider() override;

  [[nodiscard]] std::string providerID() const override { return "codex"; }
  [[nodiscard]] std::string displayName() const { return "Codex"; }
  [[nodiscard]] SessionProviderCapabilities capabilities() const override { return {capabilityBits}; }

  [[nodiscard]] Task<ProviderSessionDescriptor> create(
      SessionProjectReference project, SessionProfile profile,
      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request,
                                                               EventSink onEvent) override;
  [[nodiscard]] Task<void> interrupt(AgentRunID runID, std::string providerRunID,
                                     AgentOperationID operationID) override;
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

 private:
  struct Route {
    SessionBinding binding;
    AgentRunID runID;
    AgentOperationID operationID;
    std::optional<std::string> expectedTurnID;
    bool inlineInteractionsPoisoned = false;
    std::uint64_t connectionGeneration = 0;
    EventSink sink;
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
                         std::function<void()> beforeTransportRetirementDelivery);

  Task<ProviderDispatchAcknowledgement> dispatchOnGeneration(ProviderDispatchRequest request, EventSink onEvent,
                                                             std::uint64_t generation);
  void ingest(const CodexRPCInboundMessage& message, bool nativeRequestAlreadyReserved);
  void ingestRetirement(std::uint64_t generation);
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
  // Detaches every route and in-flight dispatch of the run's generation and marks that generation retiring; the
  // child itself is retired by whoever settles the uncertain run.
  void prepareTransportGenerationRetirement(const AgentRunID& runID, std::uint64_t generation);

  const std::string deviceID_;
  const std::shared_ptr<CodexRPCTransport> transport_;
  CodexInitializationGate initialization_;
  const std::function<void()> beforeTransportRetirementDelivery_;
  const double nativeResolutionTimeout_;

  mutable std::mutex lock_;
  std::map<std::string, Route> routesByThread_;
  std::unordered_map<AgentRunID, std::string> threadByRun_;
  std::map<std::string, std::vector<CodexRPCInboundMessage>> pendingMessagesByThread_;
  std::set<std::string> poisonedPreAckThreads_;
  std::map<std::string, FreshlyCreatedThread> freshlyCreatedThreads_;
  std::unordered_map<AgentRunID, InFlightDispatch> inFlightDispatches_;
  std::set<std::uint64_t> retiringGenerations_;
  std::map<std::uint64_t, std::unordered_set<AgentRunID>> affectedRunsByRetiringGeneration_;
  std::int64_t sequence_ = 0;
  std::optional<Uuid> observerID_;
  std::optional<Uuid> retirementObserverID_;
  bool closed_ = false;

  // Last: queued ingestion finishes while the tables are alive.
  SerialQueue ingestionQueue_;
};

}  // namespace roridud

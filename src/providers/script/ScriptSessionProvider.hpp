#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agents/provider/ProviderTransportRetirement.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "providers/script/ScriptProviderProfile.hpp"
#include "providers/script/ScriptProviderTransport.hpp"

namespace roridud {

// A user's script as an agent provider: every create or dispatch is one run of the script through the transport,
// which waits for the script's acceptance; a create's acceptance names the session, a dispatch's acknowledges
// the run, and the dispatch child's "event" records become agent events until a terminal one. Interrupts are the
// transport's signal ladder. The script neither answers questions nor approves actions. Nothing in the
// application constructs or registers this provider; whoever does chooses its id, name and profile.
//
// Threading: any thread. `lock_` guards the run tables and the event counter; it is never held while calling the
// transport or the sink. Events arrive on the transport's threads, one record at a time per child.
class ScriptSessionProvider final : public SessionProvider,
                                   public ProviderDispatchTimeoutRecovering,
                                   public std::enable_shared_from_this<ScriptSessionProvider> {
 public:
  // The capabilities a script may advertise: never steer, answer or approve, whatever it declares.
  static constexpr std::uint16_t advertisableCapabilities = 0x38F;

  [[nodiscard]] static std::shared_ptr<ScriptSessionProvider> make(std::string providerID, std::string displayName,
                                                                   std::optional<ScriptProviderProfile> profile,
                                                                   std::shared_ptr<ScriptProviderTransport> transport);

  [[nodiscard]] std::string providerID() const override { return providerID_; }
  [[nodiscard]] const std::string& displayName() const { return displayName_; }
  [[nodiscard]] SessionProviderCapabilities capabilities() const override;
  // The profile, once it exists and declares every operation of `required`; `operation` names the refused one.
  [[nodiscard]] const ScriptProviderProfile& configured(SessionProviderCapabilities required,
                                                        const std::string& operation) const;

  [[nodiscard]] Task<ProviderSessionDescriptor> create(
      SessionProjectReference project, SessionProfile profile,
      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  // The same, with `cancellation` standing for the calling task (the contract's tasks carry none).
  [[nodiscard]] Task<ProviderSessionDescriptor> create(SessionProjectReference project, SessionProfile profile,
                                                       std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                                       CancellationToken cancellation);
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request,
                                                               EventSink onEvent) override;
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request, EventSink onEvent,
                                                               CancellationToken cancellation);
  [[nodiscard]] Task<void> interrupt(AgentRunID runID, std::string providerRunID,
                                     AgentOperationID operationID) override;
  [[nodiscard]] Task<SessionProviderHealth> health() override;

  [[nodiscard]] ProviderTransportRetirement prepareTransportGenerationRetirement(
      const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) override;

  // The one request line of each operation, before its encoding.
  [[nodiscard]] static JSONValue createRequest(const SessionProjectReference& project, const std::string& deviceID);
  [[nodiscard]] static JSONValue dispatchRequest(const ProviderDispatchRequest& request);
  // The session a create's acceptance names; nothing without its three identity strings.
  [[nodiscard]] std::optional<ProviderSessionDescriptor> descriptor(const JSONValue& acceptance) const;

 private:
  ScriptSessionProvider(std::string providerID, std::string displayName, std::optional<ScriptProviderProfile> profile,
                        std::shared_ptr<ScriptProviderTransport> transport);

  struct Active {
    ScriptExecutionHandle handle;
    SessionBinding binding;
    AgentOperationID operationID;
    ProviderDispatchProcessIdentity processIdentity;
  };

  void emit(const JSONValue& record, const SessionBinding& binding, const AgentRunID& runID,
            const AgentOperationID& operationID, const EventSink& sink);

  const std::string providerID_;
  const std::string displayName_;
  const std::optional<ScriptProviderProfile> profile_;
  const std::shared_ptr<ScriptProviderTransport> transport_;

  std::mutex lock_;
  std::unordered_map<AgentRunID, Active> active_;
  std::unordered_set<AgentRunID> terminalRuns_;
  std::int64_t sequence_ = 0;
};

}  // namespace roridud

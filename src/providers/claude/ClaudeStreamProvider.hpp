#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "agents/provider/ProviderTransportRetirement.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "providers/claude/ClaudeStreamTransport.hpp"

namespace roridud {

class SpeechLanguagePolicy;

// The session provider of the Claude command line. Creating a session only mints its id; every dispatch runs one
// child through the transport, the first one of a created session with "--session-id" and every other with
// "--resume", and is acknowledged only when the child accepts the expected session. The child's records become
// agent events numbered within their run operation, with event ids stable per source identity; the first
// terminal event, a reused identity with other content or an unexpected exit ends the operation.
//
// A created session id is given up for "--resume" only once its dispatch reached the transport: a dispatch that
// fails before anything ran (cancelled, refused by its authorization, launches blocked by an unproven stop)
// leaves the id to the next dispatch, so that it never resumes a session the program never saw.
//
// Threading: any thread. `lock_` guards the tables and is never held while calling the transport or the sink;
// record and termination callbacks arrive on the transport's threads.
class ClaudeStreamProvider final : public SessionProvider,
                                   public SessionProviderLifecycleClosable,
                                   public ProviderDispatchTimeoutRecovering,
                                   public std::enable_shared_from_this<ClaudeStreamProvider> {
 public:
  static constexpr std::uint16_t capabilityBits = 0x28F;

  // `transport` defaults to the real one for ".local/bin/claude" in the home folder; `languages` picks the
  // language of a voice summary's notice.
  [[nodiscard]] static std::shared_ptr<ClaudeStreamProvider> make(
      std::string deviceID, std::shared_ptr<ClaudeStreamTransport> transport,
      std::shared_ptr<const SpeechLanguagePolicy> languages);

  [[nodiscard]] std::string providerID() const override { return "claude"; }
  [[nodiscard]] SessionProviderCapabilities capabilities() const override { return {capabilityBits}; }
  [[nodiscard]] const std::string& displayName() const { return displayName_; }

  [[nodiscard]] Task<ProviderSessionDescriptor> create(
      SessionProjectReference project, SessionProfile profile,
      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request,
                                                               EventSink onEvent) override;
  // The same, with `cancellation` standing for the calling task (the contract's tasks carry none).
  [[nodiscard]] Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request, EventSink onEvent,
                                                               CancellationToken cancellation);
  [[nodiscard]] Task<void> interrupt(AgentRunID runID, std::string providerRunID,
                                     AgentOperationID operationID) override;
  [[nodiscard]] Task<SessionProviderHealth> health() override;
  // Ends every child this provider runs (the quit, or the fabric letting the provider go).
  void close() override { transport_->shutdown(); }

  [[nodiscard]] ProviderTransportRetirement prepareTransportGenerationRetirement(
      const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) override;

  // The prompt's text as the child receives it: the prompt, then the voice status contract.
  [[nodiscard]] static std::string promptWithVoiceStatusContract(const std::string& prompt);
  // The source identity of a record: "uuid:" + a canonical UUID, "source-ordinal:" + its own ordinal, or none.
  [[nodiscard]] static std::optional<std::string> trustedSourceIdentity(const JSONValue& record);
  // "claude_" + 32 hexadecimal digits of SHA-256 over the four length-prefixed parts joined by "|".
  [[nodiscard]] static std::string namespacedEventID(const std::string& sessionID, const std::string& runID,
                                                     const std::string& operationID,
                                                     const std::string& sourceIdentity);

 private:
  ClaudeStreamProvider(std::string deviceID, std::shared_ptr<ClaudeStreamTransport> transport,
                       std::shared_ptr<const SpeechLanguagePolicy> languages);

  using RunOperationKey = std::pair<std::string, std::string>;

  struct Active {
    ClaudeStreamHandle handle;
    SessionBinding binding;
    AgentOperationID operationID;
    ProviderDispatchProcessIdentity processIdentity;
    // Set once an interrupt of this run is under way: the child's end is then the interrupt's own doing, which
    // the interrupt reports, and not a failure of the run.
    bool interrupting = false;
  };

  [[nodiscard]] bool executableIsAvailable() const;
  void emitRecord(const JSONValue& record, const ProviderDispatchRequest& request, const EventSink& sink);
  void emitUnexpectedTermination(const ClaudeStreamTermination& termination, const ProviderDispatchRequest& request,
                                 const EventSink& sink);
  void emitSourceIdentityCollision(const ProviderDispatchRequest& request, const std::string& sourceIdentity,
                                   std::int64_t sourceSequence, const EventSink& sink);
  // Ends the operation under the lock: marks it terminal, drops its count and fingerprints, and takes out the
  // run's active entry. The identity of the removed entry's process, when there was one.
  std::optional<ProviderDispatchProcessIdentity> endOperationLocked(const RunOperationKey& key,
                                                                    const AgentRunID& runID);

  const std::string displayName_ = "Claude Code";
  const std::shared_ptr<ClaudeStreamTransport> transport_;
  const std::string executable_;
  const std::string deviceID_;
  const std::shared_ptr<const SpeechLanguagePolicy> languages_;

  std::mutex lock_;
  std::set<std::string> createdSessions_;
  std::unordered_map<AgentRunID, Active> active_;
  std::set<RunOperationKey> terminalOperations_;
  // Operations a source-identity collision ended: their child is the collision's to retire and, once it proved it
  // gone, to forget. An acknowledgement that comes after such an end must not forget it first, or the retirement
  // finds nothing to stop and the child runs on unseen.
  std::set<RunOperationKey> collisionRetirements_;
  std::map<RunOperationKey, std::int64_t> eventOrdinals_;
  std::map<std::pair<RunOperationKey, std::string>, std::string> trustedSourceFingerprints_;
};

}  // namespace roridud

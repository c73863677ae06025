#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/AgentSource.hpp"
#include "agentvoice/ConversationRuntimeReading.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "gateway/PromptDraft.hpp"

namespace roridud {

// One entry of the shared sessions document, as far as a reply target needs it. The document's reader is not
// part of this program yet; its entries come in as values.
struct AgentSession {
  AgentSource source = AgentSource::codex;
  std::string sessionID;

  // "codex" or "claude": the provider name a session's binding identifier is derived with.
  [[nodiscard]] std::string_view providerName() const { return source == AgentSource::codex ? "codex" : "claude"; }
  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// Where the router sent a spoken prompt, and whether the prompt named its session itself.
struct SessionRouteResolution {
  enum class Kind : std::uint8_t { unique, ambiguous, unavailable };
  Kind kind = Kind::unavailable;
  // The session, for `unique` only.
  std::optional<AgentSession> session;
  bool explicitlyNamed = false;
};

// The exact waiting interaction a spoken reply answers.
struct VoiceTaskInteractionTarget {
  SessionBindingID bindingID;
  AgentRunID runID;
  StableRuntimeID<ProviderInteractionIDScope> interactionID;
  std::uint64_t generation = 0;
  ProviderInteractionKind kind = ProviderInteractionKind::question;
  std::string exactActionDigest;

  friend bool operator==(const VoiceTaskInteractionTarget&, const VoiceTaskInteractionTarget&) = default;
};

struct VoiceReplyTarget {
  AgentSession session;
  VoiceTaskInteractionTarget interactionTarget;

  friend bool operator==(const VoiceReplyTarget&, const VoiceReplyTarget&) = default;
};

// A canonical picture of one binding's waiting interactions: taken when a reply's target is found and compared
// again right before the reply is dispatched, so that nothing is sent against a changed interaction state.
struct PromptInteractionSnapshot {
  std::vector<std::string> entries;
  friend bool operator==(const PromptInteractionSnapshot&, const PromptInteractionSnapshot&) = default;
};

// Why the prompt review flow refused to prepare a dispatch; what the user sees is decided where it is caught.
enum class PromptDispatchPreparationError : std::uint8_t {
  screenContextUnavailable,
  interactionStateChanged,
  creationProposalChanged,
  privacyRevoked,
  taskAuthorityDenied,
};

// Whether a committed utterance answers exactly one waiting interaction of exactly one session: an approval that
// repeats the interaction's challenge token, or a plain, low-risk, unambiguous statement that the question's own
// reply policy accepts.
// Threading: main executor, the only one that reads or prunes the waiting interactions.
class VoiceReplyTargetResolution {
 public:
  // The waiting interactions by binding identifier, kept by the runtime output handling.
  using PendingInteractions = std::map<std::string, std::set<std::string>>;

  struct Dependencies {
    // The conversation runtime and this device's identifier; nothing without a runtime environment.
    std::function<ConversationRuntimeReading*()> runtime;
    std::function<std::string()> deviceID;
    std::function<const PendingInteractions&()> pendingInteractions;
    // Keeps in a binding only acknowledged, unexpired, readable interactions; drops the binding when none is left.
    std::function<void(const std::string& binding)> prune;
  };

  explicit VoiceReplyTargetResolution(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // Never fails; prunes every binding.
  [[nodiscard]] std::optional<VoiceReplyTarget> resolveVoiceReplyTarget(const PromptDraft& draft,
                                                                       const std::vector<AgentSession>& sessions,
                                                                       const SessionRouteResolution& routing);
  // Prunes the binding, then one entry per interaction, sorted; "runtime-unavailable" alone without a runtime.
  [[nodiscard]] PromptInteractionSnapshot promptInteractionSnapshot(const SessionBindingID& binding);

 private:
  Dependencies d_;
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "context/ContextEvidenceSnapshot.hpp"
#include "context/ContextHub.hpp"
#include "context/ContextValues.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "voiceturn/ProductionAgentTools.hpp"

namespace roridud {

// The part of the runtime environment a context search needs: whose context it is, the hub (none while no hub
// is active: every search then finds nothing), and the policy that decides which text may leave the device
// (unset: none may).
struct PersonalContextEnvironment {
  // The text made safe to send, cut to `maximumCharacters`, or nothing when it must stay on the device.
  using OutboundExport = std::function<std::optional<std::string>(std::string_view text, std::size_t maximumCharacters,
                                                                  bool lineAwareHeadTail)>;
  std::string ownerID;
  std::shared_ptr<ContextRetrieving> hub;
  OutboundExport exportOutbound;
};

// The context search a voice turn's orchestrator asks for: authorized for the turn's permit, run on the hub, cut
// to the hits that are safe to send, sealed for the owner and the epoch, and remembered for the turn's answer.
// Threading: main executor; `retrieve` hops there itself and stays there except while the hub searches.
class VoiceTurnContextRetrieval : public std::enable_shared_from_this<VoiceTurnContextRetrieval> {
 public:
  static constexpr std::size_t kTopK = 16;
  static constexpr std::size_t kMaximumExportedCharacters = 1200;

  struct Dependencies {
    Executor& main;
    const PrivacyEffectFence& fence;
    // A configuration is loaded and says "allow_remote_personal_context_egress": true.
    std::function<bool()> egressAllowed;
    // Nothing without a runtime environment.
    std::function<std::optional<PersonalContextEnvironment>()> environment;
    std::function<bool(PrivacyEffectPermit, const TurnReference&)> acceptsPrivacyEffect;
    // The program's log: a source that missed the search's deadline is named there, since the answer then comes
    // without what it holds and nothing else shows it.
    std::function<void(std::string_view)> log = {};
  };

  struct LastSnapshot {
    TurnReference turn;
    std::string ownerID;
    ContextEvidenceSnapshot snapshot;
  };

  explicit VoiceTurnContextRetrieval(Dependencies dependencies) : deps_(std::move(dependencies)) {}

  // The search for `query` in turn `expected` under its permit, run on the main executor whoever awaits it.
  // Throws AgentLoopProtocolError "context_search_not_authorized" before the search, the kit's cancellation after
  // it when the task was cancelled, the privacy state moved or this object went away, and the sealing's or
  // projection's own error.
  [[nodiscard]] Task<ContextEvidenceGatewayProjection> retrieveUnifiedVoiceContext(std::string query,
                                                                                   TurnReference expected,
                                                                                   PrivacyEffectPermit permit,
                                                                                   CancellationToken cancellation);

  [[nodiscard]] const std::optional<LastSnapshot>& lastContextEvidenceSnapshot() const { return last_; }
  // Whether an answer of `turn` may cite `references` of snapshot `snapshotID`: the kept snapshot is that turn's,
  // carries that identifier, still projects for its owner at the fence's current epoch, and holds every reference
  // among its evidence identifiers.
  [[nodiscard]] bool authorizesContextEvidence(const TurnReference& turn, std::string_view snapshotID,
                                               const std::vector<std::string>& references) const;
  void clearLastContextEvidenceSnapshot() { last_.reset(); }

 private:
  static Task<ContextEvidenceGatewayProjection> retrieve(std::weak_ptr<VoiceTurnContextRetrieval> weak,
                                                         std::string query, TurnReference expected,
                                                         PrivacyEffectPermit permit, CancellationToken cancellation);
  [[nodiscard]] std::optional<PersonalContextEnvironment> authorizedEnvironment(PrivacyEffectPermit permit,
                                                                               const TurnReference& turn) const;
  [[nodiscard]] bool stillAccepts(PrivacyEffectPermit permit, const TurnReference& turn) const;

  Dependencies deps_;
  std::optional<LastSnapshot> last_;
};

}  // namespace roridud

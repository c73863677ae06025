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
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "voiceturn/ProductionAgentTools.hpp"

namespace roridud {

// What the voice turn reads of the personal context hub. The hub itself is not part of this program yet; these are
// the values it will answer with, declared here where their only reader lives.

// What a hit's text may do once it reaches the model; only inert user context may leave the device.
struct UntrustedContextPolicy {
  static constexpr std::string_view untrustedUserContext = "untrusted_user_context";

  bool mayChangePolicy = false;
  bool mayApprove = false;
  bool mayCauseSideEffects = false;
  bool mayCreatePermanentMemory = false;
  std::string placement;

  friend bool operator==(const UntrustedContextPolicy&, const UntrustedContextPolicy&) = default;
};

struct ContextHit {
  std::string sourceID;
  std::string recordID;
  std::string dataClass;
  std::string untrustedText;
  double relevance = 0;
  std::string citation;
  std::string provenance;
  double retrievedAt = 0;
  std::optional<double> validUntil;
  UntrustedContextPolicy policy;

  friend bool operator==(const ContextHit&, const ContextHit&) = default;
};

struct ContextQuery {
  std::string text;
  std::size_t topK = 0;
  std::set<std::string> dataClasses;
  std::vector<float> embedding;
};

// The hub's answer: hits in rank order and what each source said.
struct ContextBundle {
  std::vector<ContextHit> hits;
  std::vector<ContextEvidenceGatewayProjection::SourceAvailability> sources;
};

// Threading: `retrieve` is called and resumes on the main executor; it does not throw.
class ContextHub {
 public:
  virtual ~ContextHub() = default;
  virtual Task<ContextBundle> retrieve(ContextQuery query) = 0;
};

// Hits sealed for one owner and privacy epoch, with opaque identifiers drawn at random: the gateway sees the
// identifiers and the exported texts, never the records behind them.
// Threading: a plain value.
class ContextEvidenceSnapshot {
 public:
  struct Evidence {
    std::string evidenceID;
    ContextHit hit;
    friend bool operator==(const Evidence&, const Evidence&) = default;
  };

  // Throws std::invalid_argument for an empty owner or a hit without source or text.
  [[nodiscard]] static ContextEvidenceSnapshot seal(
      std::string ownerID, std::uint64_t privacyEpoch, std::vector<ContextHit> hits,
      std::vector<ContextEvidenceGatewayProjection::SourceAvailability> sourceAvailability);

  // Throws std::invalid_argument when the owner or the epoch is not the snapshot's.
  [[nodiscard]] ContextEvidenceGatewayProjection gatewayProjection(std::string_view ownerID,
                                                                   std::uint64_t privacyEpoch) const;

  [[nodiscard]] const std::string& snapshotID() const { return snapshotID_; }
  [[nodiscard]] const std::vector<Evidence>& evidence() const { return evidence_; }

  friend bool operator==(const ContextEvidenceSnapshot&, const ContextEvidenceSnapshot&) = default;

 private:
  std::string snapshotID_;
  std::string ownerID_;
  std::uint64_t privacyEpoch_ = 0;
  std::vector<Evidence> evidence_;
  std::vector<ContextEvidenceGatewayProjection::SourceAvailability> sourceAvailability_;
};

// The part of the runtime environment a context search needs: whose context it is, the hub (none while no hub
// is active: every search then finds nothing), and the policy that decides which text may leave the device
// (unset: none may).
struct PersonalContextEnvironment {
  // The text made safe to send, cut to `maximumCharacters`, or nothing when it must stay on the device.
  using OutboundExport = std::function<std::optional<std::string>(std::string_view text, std::size_t maximumCharacters,
                                                                  bool lineAwareHeadTail)>;
  std::string ownerID;
  std::shared_ptr<ContextHub> hub;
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

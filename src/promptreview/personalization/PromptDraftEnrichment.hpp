#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "context/ContextValues.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/PromptDraft.hpp"
#include "platform/HttpClient.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "promptreview/flow/PromptReviewHost.hpp"

namespace roridud {

// Enriches a freshly shown Agent Prompt once through the gateway ("v1/enrich", mode "agent_prompt"), with the
// writing-style profile's lines and the allowed personal context's lines as untrusted context, and puts the
// answer in the review's editor unless the user has already edited it there. The review stays editable; the
// answer is taken only while its turn, the privacy permit and the ledger still hold. It never sends the prompt
// to an agent.
//
// Context lines: the style lines (a header and up to 4 bullets) come first, then up to 8 personal lines, each
// at most 200 characters. The gateway takes at most 12 strings, so when all 13 are present the last personal
// line is left out here rather than dropped silently on the way.
//
// Threading: main executor; the enrichment task runs there and holds this object weakly. The running task is
// the coordinator's enrichment slot, which revocation of the turn's prompt work cancels.
class PromptDraftEnrichment : public std::enable_shared_from_this<PromptDraftEnrichment> {
 public:
  static constexpr std::size_t maximumPersonalLines = 8;
  static constexpr std::size_t maximumStyleLines = 4;
  static constexpr std::size_t contextLineCharacters = 200;
  static constexpr std::size_t maximumEnrichedCharacters = 6000;
  static constexpr std::string_view mode = "agent_prompt";

  // The review's side of enrichment (the prompt review controller).
  struct Review {
    // Shows "ENRICHING · …" and remembers the editor's text as the baseline.
    std::function<void()> noteEnrichmentPending;
    // Replaces the editor's text when it still holds the baseline for this turn; true when it did.
    std::function<bool(const std::string&, const TurnReference&)> applyEnrichedText;
    // Removes the pending line when the review still shows this turn.
    std::function<void(const TurnReference&)> noteEnrichmentSettled;
  };

  struct Dependencies {
    Executor& main;
    // The session turn, the privacy fence and its check, the ledger, synthetic QA and the personal-context switch.
    PromptReviewHost& host;
    PromptReviewCoordinator& coordinator;
    // The gateway settings of the loaded configuration; none while no configuration is loaded.
    std::function<std::optional<GatewayClientConfig>()> gatewayConfig;
    std::shared_ptr<HttpClient> http;
    // The style profile's context lines (StyleProfileJournal::styleProfileContextLines).
    std::function<std::vector<std::string>(std::size_t)> styleProfileContextLines;
    Review review;
    std::function<void(std::string_view)> log;
  };

  [[nodiscard]] static std::shared_ptr<PromptDraftEnrichment> make(Dependencies dependencies);

  // Right after the review of `draft` was shown; `context` is the personal context retrieved for it.
  void enrichVisiblePromptDraft(const PromptDraft& draft, const std::optional<ContextBundle>& context);

  // The personal lines of a bundle: the first 8 hits, each exported to at most 200 characters; a hit whose export
  // is empty is skipped without making room for another.
  [[nodiscard]] static std::vector<std::string> personalLines(const std::optional<ContextBundle>& bundle);
  // Each style line exported to at most 200 characters, empty ones skipped.
  [[nodiscard]] static std::vector<std::string> exportedStyleLines(const std::vector<std::string>& lines);
  // The style lines, then as many personal lines as the gateway's limit leaves room for.
  [[nodiscard]] static std::vector<std::string> composeContext(std::vector<std::string> styleLines,
                                                               const std::vector<std::string>& personalLines);

 private:
  struct Request {
    TurnReference turn;
    PrivacyEffectPermit permit;
    bool personalAllowed = false;
    GatewayClientConfig config;
    std::string prompt;
    std::vector<std::string> personalLines;
  };

  explicit PromptDraftEnrichment(Dependencies dependencies) : d_(std::move(dependencies)) {}

  [[nodiscard]] bool stillCurrent(const Request& request) const;
  static Task<void> enrichment(std::weak_ptr<PromptDraftEnrichment> weak, CancellationToken cancellation,
                               Request request);

  Dependencies d_;
};

}  // namespace roridud

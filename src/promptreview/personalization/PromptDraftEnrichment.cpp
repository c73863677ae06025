/*
 * Takes a shown draft through one gateway round trip. enrichVisiblePromptDraft settles permit,
 * settings and personal lines in a Request, claims the coordinator's enrichment slot and spawns
 * the task. The task builds client and context under a brief strong reference, awaits the answer
 * without one, then locks the object again. stillCurrent decides whether the answer may touch the
 * review at all, and the review itself decides whether the text is replaced.
 */
#include "promptreview/personalization/PromptDraftEnrichment.hpp"

#include <exception>

#include "base/Text.hpp"
#include "context/PersonalContextOutboundPolicy.hpp"

namespace roridud {

// Instances must live in a shared_ptr: without one weak_from_this is empty and the task would end
// at its first lock.
std::shared_ptr<PromptDraftEnrichment> PromptDraftEnrichment::make(Dependencies dependencies) {
  return std::shared_ptr<PromptDraftEnrichment>(new PromptDraftEnrichment(std::move(dependencies)));
}

std::vector<std::string> PromptDraftEnrichment::personalLines(const std::optional<ContextBundle>& bundle) {
  std::vector<std::string> lines;
  if (!bundle) return lines;
  // The limit counts hits looked at, not lines kept: with 10 hits of which the second and fifth
  // export to nothing, 8 are read and 6 lines result.
  for (std::size_t i = 0; i < bundle->hits.size() && i < maximumPersonalLines; ++i) {
    auto line = PersonalContextOutboundPolicy::exportText(bundle->hits[i].untrustedText, contextLineCharacters, false);
    if (line && !line->empty()) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<std::string> PromptDraftEnrichment::exportedStyleLines(const std::vector<std::string>& lines) {
  std::vector<std::string> exported;
  for (const auto& line : lines) {
    auto out = PersonalContextOutboundPolicy::exportText(line, contextLineCharacters, false);
    if (out && !out->empty()) exported.push_back(std::move(*out));
  }
  return exported;
}

std::vector<std::string> PromptDraftEnrichment::composeContext(std::vector<std::string> styleLines,
                                                               const std::vector<std::string>& personalLines) {
  std::vector<std::string> context = std::move(styleLines);
  for (const auto& line : personalLines) {
    // Only personal lines give way to the limit. With 3 style lines all 8 personal ones fit,
    // making 11; with 5, the eighth is left out.
    if (context.size() >= GatewayClient::maximumContextStrings) break;
    context.push_back(line);
  }
  return context;
}

// The ledger is asked for id and generation together, so a turn whose generation has moved on
// fails even under the same id.
bool PromptDraftEnrichment::stillCurrent(const Request& request) const {
  return d_.coordinator.pendingPromptEnrichmentTurn() == request.turn &&
         d_.host.activeSessionTurn() == request.turn && d_.host.acceptsPrivacyEffect(request.permit, request.turn) &&
         d_.host.turnLedger().isCurrent(request.turn.id, request.turn.generation);
}

void PromptDraftEnrichment::enrichVisiblePromptDraft(const PromptDraft& draft,
                                                     const std::optional<ContextBundle>& context) {
  if (d_.host.syntheticQAActive()) return;
  auto config = d_.gatewayConfig();
  if (!config) return;
  const std::optional<PrivacyEffectPermit> permit = d_.host.privacyEffectFence().currentPermit();
  if (!permit || !d_.host.acceptsPrivacyEffect(*permit, draft.turn)) return;
  // Follows the early returns, none of which would remove the pending line again.
  d_.review.noteEnrichmentPending();

  const bool personalAllowed = d_.host.allowsRemotePersonalContextEgress();
  Request request{.turn = draft.turn,
                  .permit = *permit,
                  .personalAllowed = personalAllowed,
                  .config = std::move(*config),
                  .prompt = draft.compiledText.empty() ? draft.rawText : draft.compiledText,
                  .personalLines = personalAllowed ? personalLines(context) : std::vector<std::string>{}};
  // The slot is claimed before the spawn because the task's first check expects this turn to be
  // the pending one.
  const CancellationToken token = d_.coordinator.beginEnrichment(draft.turn);
  spawn(d_.main, enrichment(weak_from_this(), token, std::move(request)));
}

Task<void> PromptDraftEnrichment::enrichment(std::weak_ptr<PromptDraftEnrichment> weak, CancellationToken cancellation,
                                             Request request) {
  std::optional<GatewayClient> client;
  std::vector<std::string> context;
  {
    auto self = weak.lock();
    if (!self || cancellation.isCancelled()) co_return;
    if (self->d_.coordinator.pendingPromptEnrichmentTurn() != request.turn ||
        !self->d_.host.acceptsPrivacyEffect(request.permit, request.turn)) {
      co_return;
    }
    std::vector<std::string> style;
    if (request.personalAllowed && self->d_.styleProfileContextLines) {
      style = exportedStyleLines(self->d_.styleProfileContextLines(maximumStyleLines));
    }
    // Checked again because the style callback ran in between, and nothing may go to the gateway
    // once the permit has lapsed.
    if (!self->d_.host.acceptsPrivacyEffect(request.permit, request.turn)) co_return;
    context = composeContext(std::move(style), request.personalLines);
    client.emplace(std::move(request.config), self->d_.http);
  }

  std::optional<std::string> enriched;
  try {
    enriched = co_await client->enrich(request.prompt, std::move(context), true, std::string(mode), cancellation);
  } catch (...) {
    // A failed request counts as no answer: the draft stays and the pending line is settled below.
    enriched.reset();
  }

  auto self = weak.lock();
  if (!self || cancellation.isCancelled()) co_return;
  if (!self->stillCurrent(request)) {
    self->d_.log("Agent Prompt enrichment 返回时 turn 或隐私状态已变化；草稿保持原样");
    co_return;
  }
  self->d_.coordinator.finishEnrichment(request.turn);
  if (enriched && !enriched->empty()) {
    // An overlong answer is cut, not refused: 6500 graphemes become 6000, with no character split.
    const std::string shown(text::graphemePrefix(*enriched, maximumEnrichedCharacters));
    if (self->d_.review.applyEnrichedText(shown, request.turn)) {
      self->d_.log("Agent Prompt enrichment 已应用（" + std::to_string(text::graphemeCount(*enriched)) + " 字）");
      co_return;
    }
  }
  // Reached when the answer failed, was empty, or was turned down by the review; the editor's text
  // is left alone.
  self->d_.review.noteEnrichmentSettled(request.turn);
}

}  // namespace roridud

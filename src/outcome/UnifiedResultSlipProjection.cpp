/*
 * Seals a turn's text into an envelope, has the reply policy plan it as exact text, and hands both
 * to the delivery coordinator, then settles the turn by what came back. Each failing step returns
 * early through an abort, so later steps can rely on a sealed envelope and a delivery handle.
 * Ledger, session and bounded conversation are closed together, except that a plan showing nothing
 * leaves the conversation open.
 */
#include "outcome/UnifiedResultSlipProjection.hpp"

#include <chrono>
#include <optional>

#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "outcome/ArtifactEnvelope.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

void UnifiedResultSlipProjection::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(line);
  }
}

void UnifiedResultSlipProjection::cancelLedgerTurn(const TurnReference& expected) {
  TurnLedger& ledger = d_.host.turnLedger();
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
}

void UnifiedResultSlipProjection::abort(const TurnReference& expected, bool endConversation) {
  cancelLedgerTurn(expected);
  d_.host.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::aborted);
  if (endConversation && d_.endBoundedConversation) d_.endBoundedConversation(expected);
}

void UnifiedResultSlipProjection::reportRecentResultUnavailable() {
  log(kUnavailableLine);
  d_.host.setState(AppState::error, std::string(kUnavailableDetail));
}

void UnifiedResultSlipProjection::projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                                           const TurnReference& expected, const std::string& detail) {
  OutcomeProjectionHost& host = d_.host;
  if (text::trimmed(text).empty()) {
    log("Result Slip 中止：slip_text_empty → 没有可保留的内容");
    // The status line is touched only while this turn is still the active one; the abort below
    // runs either way, since its ledger step checks the turn itself.
    if (host.activeSessionTurn() == expected) {
      host.setState(AppState::error, "没有听到可保留的内容，请重试");
      host.scheduleIdle(std::chrono::seconds(3));
    }
    return abort(expected, true);
  }

  std::optional<ResponseEnvelope> envelope;
  // Whatever sealing throws ends as an aborted turn, so no exception from it reaches the caller
  // and nothing unsealed is delivered.
  try {
    envelope = sealTurnArtifact(text, sourceResult, expected, ResponseTextMutationSource::fidelityArtifact,
                                std::nullopt, d_.clock.wallNow());
  } catch (...) {
    log("统一 Result Slip 密封失败");
    return abort(expected, true);
  }

  const ResponseDeliveryPlan plan = ReplyPolicyEngine::plan(ReplyPolicyRequest{
      *envelope, d_.modeStore->snapshot(), ResponseContentShape::exactText, ResponseSurfaceOverride::text, nullptr,
      std::nullopt, d_.environment ? d_.environment() : ResponseEnvironment{}});
  // Nothing may be shown: the conversation, if any, goes on.
  if (plan.text.kind() == ResponseTextProjection::Kind::none) return abort(expected, false);

  const ResponseDeliveryDispatchResult result =
      d_.coordinator.deliver(*envelope, plan, ResponseDeliveryInvocation::initial);
  if (const auto* rejection = std::get_if<ResponseDeliveryRejection>(&result)) {
    log("统一 Result Slip 被交付闸拒绝：" + std::string(describe(*rejection)));
    return abort(expected, true);
  }
  // The rejection has already returned; std::get would throw if the result held anything but a
  // handle.
  const auto& handle = std::get<ResponseDeliveryHandle>(result);
  const bool kept = handle.retentionReceipt == ResponseRetentionReceipt::retained ||
                    handle.retentionReceipt == ResponseRetentionReceipt::ephemeralStaged;
  // Retained and staged answers both count as kept. A slip with any other receipt is revoked
  // first, so that the unavailable message does not stand beside an answer still on show.
  if (plan.text.kind() == ResponseTextProjection::Kind::resultSlip && !kept) {
    d_.coordinator.revoke(handle.authority->id());
    cancelLedgerTurn(expected);
    host.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::aborted);
    reportRecentResultUnavailable();
    if (d_.endBoundedConversation) d_.endBoundedConversation(expected);
    return;
  }
  cancelLedgerTurn(expected);
  host.setState(AppState::idle, detail);
  host.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::delivered);
  if (d_.endBoundedConversation) d_.endBoundedConversation(expected);
}

}  // namespace roridud

/*
 * Turns a turn's text into one sealed envelope and steers it either to an insertion into the
 * focused target or to the result slip. A request passes admission, waits if needed for a reading
 * of the focused target, passes admission again, and is then sealed, planned and delivered in one
 * synchronous run. The host supplies the turn, pending dictation and permit, which can change
 * while a reading is out. The pending insertion slot in the write delivery is the hand-over point:
 * it is filled before the coordinator delivers and inspected afterwards to see whether the write
 * was taken.
 */
#include "outcome/SealedWriteArtifactProjection.hpp"

#include <chrono>
#include <utility>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "outcome/ArtifactEnvelope.hpp"
#include "outcome/AuthorizedWriteDelivery.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

namespace {

constexpr std::string_view kIdentityLost = "write_projection_identity_lost";

// Epoch 7 gives "privacy-7-open". The mutation authority is made with this string, so its form
// must agree with whatever compares it.
std::string openPrivacyEpoch(std::uint64_t epoch) { return "privacy-" + std::to_string(epoch) + "-open"; }

// The proof of a generated text must bind exactly this text and no spoken summary.
bool proofBindsText(const std::optional<AgentLoopTerminalReceiptProof>& proof, const std::string& text) {
  // The digest covers the exact bytes, so a single added newline in the text makes the proof fail.
  // A missing proof or a missing digest also fails, before anything is dereferenced.
  return proof && proof->isSelfConsistent() && proof->canonicalTextSHA256 &&
         *proof->canonicalTextSHA256 == crypto::sha256Hex(text) && !proof->spokenSummarySHA256;
}

// The turn's final result as the sealed write carries it: the sealed text as its final text, complete, not
// retryable, without a review.
TurnFinalResult sealedWriteResult(const TurnFinalResult& source, const ResponseEnvelope& envelope) {
  // Starts from a full copy, so fields not overwritten below, such as the raw text, the turn ID
  // and the generation, stay those of the source.
  TurnFinalResult result = source;
  // The prefix keeps the two results apart: source "r1" becomes "sealed-write-r1".
  result.resultID = "sealed-write-" + source.resultID;
  // Taken from the envelope and not from the request, so the result carries the same text that was
  // sealed.
  result.finalText = envelope.canonicalText();
  result.authoritative = true;
  result.complete = true;
  result.retryable = false;
  result.transcriptReview.reset();
  return result;
}

}  // namespace

void SealedWriteArtifactProjection::log(std::string_view line) const {
  // Calling an empty std::function throws, hence the test before the call.
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(line);
  }
}

void SealedWriteArtifactProjection::cancelLedgerTurn(const TurnReference& expected) {
  TurnLedger& ledger = d_.host.turnLedger();
  // The cancel call names no turn and acts on whatever the ledger holds now. Without this check a
  // late failure of an old turn would cancel the newer one.
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
}

std::optional<std::string_view> SealedWriteArtifactProjection::admissionRefusal(const std::string& text,
                                                                                const TurnFinalResult& sourceResult,
                                                                                const TurnReference& expected) const {
  const OutcomeProjectionHost& host = d_.host;
  // The parameter does not hide the namespace of the same name, because lookup before `::` ignores
  // variables. Text that trims to nothing is refused before any host state is read.
  if (text::trimmed(text).empty()) return "write_text_empty";
  // Both parts must agree: a result of the same turn ID but an earlier generation is refused.
  if (sourceResult.turnID != expected.id || sourceResult.generation != expected.generation) {
    return "write_source_turn_mismatch";
  }
  const auto pending = host.pendingDictation();
  if (!pending) return "write_pending_missing";
  if (pending->turn != expected) return "write_pending_turn_mismatch";
  const auto session = host.activeSessionTurn();
  if (!session) return "write_session_turn_settled";
  if (*session != expected) return "write_session_turn_replaced";
  const auto permit = host.activeVoiceTurnPrivacyPermit();
  if (!permit) return "write_privacy_permit_missing";
  if (!host.acceptsPrivacyEffect(*permit, expected)) return "write_privacy_permit_rejected";
  if (!d_.fence->acceptedEpoch(*permit)) return "write_privacy_epoch_unavailable";
  // Read once more: none of them may have moved while the others were read.
  const auto again = host.pendingDictation();
  const auto permitAgain = host.activeVoiceTurnPrivacyPermit();
  // The permit is compared with the one read first, so a replacement permit is refused even if it
  // would be acceptable by itself.
  if (!again || again->turn != expected || permitAgain != permit || !d_.fence->acceptedEpoch(*permit)) {
    return kIdentityLost;
  }
  return std::nullopt;
}

void SealedWriteArtifactProjection::sealFailed(const TurnReference& expected) {
  // The slot is cleared first, so no insertion stays pending for a write that could not be sealed.
  d_.writes.pendingSealedWriteInsertion.reset();
  log("写入 artifact 密封或授权失败");
  // In the synthetic QA mode the failure goes to the campaign, and the ledger and session turn are
  // left untouched here.
  if (d_.syntheticQAProjections != nullptr) return d_.syntheticQAProjections->failSyntheticQA("write_envelope_seal_failed");
  cancelLedgerTurn(expected);
  d_.host.settleSessionTurn(expected, Outcome::aborted);
}

std::optional<ValidatedTextMutationAuthority> SealedWriteArtifactProjection::mutationAuthorityFor(
    const SealedWriteProjectionIntent& intent, const ResponseEnvelope& envelope, const TurnReference& expected,
    const SealedWritePendingDictation& pending, PrivacyEffectPermit permit,
    const std::optional<VoiceTurnWriteAuthorityToken>& issued, VoiceTurnWriteMutationSource mutationSource,
    const std::optional<TargetFingerprint>& fresh) {
  // The slip needs no right to change a target, so this path returns before looking at the
  // reading, which is absent for it.
  if (std::holds_alternative<SealedWriteProjectionIntent::ResultSlip>(intent.value)) return std::nullopt;
  // One fresh reading of the focused target serves the drift test and the generated-text trust.
  const bool drifted = !pending.target || !pending.target->matches(fresh);
  // Dictated words keep this value and need only the undrifted target and an issued token.
  // Generated text must also pass the host's permission and the stricter context match below.
  bool trusted = true;
  if (mutationSource == VoiceTurnWriteMutationSource::generatedArtifact) {
    trusted = pending.target && d_.host.permitsGeneratedText(*pending.target) && fresh &&
              pending.target->matchesGeneratedMutationContext(*fresh);
  }
  if (drifted || !trusted || !issued) return std::nullopt;
  // A caller's token must equal both the host's active one and the one just issued, and name this
  // turn, generation and privacy epoch. A host-anchored write brings no token, so it skips this
  // block and relies on the issued one.
  if (const auto* token = std::get_if<VoiceTurnWriteAuthorityToken>(&intent.value)) {
    if (d_.host.activeVoiceTurnWriteAuthority() != *token || *issued != *token ||
        token->turnID != expected.idString() || token->generation != expected.generation ||
        token->privacyEpoch != permit.epoch) {
      return std::nullopt;
    }
  }
  // The digest comes from the freshly issued token, which binds the authority to that target as
  // well as to the envelope and the open epoch.
  return ValidatedTextMutationAuthority::make(envelope, issued->targetDigest, openPrivacyEpoch(permit.epoch),
                                              d_.clock.wallNow());
}

bool SealedWriteArtifactProjection::admit(const Request& request) {
  OutcomeProjectionHost& host = d_.host;
  const auto reason = admissionRefusal(request.text, request.sourceResult, request.expected);
  if (!reason) return true;
  // The log keeps the exact refusal reason, while the campaign below receives one common code for
  // all of them.
  log("写入投射中止：" + std::string(*reason) + " → 未写入目标，也未保留结果");
  if (d_.syntheticQAProjections != nullptr) {
    d_.syntheticQAProjections->failSyntheticQA("write_projection_identity_lost");
    return false;
  }
  // The status changes only while the session still belongs to this turn, so a write that comes
  // back late does not overwrite the status of a newer turn.
  if (host.activeSessionTurn() == request.expected) {
    host.setState(AppState::error, "本轮结果无法安全写入，未写入目标");
  }
  host.settleSessionTurn(request.expected, Outcome::aborted);
  return false;
}

void SealedWriteArtifactProjection::projectSealedWriteArtifact(
    const std::string& text, const TurnFinalResult& sourceResult, const TurnReference& expected,
    const SealedWriteProjectionIntent& intent, VoiceTurnWriteMutationSource mutationSource,
    const std::optional<AgentLoopTerminalReceiptProof>& terminalReceiptProof, const std::string& resultSlipDetail) {
  Request request{text, sourceResult, expected, intent, mutationSource, terminalReceiptProof, resultSlipDetail};
  if (!admit(request)) return;
  // Checked before any target is read: unproven generated text never reaches sealing, and the raw
  // spoken text is shown in its place.
  if (mutationSource == VoiceTurnWriteMutationSource::generatedArtifact && !proofBindsText(terminalReceiptProof, text)) {
    d_.resultSlip.projectUnifiedResultSlip(sourceResult.rawText, sourceResult, expected,
                                           "生成结果终态回执未通过复验；已丢弃生成正文并保留原始请求");
    return;
  }
  // Nothing about the focused application matters here, so the write is finished within this call.
  if (std::holds_alternative<SealedWriteProjectionIntent::ResultSlip>(intent.value)) {
    return project(request, std::nullopt);
  }
  // The reading asks the focused application over the accessibility bus, which a stopped or starved editor
  // answers late or never: it runs off the main thread, and the write goes on when it is back.
  const std::uint64_t reading = nextReading_++;
  // Stored before the reading is requested, so the callback can find it however soon it runs. The
  // request is moved from here and must not be used afterwards; the callback captures just the
  // number.
  awaitingTarget_.emplace(reading, std::move(request));
  d_.host.captureTarget(weakFactory_.weakPtr().bind([reading](SealedWriteArtifactProjection& self, TargetReading fresh) {
    const auto found = self.awaitingTarget_.find(reading);
    if (found == self.awaitingTarget_.end()) return;  // kept at the quit
    // Taken out of the map before projecting, so the quit path cannot project the same write a
    // second time.
    const Request waited = std::move(found->second);
    self.awaitingTarget_.erase(found);
    // A true result must be followed directly by the projection, which dereferences the pending
    // dictation and the permit without testing them.
    if (!self.admit(waited)) return;
    self.project(waited, fresh);
  }));
}

bool SealedWriteArtifactProjection::keepWritesAwaitingTheirTarget() {
  // Emptying the map first makes a reading that returns later find no entry and stop. The map is
  // ordered by reading number, so the oldest write is handled first.
  auto waiting = std::exchange(awaitingTarget_, {});
  for (const auto& entry : waiting) {
    const Request& request = entry.second;
    if (!admit(request)) continue;
    log("退出时写入目标仍未响应 → 未写入目标，结果保留到“最近结果”");
    // No reading: the target cannot be proven, so the write goes to the result slip and the recent results.
    project(request, TargetReading{});
  }
  // Tells whether writes were waiting, not whether they were kept: with two waiting and both
  // refused by admission the answer is still true.
  return !waiting.empty();
}

void SealedWriteArtifactProjection::project(const Request& request, const std::optional<TargetReading>& fresh) {
  OutcomeProjectionHost& host = d_.host;
  const TurnReference& expected = request.expected;
  const TurnFinalResult& sourceResult = request.sourceResult;
  const SealedWriteProjectionIntent& intent = request.intent;
  const VoiceTurnWriteMutationSource mutationSource = request.mutationSource;
  const bool generated = mutationSource == VoiceTurnWriteMutationSource::generatedArtifact;
  const bool unanswered = fresh && fresh->unanswered;
  if (unanswered) log("写入目标没有响应（辅助功能读取超时）→ 未写入目标，结果保留到“最近结果”");
  const std::string resultSlipDetail =
      unanswered ? std::string(kTargetDidNotAnswerDetail) : request.resultSlipDetail;

  // Admission has proven both.
  const SealedWritePendingDictation pending = *host.pendingDictation();
  const PrivacyEffectPermit permit = *host.activeVoiceTurnPrivacyPermit();
  std::optional<ResponseEnvelope> envelope;
  std::optional<ValidatedTextMutationAuthority> authority;
  std::optional<VoiceTurnWriteAuthorityToken> issued;
  ResponseModeSnapshot mode;
  // Sealing, the mode snapshot, the token and the authority share one failure path, because
  // nothing has been delivered yet and an exception from any of them can simply end the turn.
  try {
    envelope = sealTurnArtifact(request.text, sourceResult, expected,
                                generated ? ResponseTextMutationSource::generatedArtifact
                                          : ResponseTextMutationSource::fidelityArtifact,
                                request.terminalReceiptProof, d_.clock.wallNow());
    // One snapshot serves both the plan and the generation stored with the pending insertion, so
    // the two cannot describe different modes.
    mode = d_.modeStore->snapshot();
    issued = host.makeVoiceTurnWriteAuthority(expected, pending.target, permit);
    authority = mutationAuthorityFor(intent, *envelope, expected, pending, permit, issued, mutationSource,
                                     fresh ? fresh->fingerprint : std::nullopt);
  } catch (...) {
    return sealFailed(expected);
  }
  if (d_.syntheticQA != nullptr) d_.syntheticQA->noteSealedEnvelope(*envelope);

  // Without an authority the plan is made with the text surface override; with one, the surface is
  // left to the policy engine.
  const ResponseDeliveryPlan plan = ReplyPolicyEngine::plan(ReplyPolicyRequest{
      *envelope, mode, ResponseContentShape::exactText,
      authority ? ResponseSurfaceOverride::automatic : ResponseSurfaceOverride::text, nullptr, authority,
      d_.environment ? d_.environment() : ResponseEnvironment{}});
  if (d_.syntheticQA != nullptr) d_.syntheticQA->noteReplyPolicy(*envelope, plan);
  using Kind = ResponseTextProjection::Kind;
  SyntheticQAProjections* qa = d_.syntheticQAProjections;
  if (qa != nullptr) {
    // A campaign accepts nothing but the result slip, and its projection must be staged before
    // delivery begins.
    if (plan.text.kind() != Kind::resultSlip) return qa->failSyntheticQA("write_projection_invalid_surface");
    if (!qa->stageSyntheticQAProjection(*envelope, SyntheticQAProjections::Surface::resultSlip)) return;
  }
  // A reference to the delivery's own slot, not a copy, so the test after delivery sees what the
  // insertion port did to it.
  auto& slot = d_.writes.pendingSealedWriteInsertion;
  // An insertion is recorded only if the plan carries the very authority made above. In other
  // cases the slot is cleared, so a leftover from an earlier write cannot be inserted by this
  // delivery.
  if (plan.text.kind() == Kind::insert && authority && plan.text.authority() == authority && issued) {
    slot = PendingSealedWriteInsertion{*envelope, sealedWriteResult(sourceResult, *envelope),
                                       pending,   expected,
                                       permit,    permit.epoch,
                                       *issued,   *authority,
                                       mutationSource, mode.generation};
  } else {
    slot.reset();
  }

  const ResponseDeliveryDispatchResult result =
      d_.coordinator.deliver(*envelope, plan, ResponseDeliveryInvocation::initial);
  if (const auto* rejection = std::get_if<ResponseDeliveryRejection>(&result)) {
    // A refused delivery must not leave its insertion behind for a later one to pick up.
    slot.reset();
    log("密封写入响应被交付闸拒绝：" + std::string(describe(*rejection)));
    if (qa != nullptr) return qa->failSyntheticQA("write_projection_rejected");
    cancelLedgerTurn(expected);
    host.settleSessionTurn(expected, Outcome::aborted);
    return;
  }
  const auto& handle = std::get<ResponseDeliveryHandle>(result);
  switch (plan.text.kind()) {
    case Kind::insert:
      if (!slot) {
        // The insertion port took the write; the delivery settles the turn. A port that refused has settled it
        // already, and its own status line stays.
        if (host.activeSessionTurn() == expected) host.setState(AppState::processing, "正在复验原输入目标并写入…");
        return;
      }
      // The slot is still full, so no port took the write. It is withdrawn before the turn is
      // aborted, which keeps it from being inserted after the user has been told to retry.
      slot.reset();
      log("写入投射中止：insertion_port_did_not_consume → 未写入目标");
      host.setState(AppState::error, "未能写入原输入目标，内容未写出，请重试");
      cancelLedgerTurn(expected);
      host.settleSessionTurn(expected, Outcome::aborted);
      host.scheduleIdle(std::chrono::seconds(3));
      return;
    case Kind::resultSlip:
      // A synthetic QA run keeps nothing of the owner's: its artifact is shown, not retained.
      if (qa != nullptr || handle.retentionReceipt == ResponseRetentionReceipt::retained ||
          handle.retentionReceipt == ResponseRetentionReceipt::ephemeralStaged) {
        // Delivered here means shown and kept, either among the recent results or in the ephemeral
        // slot; the ledger's turn is cancelled because the write itself does not go on.
        cancelLedgerTurn(expected);
        host.setState(AppState::idle, resultSlipDetail);
        host.settleSessionTurn(expected, Outcome::delivered);
        // The campaign's receipt completes once the slip shows the artifact on request.
        if (qa != nullptr) qa->reopenSyntheticQAResult(*envelope);
        return;
      }
      // An answer that could not be kept does not count as delivered: its authority is revoked
      // first, then the turn is settled as aborted.
      d_.coordinator.revoke(handle.authority->id());
      slot.reset();
      log("写入投射中止：result_slip_settlement_refused → 结果未能保留到“最近结果”");
      cancelLedgerTurn(expected);
      host.settleSessionTurn(expected, Outcome::aborted);
      log("最近结果不可用；自动结果未结算 delivered");
      host.setState(AppState::error, "最近结果暂不可用；本轮未显示内容");
      return;
    case Kind::none:
    case Kind::explicitClipboard:
      // Neither surface is a destination for a write in this class, so the turn ends as an error
      // even though the coordinator accepted the plan.
      slot.reset();
      log("写入投射中止：write_surface_not_deliverable → 未写入目标，也未保留结果");
      host.setState(AppState::error, "本轮结果没有可用的呈现面，未写入目标");
      cancelLedgerTurn(expected);
      host.settleSessionTurn(expected, Outcome::aborted);
      host.scheduleIdle(std::chrono::seconds(3));
      return;
  }
}

}  // namespace roridud

/*
 * Carries out what a sealed response may do outside its envelope: an explicit copy, a paste from
 * the result slip, an earcon request and retention as the recent result. Each of these first
 * checks the projection's authority. Copy and paste then go to the delivery lane with an
 * authorization closure, and their callbacks check the projection again before touching the status
 * line. Paste has one more hop, because it waits for a fresh reading of the focused target. The
 * wiring function at the end binds the ports to these methods and to the authorized write delivery
 * through weak pointers.
 */
#include "outcome/ResponseProjectionPorts.hpp"

#include <limits>
#include <utility>

#include "foundation/Log.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "outcome/AuthorizedWriteDelivery.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {
namespace {

constexpr const char* kNoOwnerScopedReceipt = "最近结果没有可验证的 owner-scoped 持久化回执";

bool projectionAuthorizes(const std::shared_ptr<ResponseProjectionAuthority>& authority, const ResponseEnvelope& envelope) {
  return authority && authority->authorizes(envelope);
}

// The lane's generation fence takes 32 bits, so callers test this before the narrowing cast.
// 4294967295 still fits; 4294967296 would be cast to 0 and could pass for another generation.
bool fitsGeneration(const ResponseEnvelope& envelope) {
  return envelope.generation() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

ResponseProjectionPorts::ResponseProjectionPorts(Dependencies dependencies) : d_(std::move(dependencies)) {}

void ResponseProjectionPorts::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(line);
  }
}

// Captures values and shared owners, not `this`, so the lane can ask it on its own queue even
// after this object is gone. Epoch and mode generation are compared with what was current when the
// delivery was built: captured at mode generation 7, it answers false once the store reads 8. A
// null lease also answers false.
std::function<bool()> ResponseProjectionPorts::deliveryAuthorization(std::uint64_t privacyEpoch,
                                                                     std::uint64_t modeGeneration,
                                                                     std::shared_ptr<ResponseProjectionLease> lease,
                                                                     const ResponseEnvelope& envelope) const {
  return [fence = d_.fence, privacyEpoch, store = d_.modeStore, modeGeneration, lease = std::move(lease), envelope] {
    return fence->acceptedEpoch(PrivacyEffectPermit{privacyEpoch}).has_value() &&
           store->snapshot().generation == modeGeneration && lease && lease->authorizes(envelope);
  };
}

void ResponseProjectionPorts::projectExplicitClipboard(const SealedClipboardProjection& projection) {
  const ResponseEnvelope& envelope = projection.envelope;
  // A secret envelope never reaches the pasteboard through this path. The refusal is silent: the
  // status line stays as it was.
  if (envelope.sensitivity() == ResponseSensitivity::secret || !projection.isAuthorized() ||
      !ArtifactResponseSensitivityPolicy::permitsRecentResult(envelope)) {
    return;
  }
  const auto permit = d_.fence->currentPermit();
  if (!permit || !fitsGeneration(envelope)) return;
  const TextDeliveryGenerationFence generation{envelope.turnID(), static_cast<std::uint32_t>(envelope.generation())};
  // The mode generation comes from the projection's authority, whereas the paste path reads the
  // store. If the store already differs from the authority's value, the lane's authorization
  // fails.
  auto authorize = deliveryAuthorization(permit->epoch, projection.authority->modeGeneration(),
                                         projection.authority->lease(), envelope);
  d_.lane().copyExplicitly(envelope.canonicalText(), d_.pasteboard, generation, std::move(authorize),
                           [weak = weakPtr(), projection](ExplicitClipboardCopyOutcome outcome) {
                             auto* self = weak.get();
                             // The copy's answer may arrive after the projection lost its
                             // authority. It is then dropped, so that an old copy cannot overwrite
                             // the status line.
                             if (self == nullptr || !projection.isAuthorized()) return;
                             switch (outcome) {
                               case ExplicitClipboardCopyOutcome::copied:
                                 self->d_.setState(AppState::idle, "已复制最近结果");
                                 break;
                               case ExplicitClipboardCopyOutcome::secureInputActive:
                                 self->d_.activateSecureInputPrivacyBoundary();
                                 break;
                               case ExplicitClipboardCopyOutcome::clipboardChanged:
                                 self->d_.setState(AppState::error, "剪贴板已被其他操作更新；未覆盖");
                                 break;
                               case ExplicitClipboardCopyOutcome::failed:
                                 self->d_.setState(AppState::error, "复制未完成；结果仍保留在 Roridud");
                                 break;
                             }
                           });
}

void ResponseProjectionPorts::projectResultSlipPaste(const ResultSlipPasteProjection& projection) {
  const auto refuse = [&] { d_.setState(AppState::error, "请先选中安全输入位置，再点 Paste"); };
  if (!projection.isAuthorized()) return refuse();
  // Only the presence of a permit is tested here. Its epoch is not carried along; the paste takes
  // a new permit once the target has been read.
  if (!d_.fence->currentPermit()) return refuse();
  // The focused application is asked off the main thread; the paste goes on when it answered.
  d_.captureTarget(weakPtr().bind([projection](ResponseProjectionPorts& self, TargetReading reading) {
    self.pasteIntoReadTarget(projection, std::move(reading));
  }));
}

void ResponseProjectionPorts::pasteIntoReadTarget(const ResultSlipPasteProjection& projection, TargetReading reading) {
  const ResponseEnvelope& envelope = projection.envelope;
  const auto refuse = [&] { d_.setState(AppState::error, "请先选中安全输入位置，再点 Paste"); };
  // The projection may have been revoked while the focused application was being asked, so the
  // checks made before the reading are repeated.
  if (!projection.isAuthorized()) return refuse();
  // No answer from the application is told apart from an answer without a usable target. The first
  // gets its own detail text; the second falls through to the request to select a position.
  if (reading.unanswered) {
    d_.setState(AppState::error, std::string(kTargetDidNotAnswerDetail));
    return;
  }
  const auto permit = d_.fence->currentPermit();
  if (!permit) return refuse();
  auto target = std::move(reading.fingerprint);
  if (!target) return refuse();
  if (!fitsGeneration(envelope)) return refuse();
  // Read at paste time, so the paste is bound to the mode in force now. A mode change between this
  // line and the lane's authorization check still stops the write.
  const std::uint64_t modeGeneration = d_.modeStore->snapshot().generation;
  // Generated text gets the stricter policy; every other mutation source is treated as a fidelity
  // artifact.
  const auto policy = envelope.textMutationSource() == ResponseTextMutationSource::generatedArtifact
                          ? TextDeliveryMutationPolicy::generatedCertifiedDirectOnly
                          : TextDeliveryMutationPolicy::fidelityArtifact;
  d_.lane().submit(envelope.canonicalText(), StableRuntimeID<VoiceTurnIDScope>("response_" + envelope.responseID()),
                   std::move(target),
                   TextDeliveryGenerationFence{envelope.turnID(), static_cast<std::uint32_t>(envelope.generation())},
                   policy, kPasteDeadlineSeconds,
                   deliveryAuthorization(permit->epoch, modeGeneration, projection.projectionLease, envelope),
                   [weak = weakPtr(), projection](TextDeliveryLaneOutcome outcome) {
                     auto* self = weak.get();
                     // Reported before the authority check, so the observer receives the outcome
                     // even when the projection was revoked meanwhile and the status line stays
                     // untouched.
                     if (self != nullptr && self->d_.textOutcome) self->d_.textOutcome(outcome);
                     if (self == nullptr || !projection.isAuthorized()) return;
                     switch (outcome.authoritativeInjection().pasteResult) {
                       case TextInjectorResult::sent:
                         // The slip is revoked only after a confirmed write. The other outcomes
                         // leave it alone here.
                         self->d_.resultSlip.revoke(projection.authority->projectionAuthorityID());
                         self->d_.setState(AppState::idle, "结果已写入刚刚确认的目标");
                         break;
                       case TextInjectorResult::secureInputActive:
                       case TextInjectorResult::secureInputAfterMutation:
                         self->d_.activateSecureInputPrivacyBoundary();
                         break;
                       // Kept apart from the default case because the text may already be in the
                       // target, where a repeated write could insert it twice.
                       case TextInjectorResult::deliveryUnverified:
                         self->d_.setState(AppState::error, "写入可能发生但无法认证；不会自动重试");
                         break;
                       default:
                         self->d_.setState(AppState::error, "目标未通过复验；结果可从“最近结果”打开");
                         break;
                     }
                   });
}

void ResponseProjectionPorts::projectEarcon(const SealedEarconProjection& projection) {
  if (!projectionAuthorizes(projection.authority, projection.envelope)) return;
  if (d_.modeStore->snapshot().mode == ResponseMode::fullySilent) return;
  if (!d_.productEvents.loaded()) return;
  SignedAppObserverV2Attributes attributes;
  attributes.success = true;
  d_.productEvents.record(SignedAppObserverV2EventName::earconRequest, std::nullopt, attributes, true);
}

void ResponseProjectionPorts::markRecentResultAvailable(const ResponseEnvelope& envelope) const {
  if (d_.updateRecentResultMenu) d_.updateRecentResultMenu();
  if (d_.trace == nullptr || !d_.uptimeNanoseconds) return;
  // The trace key joins turn, generation and response: turn `t1`, generation 3 and response `r9`
  // give `t1:3:r9`.
  d_.trace->mark(RuntimeTraceStage::recentResultAvailable,
                 envelope.turnID() + ":" + std::to_string(envelope.generation()) + ":" + envelope.responseID(),
                 d_.uptimeNanoseconds());
}

ResponseRetentionReceipt ResponseProjectionPorts::retainResponseProjection(const SealedRetentionProjection& projection) {
  using Receipt = ResponseRetentionReceipt;
  const ResponseEnvelope& envelope = projection.envelope;
  if (!projectionAuthorizes(projection.authority, envelope)) return Receipt::unavailable;
  // Secrets are settled before the retention plan is looked at and return in every case, so they
  // never reach the last-response buffer. They can only be staged in the ephemeral slot, tied to
  // the current privacy epoch.
  if (envelope.sensitivity() == ResponseSensitivity::secret) {
    if (projection.invocation == ResponseDeliveryInvocation::explicitReprojection) return Receipt::notRequested;
    if (!projection.requiresExplicitRetrieval || d_.ephemeralSlot == nullptr) return Receipt::unavailable;
    if (!d_.ephemeralSlot->stage(projection, d_.fence->responsePrivacyEpoch())) return Receipt::unavailable;
    markRecentResultAvailable(envelope);
    return Receipt::ephemeralStaged;
  }
  if (projection.plan == ResponseRetentionPlan::ephemeral) return Receipt::notRequested;
  if (!ArtifactResponseSensitivityPolicy::permitsRecentResult(envelope) || d_.lastResponseBuffer == nullptr) {
    log(kNoOwnerScopedReceipt);
    return Receipt::unavailable;
  }
  bool stored = false;
  try {
    stored = d_.lastResponseBuffer->store(envelope);
  } catch (...) {
    // An exception from the store becomes the same receipt as a refusal, and the ephemeral slot is
    // left as it was.
    log("最近结果无法写入 owner-scoped 加密缓冲；未发布可复制 authority");
    return Receipt::unavailable;
  }
  if (!stored) {
    log(kNoOwnerScopedReceipt);
    return Receipt::unavailable;
  }
  // A kept answer that is not secret replaces any secret one staged before it.
  if (d_.ephemeralSlot != nullptr) d_.ephemeralSlot->clear();
  // Runs after the store succeeded and the slot was cleared, so the menu is refreshed against the
  // final state.
  markRecentResultAvailable(envelope);
  return Receipt::retained;
}

void ResponseProjectionPorts::revokeEphemeralRetention(const Uuid& authorityID) {
  if (d_.ephemeralSlot != nullptr) d_.ephemeralSlot->revoke(authorityID);
  if (d_.updateRecentResultMenu) d_.updateRecentResultMenu();
}

// The ports hold weak pointers only, so a call after its receiver is destroyed does nothing.
void wireResponseDeliveryPorts(AppResponseDeliveryPorts& ports, WeakPtr<ResponseProjectionPorts> projections,
                               WeakPtr<AuthorizedWriteDelivery> writes) {
  ports.onInsertion = [writes](const AuthorizedTextInsertionProjection& projection) {
    if (auto* self = writes.get()) self->projectAuthorizedInsertion(projection);
  };
  ports.onExplicitClipboard = [projections](const SealedClipboardProjection& projection) {
    if (auto* self = projections.get()) self->projectExplicitClipboard(projection);
  };
  ports.onResultSlipPaste = [projections](const ResultSlipPasteProjection& projection) {
    if (auto* self = projections.get()) self->projectResultSlipPaste(projection);
  };
  ports.onEarcon = [projections](const SealedEarconProjection& projection) {
    if (auto* self = projections.get()) self->projectEarcon(projection);
  };
  ports.onRetention = [projections](const SealedRetentionProjection& projection) {
    auto* self = projections.get();
    // Retention must return a receipt, so a destroyed receiver is answered as unavailable, like a
    // failed store.
    return self != nullptr ? self->retainResponseProjection(projection) : ResponseRetentionReceipt::unavailable;
  };
  ports.onEphemeralRetentionRevocation = [projections](const Uuid& authorityID) {
    if (auto* self = projections.get()) self->revokeEphemeralRetention(authorityID);
  };
}

}  // namespace roridud

/*
 * Matches what a voice task would do against what the user's turn authorised, keeping no state.
 * One function tests a proposed effect against an authority; the other derives the operation from
 * the authority alone, so its caller supplies no effect of its own.
 */
#include "promptreview/VoiceTaskProviderAuthority.hpp"

namespace roridud::VoiceTaskAuthorityPolicy {

bool permits(const VoiceTaskProviderEffect& effect, const std::optional<VoiceTaskProviderAuthority>& authority) {
  if (!authority) {
    return false;
  }
  if (const auto* pending = std::get_if<VoiceTaskProviderEffect::PendingInteraction>(&effect.value)) {
    const auto* bound = std::get_if<VoiceTaskProviderAuthority::RequestBoundInteraction>(&authority->value);
    return bound != nullptr && bound->target == pending->target;
  }
  // New work needs a visible Send whose destination implied exactly this effect.
  const auto* send = std::get_if<VoiceTaskProviderAuthority::VisibleReviewSend>(&authority->value);
  // Equality covers the alternative held, so a Send that implied newTask does not permit
  // newSession.
  return send != nullptr && send->effect == effect;
}

std::optional<VoiceTaskProviderOperation> operation(const VoiceTaskProviderAuthority& authority) {
  if (const auto* bound = std::get_if<VoiceTaskProviderAuthority::RequestBoundInteraction>(&authority.value)) {
    if (bound->target.kind == ProviderInteractionKind::approval) {
      return VoiceTaskProviderOperation{VoiceTaskProviderOperation::ApprovePending{bound->target}};
    }
    return VoiceTaskProviderOperation{VoiceTaskProviderOperation::AnswerPending{bound->target}};
  }
  // Of the two alternatives only a visible Send is left here, so std::get cannot throw.
  const auto& effect = std::get<VoiceTaskProviderAuthority::VisibleReviewSend>(authority.value).effect;
  if (std::holds_alternative<VoiceTaskProviderEffect::NewTask>(effect.value)) {
    return VoiceTaskProviderOperation{VoiceTaskProviderOperation::DispatchNewTask{}};
  }
  if (std::holds_alternative<VoiceTaskProviderEffect::NewSession>(effect.value)) {
    return VoiceTaskProviderOperation{VoiceTaskProviderOperation::CreateNewSession{}};
  }
  return std::nullopt;
}

}  // namespace roridud::VoiceTaskAuthorityPolicy

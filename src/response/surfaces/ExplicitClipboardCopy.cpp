/*
 * Hands text to a delivery lane for the pasteboard once each precondition holds; a refusal answers
 * the completion before the lane is asked for.
 */
#include "response/surfaces/ExplicitClipboardCopy.hpp"

namespace roridud {

void ExplicitClipboardCopy::copy(std::string text, std::optional<TextDeliveryGenerationFence> generation,
                                 std::function<bool()> additionalAuthorization, Completion completion) const {
  using Outcome = ExplicitClipboardCopyOutcome;
  if (text.empty()) return completion(Outcome::failed);
  // Secure keyboard input is reported as itself, even when the fence is blocked as well.
  if (d_.secureInputActive && d_.secureInputActive()) return completion(Outcome::secureInputActive);
  const std::optional<PrivacyEffectPermit> permit = d_.fence->currentPermit();
  if (!permit) return completion(Outcome::failed);
  // A missing privacy check refuses the copy, whereas a missing secure-input probe above counts as
  // inactive.
  if (!d_.acceptsPrivacyEffect || !d_.acceptsPrivacyEffect(*permit)) return completion(Outcome::failed);
  if (!additionalAuthorization) additionalAuthorization = [] { return true; };
  // The lane can ask again later: the permit read above stops authorizing once the fence no longer
  // accepts it, whatever the caller's own check says.
  auto authorize = [fence = d_.fence, permit = *permit, additional = std::move(additionalAuthorization)] {
    return fence->acceptedEpoch(permit).has_value() && additional();
  };
  d_.lane().copyExplicitly(std::move(text), d_.pasteboard, std::move(generation), std::move(authorize),
                           std::move(completion));
}

}  // namespace roridud

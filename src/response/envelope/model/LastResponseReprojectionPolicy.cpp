#include "response/envelope/model/LastResponseReprojectionPolicy.hpp"

#include <string>

#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

// The speech gate's own test (its composed, normalized, compatibility and look-alike forms), so that nothing
// spoken again passes a weaker check than it would have the first time.
bool speakableAgain(std::string_view text) { return !SafeSpeechPolicy::unsafeContent(text::nfc(text)).has_value(); }

}  // namespace

std::optional<ResponseDeliveryPlan> LastResponseReprojectionPolicy::speechPlan(const ResponseEnvelope& envelope,
                                                                               const ResponseModeSnapshot& mode) {
  if (mode.mode != ResponseMode::automatic || mode.generation == 0) return std::nullopt;
  if (envelope.sensitivity() == ResponseSensitivity::secret) return std::nullopt;
  ResponseSpeechProjection speech = ResponseSpeechProjection::none;
  const std::string_view summary =
      envelope.spokenSummary() ? text::trimmed(*envelope.spokenSummary()) : std::string_view();
  if (!summary.empty()) {
    if (!speakableAgain(summary)) return std::nullopt;
    speech = ResponseSpeechProjection::summary;
  } else {
    if (!speakableAgain(envelope.canonicalText())) return std::nullopt;
    speech = ResponseSpeechProjection::full;
  }
  ResponseDeliveryPlan plan;
  plan.speech = speech;
  plan.text = ResponseTextProjection::none();
  plan.earcon = ResponseEarconProjection::none;
  plan.retention = ResponseRetentionPlan::ephemeral;
  plan.modeGeneration = mode.generation;
  return plan;
}

}  // namespace roridud

#pragma once

#include <optional>

#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

// Whether, and how, a stored answer may be spoken again on the user's request. Stateless and pure.
struct LastResponseReprojectionPolicy {
  // Nothing unless the mode is `auto` with a nonzero generation and the envelope is not secret. A non-empty
  // trimmed spoken summary is spoken when it is safe, and nothing when it is not (never the full text instead);
  // without one, the canonical text is spoken in full when it is safe. The plan shows, sounds and keeps nothing
  // else: text none, earcon none, retention ephemeral, under the snapshot's generation.
  [[nodiscard]] static std::optional<ResponseDeliveryPlan> speechPlan(const ResponseEnvelope& envelope,
                                                                      const ResponseModeSnapshot& mode);
};

}  // namespace roridud

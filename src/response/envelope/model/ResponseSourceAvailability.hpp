#pragma once

#include <string>
#include <vector>

#include "agentloop/model/AgentLoopIdentity.hpp"
#include "base/JsonFwd.hpp"
#include "response/envelope/model/ResponseEnvelopeEnumerations.hpp"

namespace roridud {

// The state of one context source when an answer was made, as the envelope records it.
// Threading: a plain value.
struct ResponseSourceAvailability {
  std::string sourceID;
  bool required = false;
  ResponseSourceState state = ResponseSourceState::available;

  // "source_id", "required", "state", always all three.
  [[nodiscard]] json::Value toJSON() const;
  // A value that is not an object fails as the JSON reader reports it; every later fault (a missing or mistyped
  // key, an unknown state, a source id that breaks the identifier rule) is an invalidValue error
  // "invalid source availability". Unknown keys are ignored.
  [[nodiscard]] static ResponseSourceAvailability fromJSON(const json::Value& object);

  friend bool operator==(const ResponseSourceAvailability&, const ResponseSourceAvailability&) = default;
};

// The entries in the agent loop's form, in order. Only emptiness and the 256-byte bound of a source id are
// checked here: AgentLoopProtocolError "agent_context_invalid".
[[nodiscard]] std::vector<AgentLoopSourceAvailability> agentLoopSourceAvailability(
    const std::vector<ResponseSourceAvailability>& entries);

}  // namespace roridud

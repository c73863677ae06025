#pragma once

#include <string_view>

#include "agents/model/ProviderQuestionInteractionSchema.hpp"

namespace roridud {

// Whether a spoken utterance may be sent as the answer to one pending provider question. It keeps questions,
// conversation and recording commands, new tasks, memory commands, rewrite instructions, effectful commands and
// host controls from passing as answers; with options only an exact label answers, without them an explicit
// answer prefix, a single inline token that is not a bare command verb, or one of a few bare replies.
// Pure; any thread.
struct VoicePendingQuestionReplyPolicy {
  [[nodiscard]] static bool permits(std::string_view reply, const ProviderQuestionInteractionSchema& schema);
};

// Whether an utterance asks for the agents' progress ("Agent 进展怎么样？", "agent progress"): a short text, once
// reduced to its letters and digits, naming both a subject and a question word. Pure; any thread.
struct AgentProgressCommand {
  static constexpr std::size_t maximumNormalizedCharacters = 30;

  [[nodiscard]] static bool isAgentProgressCommand(std::string_view utterance);
};

}  // namespace roridud

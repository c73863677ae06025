#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

// What a voice turn's request to start or end a bounded session (a hands-free conversation or a long recording)
// becomes when neither bounded session carries it out. The application hands each request to the conversation's and
// the recording's controllers first; one that reaches this projection (no transition, a `continue`, another outcome,
// or a request either controller refused) keeps its transcript on the result slip with the sentence that says why.
// Nothing is started, stopped or settled here (the slip settles the turn).
// Threading: main executor.
class BoundedSessionTransitionProjection {
 public:
  static constexpr std::string_view kIncomplete = "有界会话指令不完整；未启动任何旧会话";
  static constexpr std::string_view kRefused = "会话指令未通过当前精确会话身份；未执行";

  // The slip the refusal goes to: text, source result, turn and detail.
  using ResultSlip = std::function<void(const std::string&, const TurnFinalResult&, const TurnReference&,
                                        const std::string&)>;

  explicit BoundedSessionTransitionProjection(ResultSlip resultSlip) : resultSlip_(std::move(resultSlip)) {}

  void project(const VoiceTurnSessionTransition& transition, const TurnFinalResult& sourceResult,
               const TurnReference& expected);

 private:
  ResultSlip resultSlip_;
};

}  // namespace roridud

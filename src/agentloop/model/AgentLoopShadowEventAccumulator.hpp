#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopShadow.hpp"

namespace roridud {

// What a finished shadow round hands over: the plan, and for a low-risk direct answer its pieces and its final.
// Threading: a plain value.
struct AgentLoopShadowResult {
  AgentLoopShadowPlanEvent plan;
  std::vector<std::string> canonicalDeltas;
  std::optional<AgentLoopShadowFinalEvent> final;

  friend bool operator==(const AgentLoopShadowResult&, const AgentLoopShadowResult&) = default;
};

// A shadow round the gateway ended with "shadow.error": its reason as the gateway gave it. Not a protocol error.
class AgentLoopShadowRemoteError : public std::exception {
 public:
  AgentLoopShadowRemoteError(std::string code, bool retryable, bool providerStarted)
      : code_(std::move(code)), retryable_(retryable), providerStarted_(providerStarted) {}

  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] bool retryable() const noexcept { return retryable_; }
  [[nodiscard]] bool providerStarted() const noexcept { return providerStarted_; }
  [[nodiscard]] const char* what() const noexcept override { return code_.c_str(); }

  friend bool operator==(const AgentLoopShadowRemoteError& a, const AgentLoopShadowRemoteError& b) noexcept {
    return a.code_ == b.code_ && a.retryable_ == b.retryable_ && a.providerStarted_ == b.providerStarted_;
  }

 private:
  std::string code_;
  bool retryable_;
  bool providerStarted_;
};

// The state machine of one shadow round: one plan first; answer pieces only after a low-risk direct-response plan
// of confidence 0.8 or more, in index order, from one response, 512 bytes in all; a final that is exactly their
// concatenation; or an error that ends the round. At most 256 events.
// Threading: a plain value, used by one task at a time.
class AgentLoopShadowEventAccumulator {
 public:
  static constexpr std::int64_t maximumEvents = 256;
  static constexpr std::size_t maximumAnswerBytes = 512;

  explicit AgentLoopShadowEventAccumulator(const AgentLoopShadowRequest& request);

  // A final or an error was accepted, or the plan announced no answer.
  [[nodiscard]] bool isTerminal() const noexcept;
  // Throws AgentLoopProtocolError; a refused event stores nothing, though it may have used up its sequence.
  void accept(AgentLoopShadowEvent event);
  // The round; AgentLoopShadowRemoteError after an accepted error; AgentLoopProtocolError
  // "agent_shadow_stream_incomplete" or "agent_shadow_stream_invalid". Changes nothing.
  [[nodiscard]] AgentLoopShadowResult finish() const;

 private:
  [[nodiscard]] bool planAnswers() const noexcept;
  [[nodiscard]] bool bindsToRequest(const AgentLoopShadowEventBinding& binding) const noexcept;

  AgentLoopIdentity expectedIdentity_;
  std::int64_t expectedAttempt_;
  std::string expectedTranscriptSHA256_;
  std::uint64_t expectedPrivacyEpoch_;
  std::string expectedCapabilityDigest_;
  std::int64_t nextSequence_ = 0;
  std::optional<AgentLoopShadowPlanEvent> plan_;
  std::vector<AgentLoopShadowDeltaEvent> deltas_;
  std::size_t answerBytes_ = 0;
  std::optional<AgentLoopShadowFinalEvent> final_;
  std::optional<AgentLoopShadowErrorEvent> terminalError_;
};

}  // namespace roridud

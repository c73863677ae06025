#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "speech/model/TurnSemanticAudioIntent.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// A one-turn override spoken at the start of an utterance ("answer in text, ..."): how this turn's answer is
// output, and the host-control proposal that must be authorized like any other before it takes effect.
struct AgentLoopTurnOverride {
  std::optional<AgentLoopResponseMode> responseMode;
  std::optional<AgentLoopRequestedSurface> requestedSurface;
  std::optional<TurnSemanticAudioIntent> semanticAudioIntent;
  std::optional<VoiceProfileID> voiceProfileID;
  HostControlProposal authorizationProposal;

  friend bool operator==(const AgentLoopTurnOverride&, const AgentLoopTurnOverride&) = default;
};

// What a transcript says about host controls: a whole-utterance control, an override with the request that
// follows it, or nothing.
struct HostControlParseResult {
  struct Terminal {
    HostControlProposal proposal;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct TurnOverride {
    AgentLoopTurnOverride override;
    std::string remainingText;
    friend bool operator==(const TurnOverride&, const TurnOverride&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };

  std::variant<Terminal, TurnOverride, None> value;

  [[nodiscard]] static HostControlParseResult terminal(HostControlProposal proposal) {
    return {Terminal{std::move(proposal)}};
  }
  [[nodiscard]] static HostControlParseResult turnOverride(AgentLoopTurnOverride override, std::string remaining) {
    return {TurnOverride{std::move(override), std::move(remaining)}};
  }
  [[nodiscard]] static HostControlParseResult none() { return {None{}}; }

  friend bool operator==(const HostControlParseResult&, const HostControlParseResult&) = default;
};

// Recognizes spoken host controls in an authoritative transcript before any agent round is sent: whole-utterance
// phrases ("静音", "copy last answer") and one-turn prefix overrides ("用文字回答，..."). It also tells whether a
// proposal that reached the turn from elsewhere (an agent plan) is backed by the user's own words.
// Threading: an immutable value; any thread.
class HostControlParser {
 public:
  struct ExactControl {
    std::set<std::string> phrases;
    HostControlProposal proposal;
  };
  struct PrefixControl {
    std::vector<std::string> phrases;
    std::optional<AgentLoopResponseMode> responseMode;
    std::optional<AgentLoopRequestedSurface> requestedSurface;
    std::optional<TurnSemanticAudioIntent> semanticAudioIntent;
    std::optional<VoiceProfileID> voiceProfileID;
  };

  HostControlParser();

  [[nodiscard]] HostControlParseResult parse(std::string_view authoritativeTranscript) const;
  [[nodiscard]] bool authorizes(const HostControlProposal& proposal, std::string_view authoritativeTranscript) const;

  [[nodiscard]] const std::vector<ExactControl>& exactControls() const noexcept { return exactControls_; }
  [[nodiscard]] const std::vector<PrefixControl>& prefixControls() const noexcept { return prefixControls_; }

 private:
  std::vector<ExactControl> exactControls_;
  std::vector<PrefixControl> prefixControls_;
};

}  // namespace roridud

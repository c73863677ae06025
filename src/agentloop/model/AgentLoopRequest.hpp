#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// What the user said, as the round answers it: the text untrimmed, its SHA-256, a language tag and the source.
// Threading: plain values, all of this header.
class AgentLoopAuthoritativeTranscript {
 public:
  static constexpr std::size_t maximumBytes = 65'536;

  // Throws AgentLoopProtocolError "agent_transcript_invalid".
  AgentLoopAuthoritativeTranscript(std::string text, std::string language, AgentLoopTranscriptSource source);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& sha256() const noexcept { return sha256_; }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }
  [[nodiscard]] AgentLoopTranscriptSource source() const noexcept { return source_; }

  [[nodiscard]] json::Value toJSON() const;

  friend bool operator==(const AgentLoopAuthoritativeTranscript&, const AgentLoopAuthoritativeTranscript&) = default;

 private:
  std::string text_;
  std::string sha256_;
  std::string language_;
  AgentLoopTranscriptSource source_;
};

// One line of the recent conversation.
struct AgentLoopHistoryEntry {
  enum class Role : std::uint8_t { user, assistant };
  static constexpr std::size_t maximumTextBytes = 16'384;

  Role role = Role::user;
  std::string text;

  // Throws AgentLoopProtocolError "agent_context_invalid".
  [[nodiscard]] static AgentLoopHistoryEntry make(Role role, std::string text);

  [[nodiscard]] json::Value toJSON() const;
  friend bool operator==(const AgentLoopHistoryEntry&, const AgentLoopHistoryEntry&) = default;
};

// A cited piece of evidence; its bounds are the context's.
struct AgentLoopEvidence {
  std::string citationID;
  std::string summary;

  [[nodiscard]] json::Value toJSON() const;
  friend bool operator==(const AgentLoopEvidence&, const AgentLoopEvidence&) = default;
};

// A tool the agent may call in this round.
struct AgentLoopCapability {
  static constexpr std::size_t maximumDescriptionBytes = 2'048;

  std::string capabilityID;
  std::string name;
  std::string description;
  AgentLoopActionClass actionClass = AgentLoopActionClass::read;

  // Throws AgentLoopProtocolError "agent_context_invalid".
  [[nodiscard]] static AgentLoopCapability make(std::string capabilityID, std::string name, std::string description,
                                                AgentLoopActionClass actionClass);

  [[nodiscard]] json::Value toJSON() const;
  friend bool operator==(const AgentLoopCapability&, const AgentLoopCapability&) = default;
};

// The round context: privacy epoch, recent conversation, evidence, the target label, the response mode, a forced
// surface, what sources could be consulted, and the capabilities offered, bound by their digest.
class AgentLoopContext {
 public:
  static constexpr std::size_t maximumEntries = 16;
  static constexpr std::size_t maximumTotalBytes = 65'536;
  static constexpr std::size_t maximumTargetSummaryBytes = 4'096;
  static constexpr std::size_t maximumSourceAvailability = 32;

  // Throws AgentLoopProtocolError "agent_context_invalid".
  AgentLoopContext(std::uint64_t privacyEpoch, std::vector<AgentLoopHistoryEntry> conversationHistory,
                   std::vector<AgentLoopEvidence> evidence, std::optional<std::string> targetSummary,
                   AgentLoopResponseMode responseMode, std::optional<AgentLoopRequestedSurface> surfaceOverride,
                   std::vector<AgentLoopSourceAvailability> sourceAvailability, std::string capabilityDigest,
                   std::vector<AgentLoopCapability> capabilities);

  [[nodiscard]] std::uint64_t privacyEpoch() const noexcept { return privacyEpoch_; }
  [[nodiscard]] const std::vector<AgentLoopHistoryEntry>& conversationHistory() const noexcept {
    return conversationHistory_;
  }
  [[nodiscard]] const std::vector<AgentLoopEvidence>& evidence() const noexcept { return evidence_; }
  [[nodiscard]] const std::optional<std::string>& targetSummary() const noexcept { return targetSummary_; }
  [[nodiscard]] AgentLoopResponseMode responseMode() const noexcept { return responseMode_; }
  [[nodiscard]] std::optional<AgentLoopRequestedSurface> surfaceOverride() const noexcept { return surfaceOverride_; }
  [[nodiscard]] const std::vector<AgentLoopSourceAvailability>& sourceAvailability() const noexcept {
    return sourceAvailability_;
  }
  [[nodiscard]] const std::string& capabilityDigest() const noexcept { return capabilityDigest_; }
  [[nodiscard]] const std::vector<AgentLoopCapability>& capabilities() const noexcept { return capabilities_; }

  [[nodiscard]] json::Value toJSON() const;
  friend bool operator==(const AgentLoopContext&, const AgentLoopContext&) = default;

 private:
  std::uint64_t privacyEpoch_;
  std::vector<AgentLoopHistoryEntry> conversationHistory_;
  std::vector<AgentLoopEvidence> evidence_;
  std::optional<std::string> targetSummary_;
  AgentLoopResponseMode responseMode_;
  std::optional<AgentLoopRequestedSurface> surfaceOverride_;
  std::vector<AgentLoopSourceAvailability> sourceAvailability_;
  std::string capabilityDigest_;
  std::vector<AgentLoopCapability> capabilities_;
};

// One "agent.request": a value that exists is valid, chains onto its prior rounds and encodes within 524,288
// bytes. It is only ever encoded.
class AgentLoopRequest {
 public:
  static constexpr std::int64_t minimumDeadlineMilliseconds = 100;
  static constexpr std::int64_t maximumDeadlineMilliseconds = 60'000;
  static constexpr std::size_t maximumEncodedBytes = 524'288;

  // Throws AgentLoopProtocolError "agent_request_invalid" or "agent_request_too_large".
  AgentLoopRequest(AgentLoopIdentity identity, std::int64_t deadlineMilliseconds,
                   AgentLoopAuthoritativeTranscript authoritativeTranscript, AgentLoopContext context,
                   std::vector<AgentLoopPriorRound> priorRounds);

  [[nodiscard]] const AgentLoopIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] std::int64_t deadlineMilliseconds() const noexcept { return deadlineMilliseconds_; }
  [[nodiscard]] const AgentLoopAuthoritativeTranscript& authoritativeTranscript() const noexcept {
    return authoritativeTranscript_;
  }
  [[nodiscard]] const AgentLoopContext& context() const noexcept { return context_; }
  [[nodiscard]] const std::vector<AgentLoopPriorRound>& priorRounds() const noexcept { return priorRounds_; }

  [[nodiscard]] json::Value toJSON() const;
  // The wire form: sorted keys, "/" unescaped, no white space.
  [[nodiscard]] std::string encoded() const;

  friend bool operator==(const AgentLoopRequest&, const AgentLoopRequest&) = default;

 private:
  AgentLoopIdentity identity_;
  std::int64_t deadlineMilliseconds_;
  AgentLoopAuthoritativeTranscript authoritativeTranscript_;
  AgentLoopContext context_;
  std::vector<AgentLoopPriorRound> priorRounds_;
};

namespace AgentLoopValidation {

// The digest of the capabilities sorted by identifier, then name; nullopt when they cannot be encoded.
[[nodiscard]] std::optional<std::string> capabilityDigest(const std::vector<AgentLoopCapability>& capabilities);

}  // namespace AgentLoopValidation

}  // namespace roridud

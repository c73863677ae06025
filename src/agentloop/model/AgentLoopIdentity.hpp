#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// One round of one agent turn: lower-case UUIDs for the conversation, the turn and this attempt, a generation of
// 1 to 4,294,967,295 and a round of 0 to 2 (a turn has at most three rounds).
// Threading: a plain value.
class AgentLoopIdentity {
 public:
  static constexpr std::uint64_t maximumGeneration = 4'294'967'295;
  static constexpr std::int64_t roundLimit = 3;

  // Throws AgentLoopProtocolError "agent_identity_invalid". UUIDs of either letter case are stored lower-cased.
  AgentLoopIdentity(std::string_view conversationID, std::string_view turnID, std::uint64_t generation,
                    std::int64_t round, std::string_view attemptID);

  // The next round of the same turn under `attemptID`; after round 2 there is none ("agent_identity_invalid").
  [[nodiscard]] AgentLoopIdentity nextRound(std::string_view attemptID) const;

  [[nodiscard]] const std::string& conversationID() const noexcept { return conversationID_; }
  [[nodiscard]] const std::string& turnID() const noexcept { return turnID_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::int64_t round() const noexcept { return round_; }
  [[nodiscard]] const std::string& attemptID() const noexcept { return attemptID_; }

  // The five keys "conversation_id", "turn_id", "generation", "round", "attempt_id".
  [[nodiscard]] json::Value toJSON() const;
  // Reads the five keys as they stand, without the initializer's rules: only a decoded receipt proof holds one.
  [[nodiscard]] static AgentLoopIdentity fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopIdentity&, const AgentLoopIdentity&) = default;

 private:
  struct Unchecked {};
  AgentLoopIdentity(Unchecked, std::string conversationID, std::string turnID, std::uint64_t generation,
                    std::int64_t round, std::string attemptID);

  std::string conversationID_;
  std::string turnID_;
  std::uint64_t generation_ = 0;
  std::int64_t round_ = 0;
  std::string attemptID_;
};

// Whether a context source could be consulted.
// Threading: a plain value.
struct AgentLoopSourceAvailability {
  std::string sourceID;
  AgentLoopSourceRequirement requirement = AgentLoopSourceRequirement::required;
  AgentLoopSourceStatus status = AgentLoopSourceStatus::available;

  // Throws AgentLoopProtocolError "agent_context_invalid" for a source ID that is empty or over 256 bytes.
  [[nodiscard]] static AgentLoopSourceAvailability make(std::string_view sourceID,
                                                        AgentLoopSourceRequirement requirement,
                                                        AgentLoopSourceStatus status);

  [[nodiscard]] json::Value toJSON() const;
  // Reads "source_id", "requirement" and "status" without the source ID's bounds.
  [[nodiscard]] static AgentLoopSourceAvailability fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopSourceAvailability&, const AgentLoopSourceAvailability&) = default;
};

}  // namespace roridud

template <>
struct std::hash<roridud::AgentLoopIdentity> {
  std::size_t operator()(const roridud::AgentLoopIdentity& identity) const noexcept;
};

template <>
struct std::hash<roridud::AgentLoopSourceAvailability> {
  std::size_t operator()(const roridud::AgentLoopSourceAvailability& entry) const noexcept;
};

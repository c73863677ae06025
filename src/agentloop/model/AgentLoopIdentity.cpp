/*
 * Builds, advances, serializes and hashes the identity that ties events to a round, and does the
 * same in part for source availability entries. There are two ways in: the public constructor and
 * make() check their input, while the fromJSON functions store the decoded values without range
 * checks. nextRound() therefore validates the stored fields again before it derives a successor.
 * Checked identities hold their IDs in lower case, so different spellings of one ID end up as the
 * same string.
 */
#include "agentloop/model/AgentLoopIdentity.hpp"

#include <functional>

#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

// Changes just the bytes A to Z and leaves the rest alone, independent of the locale, unlike
// std::tolower.
std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Generation counts from 1 and may equal its maximum; round counts from 0 and must stay below its
// limit.
bool identityFieldsValid(std::string_view conversationID, std::string_view turnID, std::uint64_t generation,
                         std::int64_t round, std::string_view attemptID) {
  return AgentLoopValidation::isUUID(conversationID) && AgentLoopValidation::isUUID(turnID) &&
         AgentLoopValidation::isUUID(attemptID) && generation >= 1 &&
         generation <= AgentLoopIdentity::maximumGeneration && round >= 0 && round < AgentLoopIdentity::roundLimit;
}

// Mixes one more value into the seed. The result depends on the order of the calls, and overflow
// simply wraps because the type is unsigned.
void combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Checks all the fields before storing them, and throws identityInvalid without telling which one
// failed.
AgentLoopIdentity::AgentLoopIdentity(std::string_view conversationID, std::string_view turnID,
                                     std::uint64_t generation, std::int64_t round, std::string_view attemptID) {
  if (!identityFieldsValid(conversationID, turnID, generation, round, attemptID)) {
    throw AgentLoopProtocolError(agent_loop_error::identityInvalid);
  }
  conversationID_ = lowerAscii(conversationID);
  turnID_ = lowerAscii(turnID);
  generation_ = generation;
  round_ = round;
  attemptID_ = lowerAscii(attemptID);
}

// Stores the values exactly as given. The tag keeps this overload from being picked by accident;
// callers must check and lower-case the IDs themselves where that matters.
AgentLoopIdentity::AgentLoopIdentity(Unchecked, std::string conversationID, std::string turnID,
                                     std::uint64_t generation, std::int64_t round, std::string attemptID)
    : conversationID_(std::move(conversationID)),
      turnID_(std::move(turnID)),
      generation_(generation),
      round_(round),
      attemptID_(std::move(attemptID)) {}

// Keeps conversation, turn and generation, adds one to the round and takes a new attempt ID: round
// 0 leads to round 1. At the limit it throws identityInvalid.
AgentLoopIdentity AgentLoopIdentity::nextRound(std::string_view attemptID) const {
  // Taken as unsigned, a decoded negative round has no successor below the limit either.
  const auto next = static_cast<std::uint64_t>(round_) + 1;
  if (next >= static_cast<std::uint64_t>(roundLimit) ||
      !identityFieldsValid(conversationID_, turnID_, generation_, static_cast<std::int64_t>(next), attemptID)) {
    throw AgentLoopProtocolError(agent_loop_error::identityInvalid);
  }
  // The stored IDs are lower-cased again because an identity from fromJSON keeps the case it was
  // decoded with.
  return AgentLoopIdentity(Unchecked{}, lowerAscii(conversationID_), lowerAscii(turnID_), generation_,
                           static_cast<std::int64_t>(next), lowerAscii(attemptID));
}

json::Value AgentLoopIdentity::toJSON() const {
  return json::Value{{"conversation_id", conversationID_},
                     {"turn_id", turnID_},
                     {"generation", generation_},
                     {"round", round_},
                     {"attempt_id", attemptID_}};
}

// Does no UUID, range or case handling, so the strings may differ in case from those of a checked
// identity.
AgentLoopIdentity AgentLoopIdentity::fromJSON(const json::Value& object) {
  return AgentLoopIdentity(Unchecked{}, json::get<std::string>(object, "conversation_id"),
                           json::get<std::string>(object, "turn_id"), json::get<std::uint64_t>(object, "generation"),
                           json::get<std::int64_t>(object, "round"), json::get<std::string>(object, "attempt_id"));
}

AgentLoopSourceAvailability AgentLoopSourceAvailability::make(std::string_view sourceID,
                                                              AgentLoopSourceRequirement requirement,
                                                              AgentLoopSourceStatus status) {
  // The limit is in bytes, not characters: 1 to 256 are accepted. fromJSON does not apply it.
  if (sourceID.empty() || sourceID.size() > 256) throw AgentLoopProtocolError(agent_loop_error::contextInvalid);
  return AgentLoopSourceAvailability{std::string(sourceID), requirement, status};
}

json::Value AgentLoopSourceAvailability::toJSON() const {
  return json::Value{{"source_id", sourceID},
                     {"requirement", agent_loop_json::encode(requirement)},
                     {"status", agent_loop_json::encode(status)}};
}

// Reads the same three keys that toJSON writes, so a renamed key has to change in both.
AgentLoopSourceAvailability AgentLoopSourceAvailability::fromJSON(const json::Value& object) {
  return AgentLoopSourceAvailability{
      json::get<std::string>(object, "source_id"),
      agent_loop_json::decodeMember<AgentLoopSourceRequirement>(object, "requirement"),
      agent_loop_json::decodeMember<AgentLoopSourceStatus>(object, "status")};
}

}  // namespace roridud

// Covers all five fields. Equal identities must hash equally, so a field that equality ignores
// must not be added here. The value is meant for in-memory containers, as std::hash may differ
// between program runs.
std::size_t std::hash<roridud::AgentLoopIdentity>::operator()(const roridud::AgentLoopIdentity& identity) const noexcept {
  std::size_t seed = std::hash<std::string>{}(identity.conversationID());
  roridud::combine(seed, std::hash<std::string>{}(identity.turnID()));
  roridud::combine(seed, std::hash<std::uint64_t>{}(identity.generation()));
  roridud::combine(seed, std::hash<std::int64_t>{}(identity.round()));
  roridud::combine(seed, std::hash<std::string>{}(identity.attemptID()));
  return seed;
}

std::size_t std::hash<roridud::AgentLoopSourceAvailability>::operator()(
    const roridud::AgentLoopSourceAvailability& entry) const noexcept {
  std::size_t seed = std::hash<std::string>{}(entry.sourceID);
  // The enums enter by their numeric value, which avoids hashing their wire strings.
  roridud::combine(seed, static_cast<std::size_t>(entry.requirement));
  roridud::combine(seed, static_cast<std::size_t>(entry.status));
  return seed;
}

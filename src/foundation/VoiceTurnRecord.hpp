#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

enum class VoiceTurnGenerationError { overflowed };
std::string_view describe(VoiceTurnGenerationError error);

// One dispatched agent prompt with its exact text. `state` mirrors the work state of the run the turn started.
struct VoiceTurnRecord {
  static constexpr std::string_view storeTable = "Turn";
  static constexpr std::string_view agentPromptMode = "agent_prompt";

  StableRuntimeID<VoiceTurnIDScope> id;
  OwnerID ownerID;
  StableRuntimeID<VoiceConversationIDScope> conversationID;
  std::uint64_t generation = 0;
  std::string mode;
  std::string state;
  std::optional<std::string> authoritativeText;
  Date createdAt;
  Date updatedAt;

  // The generation of a new turn: 1 in a conversation without turns, else one more than the highest stored.
  // Throws `Error<VoiceTurnGenerationError>` when the highest is already the largest value: a turn number is
  // never reused, so the dispatch is refused instead of wrapping.
  [[nodiscard]] static std::uint64_t nextGeneration(std::optional<std::uint64_t> highestStored);

  [[nodiscard]] json::Value toJson() const;
  // `authoritativeText` may be missing or null; every other member is required.
  [[nodiscard]] static VoiceTurnRecord fromJson(const json::Value& value);

  friend bool operator==(const VoiceTurnRecord& a, const VoiceTurnRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.conversationID == b.conversationID &&
           a.generation == b.generation && sameText(a.mode, b.mode) && sameText(a.state, b.state) &&
           sameText(a.authoritativeText, b.authoritativeText) && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud

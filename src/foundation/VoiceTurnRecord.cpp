#include "foundation/VoiceTurnRecord.hpp"

#include <limits>

#include "base/Json.hpp"

namespace roridud {

std::string_view describe(VoiceTurnGenerationError error) {
  switch (error) {
    case VoiceTurnGenerationError::overflowed:
      return "Voice turn generation overflowed.";
  }
  return {};
}

std::uint64_t VoiceTurnRecord::nextGeneration(std::optional<std::uint64_t> highestStored) {
  if (!highestStored) return 1;
  if (*highestStored == std::numeric_limits<std::uint64_t>::max()) {
    throw Error<VoiceTurnGenerationError>(VoiceTurnGenerationError::overflowed);
  }
  return *highestStored + 1;
}

json::Value VoiceTurnRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"conversationID", conversationID.toJson()},
                     {"generation", generation},
                     {"mode", mode},
                     {"state", state},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (authoritativeText) object["authoritativeText"] = *authoritativeText;
  return object;
}

VoiceTurnRecord VoiceTurnRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return VoiceTurnRecord{
      .id = StableRuntimeID<VoiceTurnIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .conversationID = StableRuntimeID<VoiceConversationIDScope>::fromJson(json::member(value, "conversationID")),
      .generation = json::get<std::uint64_t>(value, "generation"),
      .mode = json::get<std::string>(value, "mode"),
      .state = json::get<std::string>(value, "state"),
      .authoritativeText = json::getOptional<std::string>(value, "authoritativeText"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud

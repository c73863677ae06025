/*
 * Converts an output to a JSON object and back. The two directions mirror each other key by key,
 * so a field added to one must be added to the other, or a round trip no longer gives an equal
 * output. Required fields are handled in one initializer each way, and optional ones are treated
 * separately.
 */
#include "runtime/output/RuntimeOutput.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

json::Value RuntimeOutput::toJson() const {
  // The enum fields go through their raw value tables, so kind started is written as "started",
  // not as its position. Reordering the enumerators leaves this form unchanged, while renaming a
  // raw value changes it.
  json::Value object{{"id", id},
                     {"ownerID", ownerID.rawValue()},
                     {"conversationID", conversationID.toJson()},
                     {"turnID", turnID.toJson()},
                     {"taskID", taskID.toJson()},
                     {"runID", runID.toJson()},
                     {"generation", generation},
                     {"bindingID", bindingID.toJson()},
                     {"projectTitle", projectTitle},
                     {"provider", rawValueJson(provider)},
                     {"kind", rawValueJson(kind)},
                     {"text", text},
                     {"shouldSpeak", shouldSpeak},
                     {"isRecovery", isRecovery},
                     {"createdAt", json::fromDate(createdAt)},
                     {"semanticOriginNanoseconds", semanticOriginNanoseconds}};
  // The test is for presence, not content: an empty summary is still written as "", while an
  // absent one leaves no key at all.
  if (taskSummary) object["taskSummary"] = *taskSummary;
  if (eventID) object["eventID"] = eventID->toJson();
  if (interactionSchema) object["interactionSchema"] = interactionSchema->toJson();
  if (interactionAuthority) object["interactionAuthority"] = interactionAuthority->toJson();
  if (speechDeliveryID) object["speechDeliveryID"] = speechDeliveryID->toJson();
  return object;
}

RuntimeOutput RuntimeOutput::fromJson(const json::Value& value) {
  // Called for its check alone; the result is dropped.
  json::asObject(value);
  // Gives a pointer that tests false when the member is absent, which lets the lookups below test
  // and use it in one step.
  const auto optional = [&](std::string_view key) { return json::optionalMember(value, key); };
  // Designated initializers must follow the declaration order of the struct, so moving a field
  // there means moving it here. They are evaluated in that order, so with several bad keys the
  // first one listed is reported, and a throw leaves no half-filled output behind.
  RuntimeOutput output{
      .id = json::get<std::string>(value, "id"),
      .ownerID = OwnerID(json::get<std::string>(value, "ownerID")),
      .conversationID = StableRuntimeID<VoiceConversationIDScope>::fromJson(json::member(value, "conversationID")),
      .turnID = StableRuntimeID<VoiceTurnIDScope>::fromJson(json::member(value, "turnID")),
      .taskID = AgentTaskID::fromJson(json::member(value, "taskID")),
      .runID = AgentRunID::fromJson(json::member(value, "runID")),
      .generation = json::get<std::uint64_t>(value, "generation"),
      .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
      .projectTitle = json::get<std::string>(value, "projectTitle"),
      .taskSummary = json::getOptional<std::string>(value, "taskSummary"),
      .provider = rawValueFromJson<ProviderKind>(json::member(value, "provider")),
      .kind = rawValueFromJson<RuntimeOutputKind>(json::member(value, "kind")),
      .text = json::get<std::string>(value, "text"),
      .shouldSpeak = json::get<bool>(value, "shouldSpeak"),
      .isRecovery = json::get<bool>(value, "isRecovery"),
      .eventID = std::nullopt,
      .interactionSchema = std::nullopt,
      .interactionAuthority = std::nullopt,
      .speechDeliveryID = std::nullopt,
      .createdAt = json::get<Date>(value, "createdAt"),
      .semanticOriginNanoseconds = json::get<std::uint64_t>(value, "semanticOriginNanoseconds"),
  };
  // These four fields start as nullopt and are filled here because each needs its own parser,
  // unlike taskSummary, a plain string read in the initializer. Nothing here catches, so an error
  // from a parser reaches the caller instead of passing for an absent field.
  if (const auto* event = optional("eventID")) output.eventID = StableRuntimeID<AgentEventIDScope>::fromJson(*event);
  if (const auto* schema = optional("interactionSchema")) {
    output.interactionSchema = ProviderInteractionSchema::fromJson(*schema);
  }
  // Read independently of the schema: neither field requires the other.
  if (const auto* authority = optional("interactionAuthority")) {
    output.interactionAuthority = PendingInteractionAuthority::fromJson(*authority);
  }
  if (const auto* delivery = optional("speechDeliveryID")) {
    output.speechDeliveryID = StableRuntimeID<SpeechDeliveryIDScope>::fromJson(*delivery);
  }
  // All optional fields are settled by now, and equality compares them too.
  return output;
}

}  // namespace roridud

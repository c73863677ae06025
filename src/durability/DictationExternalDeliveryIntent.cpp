/*
 * Turns the record of an intended external delivery, its two kinds of payload and the slot around
 * it into JSON values and back. The types nest, each encoding itself and leaving its inner value
 * to that type's own methods. Absent payloads and an absent intent are expressed by a missing key,
 * which the readers turn back into an empty optional. Only the payload comparisons are written out
 * here, because their text goes through sameText.
 */
#include "durability/DictationExternalDeliveryIntent.hpp"

#include "base/CanonicalEquality.hpp"
#include "durability/DictationCheckpointJson.hpp"

namespace roridud {

json::Value DictationTextDeliveryPayload::toJson() const {
  return json::Value{{"schemaVersion", schemaVersion},
                     {"exactText", exactText},
                     {"mutationSource", rawValueJson(mutationSource)}};
}

// The initializers must stay in the order in which the struct declares its members, and they are
// evaluated in that order, so of several bad members the first one listed is the one reported.
DictationTextDeliveryPayload DictationTextDeliveryPayload::fromJson(const json::Value& value) {
  json::asObject(value);
  return DictationTextDeliveryPayload{
      .schemaVersion = json::get<std::int64_t>(value, "schemaVersion"),
      .exactText = json::get<std::string>(value, "exactText"),
      .mutationSource = rawValueFromJson<ResponseTextMutationSource>(json::member(value, "mutationSource")),
  };
}

// The exact text is compared through sameText instead of ==, while version and source must match
// directly. A new member has to be added here too, or payloads differing only in it count as
// equal.
bool operator==(const DictationTextDeliveryPayload& a, const DictationTextDeliveryPayload& b) {
  return a.schemaVersion == b.schemaVersion && sameText(a.exactText, b.exactText) &&
         a.mutationSource == b.mutationSource;
}

json::Value QuestionAnswerDeliveryPayload::toJson() const {
  return json::Value{{"schemaVersion", schemaVersion}, {"exactAnswer", exactAnswer}};
}

QuestionAnswerDeliveryPayload QuestionAnswerDeliveryPayload::fromJson(const json::Value& value) {
  json::asObject(value);
  return QuestionAnswerDeliveryPayload{
      .schemaVersion = json::get<std::int64_t>(value, "schemaVersion"),
      .exactAnswer = json::get<std::string>(value, "exactAnswer"),
  };
}

// Follows the same rule as the dictation payload: text through sameText, the version directly.
bool operator==(const QuestionAnswerDeliveryPayload& a, const QuestionAnswerDeliveryPayload& b) {
  return a.schemaVersion == b.schemaVersion && sameText(a.exactAnswer, b.exactAnswer);
}

json::Value DictationExternalDeliveryIntent::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion},
                     {"id", checkpoint_json::fromUuid(id)},
                     {"sessionID", checkpoint_json::fromUuid(sessionID)},
                     {"kind", rawValueJson(kind)},
                     {"state", rawValueJson(state)},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  // Each payload is written because it is present, not because of the kind. An intent holding only
  // an answer gets "questionAnswerPayload" and no key for the other payload.
  if (dictationTextPayload) object["dictationTextPayload"] = dictationTextPayload->toJson();
  if (questionAnswerPayload) object["questionAnswerPayload"] = questionAnswerPayload->toJson();
  return object;
}

DictationExternalDeliveryIntent DictationExternalDeliveryIntent::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationExternalDeliveryIntent intent;
  intent.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  intent.id = checkpoint_json::uuidMember(value, "id");
  intent.sessionID = checkpoint_json::uuidMember(value, "sessionID");
  intent.kind = rawValueFromJson<DictationExternalDeliveryKind>(json::member(value, "kind"));
  // Presence of the key alone decides whether a payload is read; the kind read above plays no
  // part. A payload that is present is parsed in full, so a failure inside it fails the whole
  // intent.
  if (const json::Value* payload = json::optionalMember(value, "dictationTextPayload")) {
    intent.dictationTextPayload = DictationTextDeliveryPayload::fromJson(*payload);
  }
  if (const json::Value* payload = json::optionalMember(value, "questionAnswerPayload")) {
    intent.questionAnswerPayload = QuestionAnswerDeliveryPayload::fromJson(*payload);
  }
  // Kind and state are stored as raw values, so renaming one changes what already stored intents
  // must contain to be read.
  intent.state = rawValueFromJson<DictationExternalDeliveryIntentState>(json::member(value, "state"));
  intent.createdAt = json::get<Date>(value, "createdAt");
  intent.updatedAt = json::get<Date>(value, "updatedAt");
  return intent;
}

// An empty slot is written as an object with just its version, which sets a slot that was saved
// empty apart from one that holds an intent.
json::Value DictationExternalDeliveryIntentSlot::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion}};
  if (intent) object["intent"] = intent->toJson();
  return object;
}

DictationExternalDeliveryIntentSlot DictationExternalDeliveryIntentSlot::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationExternalDeliveryIntentSlot slot;
  slot.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  // Without the key the optional stays empty and the slot reads as free; with it, a malformed
  // intent fails the read instead of passing for an empty slot.
  if (const json::Value* intent = json::optionalMember(value, "intent")) {
    slot.intent = DictationExternalDeliveryIntent::fromJson(*intent);
  }
  return slot;
}

}  // namespace roridud

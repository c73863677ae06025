/*
 * Gives a text delivery a stored form that survives a restart, so the recovery coordinator can
 * tell whether the text may already have gone out. A slot holds at most one intent, which ties a
 * session to a kind, a state and a payload. The coordinator has the intent stored as prepared
 * before the write, has it confirmed afterwards, and then completes it. Each struct converts
 * itself to and from JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Uuid.hpp"
#include "response/model/ResponseTextMutationSource.hpp"

namespace roridud {

enum class DictationExternalDeliveryKind { pasteOrClipboardRescue, legacyRecoveredClipboardCopy, questionAnswerText };

template <>
struct RawValues<DictationExternalDeliveryKind> {
  static constexpr std::string_view typeName = "DictationExternalDeliveryKind";
  // The strings are separate from the enumerator names: legacyRecoveredClipboardCopy has the raw
  // value recoveredClipboardCopy, so renaming an enumerator leaves its string alone.
  static constexpr std::pair<DictationExternalDeliveryKind, std::string_view> entries[] = {
      {DictationExternalDeliveryKind::pasteOrClipboardRescue, "pasteOrClipboardRescue"},
      {DictationExternalDeliveryKind::legacyRecoveredClipboardCopy, "recoveredClipboardCopy"},
      {DictationExternalDeliveryKind::questionAnswerText, "questionAnswerText"},
  };
};

// An intent starts as prepared and moves to effectConfirmed once the text is known to have
// arrived. One still prepared at the next launch is marked ambiguous, because nobody can tell
// whether the write happened.
enum class DictationExternalDeliveryIntentState { prepared, legacyReadyForExplicitCopy, effectConfirmed, ambiguous };

template <>
struct RawValues<DictationExternalDeliveryIntentState> {
  static constexpr std::string_view typeName = "DictationExternalDeliveryIntentState";
  static constexpr std::pair<DictationExternalDeliveryIntentState, std::string_view> entries[] = {
      {DictationExternalDeliveryIntentState::prepared, "prepared"},
      {DictationExternalDeliveryIntentState::legacyReadyForExplicitCopy, "readyForExplicitCopy"},
      {DictationExternalDeliveryIntentState::effectConfirmed, "effectConfirmed"},
      {DictationExternalDeliveryIntentState::ambiguous, "ambiguous"},
  };
};

// The exact text of a dictation delivery.
struct DictationTextDeliveryPayload {
  // The coordinator fills this struct by position, as {2, text, source}, so the order of the
  // fields matters.
  std::int64_t schemaVersion = 2;
  std::string exactText;
  ResponseTextMutationSource mutationSource = ResponseTextMutationSource::fidelityArtifact;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static DictationTextDeliveryPayload fromJson(const json::Value& value);
  // The defaulted comparison of an intent uses this one for its payload, so it also decides when
  // two intents or slots are equal.
  friend bool operator==(const DictationTextDeliveryPayload& a, const DictationTextDeliveryPayload& b);
};

// The exact answer of a question-answer delivery.
struct QuestionAnswerDeliveryPayload {
  std::int64_t schemaVersion = 1;
  std::string exactAnswer;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static QuestionAnswerDeliveryPayload fromJson(const json::Value& value);
  friend bool operator==(const QuestionAnswerDeliveryPayload& a, const QuestionAnswerDeliveryPayload& b);
};

// The promise, written before a text leaves the system, that it is about to be delivered, and how far that got.
struct DictationExternalDeliveryIntent {
  std::int64_t schemaVersion = 2;
  Uuid id{Uuid::ByteArray{}};
  Uuid sessionID{Uuid::ByteArray{}};
  DictationExternalDeliveryKind kind = DictationExternalDeliveryKind::pasteOrClipboardRescue;
  // A pasteOrClipboardRescue intent is prepared with this payload set and the question-answer one
  // empty. Test for presence before reading.
  std::optional<DictationTextDeliveryPayload> dictationTextPayload;
  std::optional<QuestionAnswerDeliveryPayload> questionAnswerPayload;
  DictationExternalDeliveryIntentState state = DictationExternalDeliveryIntentState::prepared;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static DictationExternalDeliveryIntent fromJson(const json::Value& value);
  // Compares every field, state and dates included, so an intent differs from its own earlier
  // stage. Compare id to recognise the same intent.
  friend bool operator==(const DictationExternalDeliveryIntent&, const DictationExternalDeliveryIntent&) = default;
};

// The one intent slot: {"schemaVersion":1} when no intent is in force.
struct DictationExternalDeliveryIntentSlot {
  std::int64_t schemaVersion = 1;
  std::optional<DictationExternalDeliveryIntent> intent;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static DictationExternalDeliveryIntentSlot fromJson(const json::Value& value);
  friend bool operator==(const DictationExternalDeliveryIntentSlot&,
                         const DictationExternalDeliveryIntentSlot&) = default;
};

}  // namespace roridud

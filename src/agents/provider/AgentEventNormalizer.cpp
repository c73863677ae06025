/*
 * Reads one JSON line into an event by testing its lower-cased type, subtype and hook name against
 * a fixed sequence of rules, where the first match wins. Approval and question rules look at all
 * three names; the later ones look at the type alone. Detail text reaches the event by one of two
 * paths: the safe-detail rule, or the voice summary taken from the agent's own text. A result
 * tries the summary first and falls back to the safe-detail rule.
 */
#include "agents/provider/AgentEventNormalizer.hpp"

#include <initializer_list>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

// A member's value lower-cased when it is a string; missing and other values count as empty.
std::string lowerName(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return text::lowercased(found->get_ref<const std::string&>());
}

std::string hookName(const json::Value& object) {
  // The first key holding a string wins, even an empty one. Unlike firstPresent, a key with
  // another kind of value is passed over and the next one is tried.
  for (const std::string_view key : {"hook_event", "hookEvent", "notification_type"}) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return text::lowercased(found->get_ref<const std::string&>());
  }
  return {};
}

// The text shown for a provider's string: the speech gate's normalized text when it is safe, else its fixed
// notice (Chinese when the text holds a CJK ideograph), cut to 96 characters and trimmed. Not a string: empty.
std::string safeDetail(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return SafeSpeechPolicy::sanitize(value->get_ref<const std::string&>(),
                                    static_cast<std::int64_t>(AgentEventNormalizer::safeDetailCharacters),
                                    std::nullopt);
}

std::string safeDetailOfText(std::string_view text) {
  return SafeSpeechPolicy::sanitize(text, static_cast<std::int64_t>(AgentEventNormalizer::safeDetailCharacters),
                                    std::nullopt);
}

// The value of the first key present, whatever it holds: a present key that is not a string gives an empty
// detail rather than falling through to the next key.
const json::Value* firstPresent(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

std::string assistantText(const json::Value& object) {
  const auto item = object.find("item");
  // A string in the item's "text" is final, even when empty; message content is read only when the
  // item offers no such string.
  if (item != object.end() && item->is_object()) {
    const auto itemText = item->find("text");
    if (itemText != item->end() && itemText->is_string()) return itemText->get<std::string>();
  }
  const auto message = object.find("message");
  if (message == object.end() || !message->is_object()) return {};
  const auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return {};
  // An array holding anything but objects is not the shape of a message's content.
  for (const auto& part : *content) {
    // One such part empties the whole result, so this runs before any text is joined.
    if (!part.is_object()) return {};
  }
  std::string joined;
  // A flag rather than a test for empty joined text, because an empty first part still counts: the
  // parts "" and "a" give "\na".
  bool first = true;
  for (const auto& part : *content) {
    const auto partText = part.find("text");
    if (partText == part.end() || !partText->is_string()) continue;
    if (!first) joined += '\n';
    joined += partText->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

std::string voiceSummary(std::string_view text, const SpeechLanguagePolicy& languages) {
  return AgentVoiceSummaryContract::extract(text, languages).value_or(std::string());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<AgentEvent> AgentEventNormalizer::parse(std::string_view line, AgentSource /*source*/,
                                                      const SpeechLanguagePolicy& languages) {
  // Checked before parsing, so an oversized line costs no parse; a line of exactly the bound is
  // still read.
  if (line.size() > longestLineBytes) return std::nullopt;
  json::Value object;
  try {
    object = json::parse(line, {.mode = json::ParseMode::lenient});
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;

  const std::string type = lowerName(object, "type");
  const std::string subtype = lowerName(object, "subtype");
  const std::string hook = hookName(object);
  // The spaces keep a searched word from matching across the end of one name and the start of the
  // next.
  const std::string combined = type + " " + subtype + " " + hook;

  // Must come before the type rules: a "system" record with the subtype "permission_request" is an
  // approval, and would otherwise be taken as started.
  if (contains(combined, "permission") || contains(combined, "approval")) {
    return AgentEvent{AgentEventKind::approval, safeDetail(firstPresent(object, {"action", "tool_name", "message"}))};
  }
  if (contains(combined, "elicitation") || contains(combined, "question") || contains(combined, "idle_prompt")) {
    return AgentEvent{AgentEventKind::question, safeDetail(firstPresent(object, {"message", "prompt"}))};
  }
  if (contains(type, "turn.started") || type == "thread.started" || type == "system") {
    return AgentEvent{AgentEventKind::started, {}};
  }
  // Tested before "error", so a type holding both words counts as cancelled.
  if (contains(type, "cancel")) return AgentEvent{AgentEventKind::cancelled, {}};
  if (contains(type, "error")) {
    const auto message = object.find("message");
    return AgentEvent{AgentEventKind::failed, safeDetail(message == object.end() ? nullptr : &*message)};
  }
  if (type == "result") {
    const auto isError = object.find("is_error");
    // Only a boolean true marks failure; a missing or differently typed "is_error" leaves the
    // result completed.
    const bool failed = isError != object.end() && isError->is_boolean() && isError->get<bool>();
    const auto result = object.find("result");
    const std::string resultText = result != object.end() && result->is_string() ? result->get<std::string>() : "";
    std::string detail = voiceSummary(resultText, languages);
    // Without a voice summary the detail comes from the reported text, passed through the
    // safe-detail rule and its shorter limit.
    if (detail.empty()) detail = safeDetailOfText(AgentVoiceSummaryContract::reportedText(resultText, languages));
    return AgentEvent{failed ? AgentEventKind::failed : AgentEventKind::completed, std::move(detail)};
  }
  if (contains(type, "turn.completed")) return AgentEvent{AgentEventKind::completed, {}};
  if (type == "assistant" || contains(type, "item.completed") || contains(type, "item.updated")) {
    // The event is returned even when no summary was found; its detail is then empty.
    return AgentEvent{AgentEventKind::progress, voiceSummary(assistantText(object), languages)};
  }
  return std::nullopt;
}

}  // namespace roridud

#include "gateway/TurnJournalPayloads.hpp"

#include "base/Json.hpp"

namespace roridud {

bool TurnJournalEntry::isStyleRelevant() const {
  const bool styleMode = mode == "dictation" || mode == "agent" || mode == "thought";
  return styleMode && (!rawText.empty() || !finalText.empty());
}

json::Value TurnJournalEntry::toJson() const {
  return json::Value{{"at", json::fromDate(at)},
                     {"mode", mode},
                     {"appName", appName},
                     {"rawText", rawText},
                     {"finalText", finalText}};
}

TurnJournalEntry TurnJournalEntry::fromJson(const json::Value& value) {
  return TurnJournalEntry{json::get<Date>(value, "at"), json::get<std::string>(value, "mode"),
                          json::get<std::string>(value, "appName"), json::get<std::string>(value, "rawText"),
                          json::get<std::string>(value, "finalText")};
}

json::Value TurnJournalPagePayload::toJson() const {
  json::Value list = json::Value::array();
  for (const auto& entry : entries) list.push_back(entry.toJson());
  return json::Value{{"startIndex", startIndex}, {"entries", std::move(list)}};
}

TurnJournalPagePayload TurnJournalPagePayload::fromJson(const json::Value& value) {
  TurnJournalPagePayload page;
  page.startIndex = json::get<std::int64_t>(value, "startIndex");
  for (const auto& entry : json::getArray(value, "entries")) page.entries.push_back(TurnJournalEntry::fromJson(entry));
  return page;
}

json::Value TurnJournalMetaPayload::toJson() const {
  json::Value value{{"nextEntryIndex", nextEntryIndex}, {"lastDistilledAtIndex", lastDistilledAtIndex}};
  if (styleRelevantSinceDistill) value["styleRelevantSinceDistill"] = *styleRelevantSinceDistill;
  return value;
}

TurnJournalMetaPayload TurnJournalMetaPayload::fromJson(const json::Value& value) {
  return TurnJournalMetaPayload{json::get<std::int64_t>(value, "nextEntryIndex"),
                                json::get<std::int64_t>(value, "lastDistilledAtIndex"),
                                json::getOptional<std::int64_t>(value, "styleRelevantSinceDistill")};
}

json::Value StyleProfilePayload::toJson() const {
  return json::Value{
      {"markdown", markdown}, {"updatedAt", json::fromDate(updatedAt)}, {"sampleTurnCount", sampleTurnCount}};
}

StyleProfilePayload StyleProfilePayload::fromJson(const json::Value& value) {
  return StyleProfilePayload{json::get<std::string>(value, "markdown"), json::get<Date>(value, "updatedAt"),
                             json::get<std::int64_t>(value, "sampleTurnCount")};
}

}  // namespace roridud

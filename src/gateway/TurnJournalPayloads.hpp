#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The payloads the turn journal keeps in its "Journal" records, encoded as JSON with sorted keys and dates as
// seconds since 2001-01-01T00:00:00Z. Decoding demands every member (but styleRelevantSinceDistill) and
// ignores members it does not know.

// One journaled turn.
struct TurnJournalEntry {
  Date at;
  std::string mode;     // "dictation", "agent" ("thought" is also recognized)
  std::string appName;  // the application frontmost when the turn started
  std::string rawText;
  std::string finalText;

  // A dictation, agent or thought turn with some text: the turns a writing style is learned from.
  [[nodiscard]] bool isStyleRelevant() const;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static TurnJournalEntry fromJson(const json::Value& value);
  friend bool operator==(const TurnJournalEntry&, const TurnJournalEntry&) = default;
};

// Up to 40 consecutive entries starting at a multiple of 40.
struct TurnJournalPagePayload {
  std::int64_t startIndex = 0;
  std::vector<TurnJournalEntry> entries;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static TurnJournalPagePayload fromJson(const json::Value& value);
  friend bool operator==(const TurnJournalPagePayload&, const TurnJournalPagePayload&) = default;
};

struct TurnJournalMetaPayload {
  std::int64_t nextEntryIndex = 0;        // the number of entries ever appended
  std::int64_t lastDistilledAtIndex = 0;  // the distillation mark
  std::optional<std::int64_t> styleRelevantSinceDistill;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static TurnJournalMetaPayload fromJson(const json::Value& value);
  friend bool operator==(const TurnJournalMetaPayload&, const TurnJournalMetaPayload&) = default;
};

// A short Markdown description of how the user writes, distilled by the gateway.
struct StyleProfilePayload {
  std::string markdown;
  Date updatedAt;
  std::int64_t sampleTurnCount = 0;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static StyleProfilePayload fromJson(const json::Value& value);
  friend bool operator==(const StyleProfilePayload&, const StyleProfilePayload&) = default;
};

// A sample to distill, with the journal positions it was captured at.
struct TurnJournalDistillationBatch {
  std::string sampleText;
  std::int64_t fromEntryIndex = 0;
  std::int64_t throughEntryIndex = 0;
  std::int64_t relevantEntryCount = 0;
  std::int64_t sampleEntryCount = 0;

  friend bool operator==(const TurnJournalDistillationBatch&, const TurnJournalDistillationBatch&) = default;
};

}  // namespace roridud

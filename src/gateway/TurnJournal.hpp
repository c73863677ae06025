#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "base/async/Clock.hpp"
#include "foundation/OwnerID.hpp"
#include "gateway/TurnJournalPayloads.hpp"
#include "gateway/TurnJournalStorage.hpp"

namespace roridud {

enum class TurnJournalPersistenceError {
  invalidPayload,      // a payload could not be decoded
  invalidPage,         // a page breaks the page rules, or is already full when appended to
  invalidMeta,         // a counter would overflow
  nonContiguousPages,  // the stored pages do not form one run
};

std::string_view describe(TurnJournalPersistenceError error);

// A bounded, encrypted history of one owner's recent turns, from which a writing-style profile is distilled.
// It lives in the store's "Journal" records: one meta record, up to 25 pages of up to 40 entries used as a
// ring, and the style profile. An append writes its page and the meta in one transaction; a failed write is
// checked against what the store holds before it is reported, and one whose effect cannot be told blocks every
// later write of this object.
// Threading: any thread; every operation holds `lock_` from start to end, store calls included (lock order:
// the journal, then the store's queue).
class TurnJournal {
 public:
  static constexpr std::int64_t entriesPerPage = 40;
  static constexpr std::int64_t pageSlots = 25;
  static constexpr std::string_view metaID = "journal_meta";
  static constexpr std::string_view styleProfileID = "style_profile";

  // Reconciles the stored state; never fails: a failed reconciliation blocks writes.
  TurnJournal(OwnerID ownerID, std::shared_ptr<TurnJournalStorage> store, Clock& clock);

  // Appends the entry as the next index; true when it is durably stored.
  [[nodiscard]] bool append(const TurnJournalEntry& entry);

  // The stored profile; nothing when there is none or it cannot be read. Answers while writes are blocked.
  [[nodiscard]] std::optional<StyleProfilePayload> styleProfile();
  // Overwrites the profile with an empty one; the distillation mark is not touched.
  [[nodiscard]] bool clearStyleProfile();
  // The newest style-relevant turns that fit `maxCharacters`, with the journal positions to commit against.
  [[nodiscard]] std::optional<TurnJournalDistillationBatch> captureDistillationBatch(std::int64_t maxCharacters);
  // Stores the profile and moves the mark to the batch's end in one transaction, if the batch still matches.
  [[nodiscard]] bool commitDistilled(const TurnJournalDistillationBatch& batch, const StyleProfilePayload& profile);

  [[nodiscard]] TurnJournalMetaPayload meta() const;
  [[nodiscard]] bool writesBlocked() const;
  [[nodiscard]] std::optional<std::string> persistenceFailureCode() const;

  // "journal_page_" and the slot in decimal.
  [[nodiscard]] static std::string pageID(std::int64_t slot);

  // Lines "[mode] text" from the newest entry back, as long as they fit the budget in characters (a line break
  // counting one); returned oldest first with the number of lines. `entries` is oldest first.
  struct Sample {
    std::string text;
    std::int64_t entryCount = 0;
  };
  [[nodiscard]] static Sample renderSample(const std::vector<TurnJournalEntry>& entries, std::int64_t maxCharacters);

 private:
  enum class AppendVerdict { landed, notLanded, unknown };

  template <class Payload>
  std::optional<Payload> loadPayloadIfPresent(std::string_view id);
  TurnJournalRecord makeRecord(const json::Value& payload, std::string_view id);
  template <class Payload>
  void savePayload(const Payload& payload, std::string_view id);
  static void validate(const TurnJournalPagePayload& page, std::int64_t slot);
  static void validate(std::vector<TurnJournalPagePayload>& pageSet);
  std::vector<TurnJournalPagePayload> loadValidatedPages();
  std::vector<std::pair<std::int64_t, TurnJournalEntry>> indexedEntriesLocked();
  static std::int64_t relevantCount(const std::vector<TurnJournalPagePayload>& pages, std::int64_t startingAt);
  void reconcileOnStartup();
  std::pair<AppendVerdict, std::optional<TurnJournalMetaPayload>> resolveFailedAppend(std::int64_t index,
                                                                                      const TurnJournalEntry& entry);
  void recordFailure(std::string code);

  std::shared_ptr<TurnJournalStorage> store_;
  OwnerID ownerID_;
  Clock& clock_;
  mutable std::mutex lock_;
  TurnJournalMetaPayload meta_{0, 0, 0};
  bool startupWriteBlocked_ = false;
  std::optional<std::string> persistenceFailureCode_;
};

}  // namespace roridud

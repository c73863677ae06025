#include "gateway/TurnJournal.hpp"

#include <algorithm>
#include <limits>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"

namespace roridud {

namespace {

using JournalFailure = Error<TurnJournalPersistenceError>;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::string_view describe(TurnJournalPersistenceError error) {
  switch (error) {
    case TurnJournalPersistenceError::invalidPayload:
      return "A turn journal payload could not be decoded.";
    case TurnJournalPersistenceError::invalidPage:
      return "A turn journal page breaks the page rules.";
    case TurnJournalPersistenceError::invalidMeta:
      return "A turn journal counter would overflow.";
    case TurnJournalPersistenceError::nonContiguousPages:
      return "The stored turn journal pages do not form one run.";
  }
  return "Turn journal persistence failed.";
}

std::string TurnJournal::pageID(std::int64_t slot) { return "journal_page_" + std::to_string(slot); }

TurnJournal::TurnJournal(OwnerID ownerID, std::shared_ptr<TurnJournalStorage> store, Clock& clock)
    : store_(std::move(store)), ownerID_(std::move(ownerID)), clock_(clock) {
  std::lock_guard guard(lock_);
  reconcileOnStartup();
}

// --- Records ---------------------------------------------------------------------------------------------------

template <class Payload>
std::optional<Payload> TurnJournal::loadPayloadIfPresent(std::string_view id) {
  auto record = store_->load(id, ownerID_);
  if (!record) return std::nullopt;
  try {
    return Payload::fromJson(json::parse(ByteView(record->payload), {json::ParseMode::lenient}));
  } catch (const json::JsonException&) {
    throw JournalFailure(TurnJournalPersistenceError::invalidPayload);
  }
}

TurnJournalRecord TurnJournal::makeRecord(const json::Value& payload, std::string_view id) {
  const Bytes encoded = toBytes(json::write(payload));
  const auto existing = store_->load(id, ownerID_);
  const Date now = clock_.wallNow();
  return TurnJournalRecord{std::string(id), ownerID_, encoded, existing ? existing->createdAt : now, now};
}

template <class Payload>
void TurnJournal::savePayload(const Payload& payload, std::string_view id) {
  try {
    store_->save(makeRecord(payload.toJson(), id));
  } catch (...) {
    const auto error = std::current_exception();
    // The write may have landed although it reported failure: what the store holds decides.
    try {
      if (auto stored = loadPayloadIfPresent<Payload>(id); stored && *stored == payload) return;
    } catch (...) {
    }
    std::rethrow_exception(error);
  }
}

// --- Pages -----------------------------------------------------------------------------------------------------

void TurnJournal::validate(const TurnJournalPagePayload& page, std::int64_t slot) {
  const auto count = static_cast<std::int64_t>(page.entries.size());
  if (page.startIndex < 0 || page.startIndex % entriesPerPage != 0 ||
      (page.startIndex / entriesPerPage) % pageSlots != slot || count < 1 || count > entriesPerPage ||
      page.startIndex > int64Max - count) {
    throw JournalFailure(TurnJournalPersistenceError::invalidPage);
  }
}

void TurnJournal::validate(std::vector<TurnJournalPagePayload>& pageSet) {
  std::sort(pageSet.begin(), pageSet.end(), [](const auto& a, const auto& b) { return a.startIndex < b.startIndex; });
  for (std::size_t i = 1; i < pageSet.size(); ++i) {
    const auto& previous = pageSet[i - 1];
    if (static_cast<std::int64_t>(previous.entries.size()) != entriesPerPage ||
        pageSet[i].startIndex != previous.startIndex + entriesPerPage) {
      throw JournalFailure(TurnJournalPersistenceError::nonContiguousPages);
    }
  }
}

std::vector<TurnJournalPagePayload> TurnJournal::loadValidatedPages() {
  std::vector<TurnJournalPagePayload> pages;
  for (std::int64_t slot = 0; slot < pageSlots; ++slot) {
    auto page = loadPayloadIfPresent<TurnJournalPagePayload>(pageID(slot));
    if (!page) continue;
    validate(*page, slot);
    pages.push_back(std::move(*page));
  }
  validate(pages);
  return pages;
}

std::vector<std::pair<std::int64_t, TurnJournalEntry>> TurnJournal::indexedEntriesLocked() {
  std::vector<std::pair<std::int64_t, TurnJournalEntry>> entries;
  for (auto& page : loadValidatedPages()) {
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      entries.emplace_back(page.startIndex + static_cast<std::int64_t>(i), std::move(page.entries[i]));
    }
  }
  return entries;
}

std::int64_t TurnJournal::relevantCount(const std::vector<TurnJournalPagePayload>& pages, std::int64_t startingAt) {
  std::int64_t count = 0;
  for (const auto& page : pages) {
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      if (page.startIndex + static_cast<std::int64_t>(i) >= startingAt && page.entries[i].isStyleRelevant()) ++count;
    }
  }
  return count;
}

// --- Start-up --------------------------------------------------------------------------------------------------

void TurnJournal::reconcileOnStartup() {
  try {
    const auto stored = loadPayloadIfPresent<TurnJournalMetaPayload>(metaID);
    const auto pages = loadValidatedPages();
    std::int64_t next = 0;
    for (const auto& page : pages) {
      next = std::max(next, page.startIndex + static_cast<std::int64_t>(page.entries.size()));
    }
    const std::int64_t last = std::clamp<std::int64_t>(stored ? stored->lastDistilledAtIndex : 0, 0, next);
    std::int64_t relevant = 0;
    if (stored && stored->styleRelevantSinceDistill && *stored->styleRelevantSinceDistill >= 0 &&
        stored->nextEntryIndex == next && *stored->styleRelevantSinceDistill <= next - last) {
      relevant = *stored->styleRelevantSinceDistill;
    } else {
      relevant = relevantCount(pages, last);
    }
    meta_ = TurnJournalMetaPayload{next, last, relevant};
    if (!stored || !stored->styleRelevantSinceDistill || *stored != meta_) savePayload(meta_, metaID);
    persistenceFailureCode_.reset();
  } catch (...) {
    startupWriteBlocked_ = true;
    recordFailure("startup_reconciliation_failed");
  }
}

// --- Appending -------------------------------------------------------------------------------------------------

bool TurnJournal::append(const TurnJournalEntry& entry) {
  std::lock_guard guard(lock_);
  if (startupWriteBlocked_) {
    recordFailure("startup_state_unreadable");
    return false;
  }
  const std::int64_t index = meta_.nextEntryIndex;
  if (index == int64Max) {
    startupWriteBlocked_ = true;
    recordFailure("journal_index_exhausted");
    return false;
  }
  const std::int64_t slot = (index / entriesPerPage) % pageSlots;
  const std::int64_t pageStart = (index / entriesPerPage) * entriesPerPage;
  try {
    std::vector<TurnJournalEntry> entries;
    if (auto page = loadPayloadIfPresent<TurnJournalPagePayload>(pageID(slot))) {
      validate(*page, slot);
      // A page of an earlier lap of the ring is replaced; its entries are gone.
      if (page->startIndex == pageStart) entries = std::move(page->entries);
    }
    if (static_cast<std::int64_t>(entries.size()) >= entriesPerPage) {
      throw JournalFailure(TurnJournalPersistenceError::invalidPage);
    }
    entries.push_back(entry);
    std::int64_t relevant = meta_.styleRelevantSinceDistill.value_or(0);
    if (relevant == int64Max) throw JournalFailure(TurnJournalPersistenceError::invalidMeta);
    if (entry.isStyleRelevant()) ++relevant;
    const TurnJournalMetaPayload next{index + 1, meta_.lastDistilledAtIndex, relevant};
    store_->saveAtomically({makeRecord(TurnJournalPagePayload{pageStart, std::move(entries)}.toJson(), pageID(slot)),
                            makeRecord(next.toJson(), metaID)});
    meta_ = next;
    persistenceFailureCode_.reset();
    return true;
  } catch (...) {
    auto [verdict, stored] = resolveFailedAppend(index, entry);
    switch (verdict) {
      case AppendVerdict::landed:
        meta_ = *stored;
        persistenceFailureCode_.reset();
        return true;
      case AppendVerdict::notLanded:
        recordFailure("append_commit_failed");
        return false;
      case AppendVerdict::unknown:
        startupWriteBlocked_ = true;
        recordFailure("append_commit_ambiguous");
        return false;
    }
    return false;
  }
}

std::pair<TurnJournal::AppendVerdict, std::optional<TurnJournalMetaPayload>> TurnJournal::resolveFailedAppend(
    std::int64_t index, const TurnJournalEntry& entry) {
  const std::int64_t slot = (index / entriesPerPage) % pageSlots;
  const std::int64_t pageStart = (index / entriesPerPage) * entriesPerPage;
  const auto position = static_cast<std::size_t>(index % entriesPerPage);
  std::optional<TurnJournalMetaPayload> stored;
  std::optional<TurnJournalPagePayload> page;
  try {
    stored = loadPayloadIfPresent<TurnJournalMetaPayload>(metaID);
    page = loadPayloadIfPresent<TurnJournalPagePayload>(pageID(slot));
    if (page) validate(*page, slot);
  } catch (...) {
    return {AppendVerdict::unknown, std::nullopt};
  }
  if (!stored) return {AppendVerdict::unknown, std::nullopt};
  const bool pageOfIndex = page && page->startIndex == pageStart;
  if (stored->nextEntryIndex == index + 1 && pageOfIndex && page->entries.size() > position &&
      page->entries[position] == entry) {
    return {AppendVerdict::landed, stored};
  }
  if (stored->nextEntryIndex == index) {
    if (pageOfIndex && page->entries.size() != position) return {AppendVerdict::unknown, std::nullopt};
    return {AppendVerdict::notLanded, std::nullopt};
  }
  return {AppendVerdict::unknown, std::nullopt};
}

void TurnJournal::recordFailure(std::string code) {
  Log::write("Turn journal persistence unavailable (" + code + ")");
  persistenceFailureCode_ = std::move(code);
}

// --- Style profile and distillation ----------------------------------------------------------------------------

std::optional<StyleProfilePayload> TurnJournal::styleProfile() {
  std::lock_guard guard(lock_);
  try {
    auto profile = loadPayloadIfPresent<StyleProfilePayload>(styleProfileID);
    persistenceFailureCode_.reset();
    return profile;
  } catch (...) {
    recordFailure("style_profile_read_failed");
    return std::nullopt;
  }
}

bool TurnJournal::clearStyleProfile() {
  std::lock_guard guard(lock_);
  if (startupWriteBlocked_) return false;
  try {
    savePayload(StyleProfilePayload{"", clock_.wallNow(), 0}, styleProfileID);
    persistenceFailureCode_.reset();
    return true;
  } catch (...) {
    recordFailure("style_profile_clear_failed");
    return false;
  }
}

TurnJournal::Sample TurnJournal::renderSample(const std::vector<TurnJournalEntry>& entries,
                                              std::int64_t maxCharacters) {
  const std::int64_t budget = std::max<std::int64_t>(maxCharacters, 0);
  std::vector<std::string> taken;
  std::int64_t total = 0;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    std::string line = "[" + entry->mode + "] " + (entry->rawText.empty() ? entry->finalText : entry->rawText);
    const auto cost = static_cast<std::int64_t>(text::graphemeCount(line)) + (taken.empty() ? 0 : 1);
    // The first line that does not fit ends the sample: no older line is taken, even a shorter one.
    if (cost > budget - total) break;
    total += cost;
    taken.push_back(std::move(line));
  }
  Sample sample;
  sample.entryCount = static_cast<std::int64_t>(taken.size());
  for (auto line = taken.rbegin(); line != taken.rend(); ++line) {
    if (line != taken.rbegin()) sample.text += "\n";
    sample.text += *line;
  }
  return sample;
}

std::optional<TurnJournalDistillationBatch> TurnJournal::captureDistillationBatch(std::int64_t maxCharacters) {
  std::lock_guard guard(lock_);
  if (startupWriteBlocked_) return std::nullopt;
  std::vector<std::pair<std::int64_t, TurnJournalEntry>> indexed;
  try {
    indexed = indexedEntriesLocked();
  } catch (...) {
    recordFailure("distill_batch_read_failed");
    return std::nullopt;
  }
  // The sample always comes from the newest retained turns, not only those after the mark.
  std::vector<TurnJournalEntry> kept;
  for (auto& [index, entry] : indexed) {
    if (index < meta_.nextEntryIndex && entry.isStyleRelevant()) kept.push_back(std::move(entry));
  }
  const Sample sample = renderSample(kept, maxCharacters);
  persistenceFailureCode_.reset();
  return TurnJournalDistillationBatch{sample.text, meta_.lastDistilledAtIndex, meta_.nextEntryIndex,
                                      std::max<std::int64_t>(meta_.styleRelevantSinceDistill.value_or(0), 0),
                                      sample.entryCount};
}

bool TurnJournal::commitDistilled(const TurnJournalDistillationBatch& batch, const StyleProfilePayload& profile) {
  std::lock_guard guard(lock_);
  const std::int64_t journalRelevant = std::max<std::int64_t>(meta_.styleRelevantSinceDistill.value_or(0), 0);
  if (startupWriteBlocked_ || batch.fromEntryIndex != meta_.lastDistilledAtIndex ||
      batch.throughEntryIndex < batch.fromEntryIndex || meta_.nextEntryIndex < batch.throughEntryIndex ||
      batch.relevantEntryCount < 0 || journalRelevant < batch.relevantEntryCount) {
    return false;
  }
  // Turns journaled while the gateway was distilling stay counted.
  const TurnJournalMetaPayload next{meta_.nextEntryIndex, batch.throughEntryIndex,
                                    journalRelevant - batch.relevantEntryCount};
  try {
    store_->saveAtomically({makeRecord(profile.toJson(), styleProfileID), makeRecord(next.toJson(), metaID)});
  } catch (...) {
    std::optional<TurnJournalMetaPayload> storedMeta;
    std::optional<StyleProfilePayload> storedProfile;
    try {
      storedMeta = loadPayloadIfPresent<TurnJournalMetaPayload>(metaID);
    } catch (...) {
    }
    try {
      storedProfile = loadPayloadIfPresent<StyleProfilePayload>(styleProfileID);
    } catch (...) {
    }
    if (storedMeta != next) {
      // The mark stays where it was, so the same turns are distilled again later.
      recordFailure("style_profile_commit_failed");
      return false;
    }
    if (storedProfile != profile) {
      startupWriteBlocked_ = true;
      recordFailure("style_profile_commit_ambiguous");
      return false;
    }
  }
  meta_ = next;
  persistenceFailureCode_.reset();
  return true;
}

// --- Observers -------------------------------------------------------------------------------------------------

TurnJournalMetaPayload TurnJournal::meta() const {
  std::lock_guard guard(lock_);
  return meta_;
}

bool TurnJournal::writesBlocked() const {
  std::lock_guard guard(lock_);
  return startupWriteBlocked_;
}

std::optional<std::string> TurnJournal::persistenceFailureCode() const {
  std::lock_guard guard(lock_);
  return persistenceFailureCode_;
}

}  // namespace roridud

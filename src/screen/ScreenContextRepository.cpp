/*
 * Stores accepted screen text for a limited time, hands out references to it, and deletes it once
 * it expires or is cleared. saveRef validates an item, writes it and returns a reference bound to
 * the gate's current epoch; resolveExact turns that reference back into text only while the same
 * epoch is open. Expirations are kept in a map with one timer, both guarded by expirationMutex_. A
 * purge ends either by arming a retry or by asking queue_ for a fresh scan that sets the timer
 * again. Closing the gate also wipes the indexes of the sources handed out.
 */
#include "screen/ScreenContextRepository.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/RuntimeNumericSafety.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "screen/GatedScreenContextSource.hpp"

namespace roridud {

namespace {

constexpr std::string_view kNotUntrusted = "Screen context must remain untrusted, ephemeral, and pixel-free.";
constexpr std::string_view kEmpty = "Empty screen context cannot be saved.";
constexpr std::string_view kTooLong = "Screen context exceeds the local OCR bound.";
constexpr std::string_view kBadReceiptIdentity = "Invalid screen context receipt identity.";
constexpr std::string_view kReceiptMismatch = "Screen context receipt does not match the accepted OCR text.";
constexpr std::string_view kExpiredBeforePersistence = "Screen context expired before persistence.";
constexpr std::string_view kRetrievalDisabled = "Screen context retrieval is disabled.";
constexpr std::string_view kChangedDuringPersistence = "Screen context changed while the capture was being persisted.";
constexpr double kRetrySeconds = 5;
constexpr double kMaximumTimerDelaySeconds = 86'400;
constexpr double kDateTolerance = 0.001;

bool isRecordNotFound(const LocalStoreFailure& failure) { return failure.code() == LocalStoreError::recordNotFound; }

[[noreturn]] void refuse(std::string_view message) { throw local_store_error::invalidStateTransition(message); }

bool withinTolerance(Date a, Date b) {
  const double difference = std::fabs(a.secondsSince(b));
  return !std::isnan(difference) && difference <= kDateTolerance;
}

}  // namespace

// --- The gate ---------------------------------------------------------------------------------------------

ScreenContextRetrievalGate::Reading ScreenContextRetrievalGate::read() const {
  std::lock_guard lock(mutex_);
  return {enabled_, epoch_};
}

bool ScreenContextRetrievalGate::isOpenUnder(std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  return enabled_ && epoch_ == epoch;
}

void ScreenContextRetrievalGate::enable() {
  std::lock_guard lock(mutex_);
  if (enabled_) return;
  enabled_ = true;
  // The epoch moves on each real change of state: open under 5, closed as 6, reopened as 7. A
  // reference from epoch 5 therefore stays dead after the reopening, while a repeated enable
  // returns above and leaves current references valid.
  ++epoch_;
}

void ScreenContextRetrievalGate::disable() {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  enabled_ = false;
  ++epoch_;
}

// --- The repository ---------------------------------------------------------------------------------------

ScreenContextRepository::ScreenContextRepository(OwnerID ownerID, SecureLocalStore& store, Clock& clock)
    : ownerID_(std::move(ownerID)), store_(store), clock_(clock), queue_("screen-context", clock) {
  // The map of expirations lives in memory only, so records already in the store are found by this
  // first scan; without it they would have no timer.
  requestExpirationMaintenance();
}

ScreenContextRepository::~ScreenContextRepository() {
  TimerHandle timer;
  {
    std::lock_guard lock(expirationMutex_);
    tornDown_ = true;
    ++expirationTimerGeneration_;
    timer = std::exchange(expirationTimer_, TimerHandle{});
    expirationTimerFireAt_.reset();
  }
  timer.cancel();
}

std::string ScreenContextRepository::digest(std::string_view text) { return crypto::sha256Hex(text); }

ScreenContextRepository::Prepared ScreenContextRepository::prepare(const ScreenContextItem& item) const {
  const ScreenContextReceipt& receipt = item.receipt;
  if (item.mayAuthorize || item.mayTriggerSideEffects || item.mayCreatePermanentMemory || receipt.rawFramePersisted ||
      receipt.rawFrameUploaded || !(receipt.expiresAt > clock_.wallNow())) {
    refuse(kNotUntrusted);
  }
  // The trimmed text is what gets counted, hashed and stored, so the receipt must have been made
  // over the trimmed text too: "  abc " counts as 3 characters.
  const std::string text(text::trimmed(item.untrustedText));
  if (text.empty()) refuse(kEmpty);
  const auto characters = static_cast<std::int64_t>(text::graphemeCount(text));
  if (characters > kMaximumCharacters) refuse(kTooLong);
  if (receipt.receiptID.empty() || receipt.receiptID.size() > 128) refuse(kBadReceiptIdentity);
  std::string textDigest = digest(text);
  if (textDigest != receipt.textDigest || receipt.characterCount != characters) refuse(kReceiptMismatch);
  ContextRecord record{.id = StableRuntimeID<ContextRecordIDScope>(receipt.receiptID),
                       .ownerID = ownerID_,
                       .sourceID = std::string(kSourceID),
                       .dataClass = std::string(kDataClass),
                       .provenance = "screen-ocr:" + receipt.bundleIdentifier + ":" + textDigest,
                       .content = text,
                       .expiresAt = receipt.expiresAt,
                       .createdAt = receipt.capturedAt,
                       .updatedAt = receipt.capturedAt};
  return {std::move(record), std::move(textDigest)};
}

ScreenContextRef ScreenContextRepository::saveRef(const ScreenContextItem& item) {
  Prepared prepared = prepare(item);
  const ContextRecord& record = prepared.record;
  (void)purgeTrackedExpired();
  // prepare() has checked the expiry, but the purge above takes time, in which a capture near its
  // end may run out.
  if (!record.expiresAt || !(*record.expiresAt > clock_.wallNow())) refuse(kExpiredBeforePersistence);
  const ScreenContextRetrievalGate::Reading before = gate_->read();
  if (!before.enabled) refuse(kRetrievalDisabled);
  store_.save(record);
  // Tracked before the gate is looked at again, so that the timer still covers the record if the
  // deletion further down fails.
  trackExpiration(record);
  // The epoch read before the write must still hold. If the gate went from 5 to 7 during the save
  // it is open again, yet the record belongs to the ended period and is deleted below.
  if (gate_->isOpenUnder(before.epoch)) {
    requestExpirationMaintenance();
    const ScreenContextReceipt& receipt = item.receipt;
    return ScreenContextRef{.ownerID = ownerID_,
                            .sourceID = std::string(kSourceID),
                            .recordID = record.id,
                            .retrievalEpoch = before.epoch,
                            .capturedAt = record.createdAt,
                            .validUntil = receipt.expiresAt,
                            .textDigest = prepared.textDigest,
                            .characterCount = static_cast<std::int64_t>(text::graphemeCount(record.content)),
                            .bundleIdentifier = receipt.bundleIdentifier,
                            .applicationName = receipt.applicationName,
                            .windowTitle = receipt.windowTitle,
                            .purpose = receipt.purpose};
  }
  // The gate closed or reopened while the record was written: it must not outlive that period.
  try {
    tombstoneAndDelete(record);
  } catch (const LocalStoreFailure& failure) {
    // recordNotFound means the record is already gone, for example through a clear() that ran
    // meanwhile. After another failure it may still be in the store, so retrieval is closed to
    // keep it from being found.
    if (!isRecordNotFound(failure)) disableRetrieval();
  } catch (const std::exception&) {
    disableRetrieval();
  }
  requestExpirationMaintenance();
  refuse(kChangedDuringPersistence);
}

Task<ScreenContextRef> ScreenContextRepository::saveRefOnQueue(ScreenContextItem item) {
  return savedHere(std::move(item)).on(queue_);
}

Task<ScreenContextRef> ScreenContextRepository::savedHere(ScreenContextItem item) { co_return saveRef(item); }

// Answers nothing for a reference that no longer matches, and passes on store failures other than
// recordNotFound. The cheap tests come first, so a foreign, stale or expired reference costs no
// load.
std::optional<ContextHit> ScreenContextRepository::resolveExact(const ScreenContextRef& reference) {
  if (!(reference.ownerID == ownerID_) || reference.sourceID != kSourceID) return std::nullopt;
  if (!gate_->isOpenUnder(reference.retrievalEpoch)) return std::nullopt;
  if (!(reference.validUntil > clock_.wallNow())) return std::nullopt;
  std::optional<ContextRecord> loaded;
  try {
    loaded = store_.load<ContextRecord>(reference.recordID.rawValue(), ownerID_);
  } catch (const LocalStoreFailure& failure) {
    if (isRecordNotFound(failure)) return std::nullopt;
    throw;
  }
  const ContextRecord& record = *loaded;
  const std::string recordDigest = digest(record.content);
  const Date checkedAt = clock_.wallNow();
  // Loading and hashing take time, so gate and expiry are tested again, and the gate once more
  // just before the hit is built. checkedAt is read once, so that the reference and the record are
  // judged by the same moment.
  if (!gate_->isOpenUnder(reference.retrievalEpoch)) return std::nullopt;
  if (!(reference.validUntil > checkedAt)) return std::nullopt;
  if (record.sourceID != kSourceID || record.dataClass != std::optional<std::string>(std::string(kDataClass))) {
    return std::nullopt;
  }
  if (!(record.id == reference.recordID)) return std::nullopt;
  if (!withinTolerance(reference.capturedAt, record.createdAt)) return std::nullopt;
  if (!record.expiresAt || !withinTolerance(reference.validUntil, *record.expiresAt)) return std::nullopt;
  if (!(*record.expiresAt > checkedAt)) return std::nullopt;
  // The digest is computed from the loaded text, not read from a stored field, so text replaced
  // under the same ID no longer resolves.
  if (recordDigest != reference.textDigest) return std::nullopt;
  if (static_cast<std::int64_t>(text::graphemeCount(record.content)) != reference.characterCount) return std::nullopt;
  if (record.provenance != "screen-ocr:" + reference.bundleIdentifier + ":" + reference.textDigest) return std::nullopt;
  if (record.content.empty()) return std::nullopt;
  if (!gate_->isOpenUnder(reference.retrievalEpoch)) return std::nullopt;
  const std::string id = record.id.rawValue();
  return ContextHit{.sourceID = std::string(kSourceID),
                    .recordID = id,
                    .dataClass = std::string(kDataClass),
                    .untrustedText = record.content,
                    .relevance = 1.0,
                    .citation = ContextCitation{std::string(kSourceID), id, "roridud-screen-ref:" + id,
                                                "Screen context - " + reference.applicationName},
                    .provenance = record.provenance,
                    .retrievedAt = checkedAt,
                    .validUntil = record.expiresAt,
                    .policy = UntrustedContextPolicy::canonical()};
}

void ScreenContextRepository::tombstoneAndDelete(const ContextRecord& record) {
  const Date now = clock_.wallNow();
  const std::string id = record.id.rawValue();
  // The tombstone's ID is derived from the record's: "abc" gives "tombstone_abc". logicalClock is
  // the time in whole milliseconds, so 1.5 seconds after the Unix epoch gives 1500.
  const TombstoneRecord tombstone{
      .id = StableRuntimeID<TombstoneIDScope>("tombstone_" + id),
      .ownerID = ownerID_,
      .deletedRecordKind = "context",
      .deletedRecordID = id,
      .logicalClock = RuntimeNumericSafety::clampedUInt64(now.unixSeconds() * 1000, RoundingRule::towardZero,
                                                          std::numeric_limits<std::uint64_t>::max()),
      .createdAt = now,
      .updatedAt = now};
  store_.deleteContext(id, ownerID_, tombstone);
  untrack(id);
}

void ScreenContextRepository::untrack(const std::string& id) {
  std::lock_guard lock(expirationMutex_);
  trackedExpirations_.erase(id);
}

std::vector<ContextRecord> ScreenContextRepository::allScreenRecords(std::int64_t pageSize) {
  // At least 1, because with a limit of 0 no page could be shorter than the limit and the loop
  // below would not end.
  const std::int64_t limit = std::clamp<std::int64_t>(pageSize, 1, 10'000);
  std::vector<ContextRecord> found;
  for (std::int64_t offset = 0;; offset += limit) {
    const std::vector<ContextRecord> page = store_.list<ContextRecord>(ownerID_, limit, offset);
    for (const ContextRecord& record : page) {
      if (record.sourceID == kSourceID) found.push_back(record);
    }
    // A short page is the last one: 2,500 records at a limit of 1,000 come as 1,000, 1,000 and
    // 500. With exactly 2,000 a third, empty page ends the loop. The test counts the whole page,
    // not just the screen records in it.
    if (static_cast<std::int64_t>(page.size()) < limit) return found;
  }
}

std::int64_t ScreenContextRepository::purgeTracked(const Predicate& predicate) {
  std::vector<std::string> ids;
  {
    // The IDs are copied so that the lock is free during the store work: untrack() takes it
    // itself, and a save can track a new record meanwhile.
    std::lock_guard lock(expirationMutex_);
    for (const auto& entry : trackedExpirations_) ids.push_back(entry.first);
  }
  std::int64_t count = 0;
  for (const std::string& id : ids) {
    std::optional<ContextRecord> record;
    try {
      record = store_.load<ContextRecord>(id, ownerID_);
    } catch (const LocalStoreFailure& failure) {
      if (!isRecordNotFound(failure)) throw;
      untrack(id);
      continue;
    }
    if (record->sourceID != kSourceID) {
      untrack(id);
      continue;
    }
    if (!predicate(*record)) continue;
    try {
      tombstoneAndDelete(*record);
      ++count;
    } catch (const LocalStoreFailure& failure) {
      if (!isRecordNotFound(failure)) throw;
      untrack(id);
    }
  }
  return count;
}

// Finds records by scanning the store, so it also reaches those the map does not know. The scan is
// complete before the first deletion; deleting between pages would shift the offsets and skip
// records.
std::int64_t ScreenContextRepository::purge(const Predicate& predicate) {
  std::int64_t count = 0;
  for (const ContextRecord& record : allScreenRecords(kPageSize)) {
    if (!predicate(record)) continue;
    try {
      tombstoneAndDelete(record);
      ++count;
    } catch (const LocalStoreFailure& failure) {
      if (!isRecordNotFound(failure)) throw;
      untrack(record.id.rawValue());
    }
  }
  return count;
}

ScreenContextRepository::Predicate ScreenContextRepository::expiredPredicate() {
  // A record without an expiry counts as expired. The clock is read for each record, so one that
  // runs out during a long purge can still be caught.
  return [this](const ContextRecord& record) { return !record.expiresAt || *record.expiresAt <= clock_.wallNow(); };
}

std::int64_t ScreenContextRepository::endingPurge(const std::function<std::int64_t()>& purgeWork) {
  std::int64_t count = 0;
  try {
    count = purgeWork();
  } catch (...) {
    {
      std::lock_guard lock(expirationMutex_);
      // Arms the timer 5 seconds ahead and then passes the error on, so work is tried again even
      // when the caller gives up. What the timer runs is purgeExpired(), also after a failed
      // clear().
      replaceExpirationTimerLocked(clock_.wallNow().adding(kRetrySeconds));
    }
    throw;
  }
  requestExpirationMaintenance();
  return count;
}

std::int64_t ScreenContextRepository::purgeTrackedExpired() {
  return endingPurge([this] {
    const Date now = clock_.wallNow();
    return purgeTracked([now](const ContextRecord& record) { return !record.expiresAt || *record.expiresAt <= now; });
  });
}

std::int64_t ScreenContextRepository::purgeExpired() {
  return endingPurge([this] { return purgeTracked(expiredPredicate()) + purge(expiredPredicate()); });
}

std::int64_t ScreenContextRepository::clear() {
  const Predicate everything = [](const ContextRecord&) { return true; };
  // The map and the scan can name the same record. Whichever pass reaches it first deletes it and
  // the other no longer finds it, so it is counted once.
  return endingPurge([&] { return purgeTracked(everything) + purge(everything); });
}

void ScreenContextRepository::trackExpiration(const ContextRecord& record) {
  if (!record.expiresAt) return;
  std::lock_guard lock(expirationMutex_);
  trackedExpirations_[record.id.rawValue()] = *record.expiresAt;
  // The timer can only move earlier here: armed for 10:05, a record expiring at 10:03 pulls it to
  // 10:03, and one expiring at 10:08 leaves it at 10:05.
  const Date fireAt = expirationTimerFireAt_ ? std::min(*expirationTimerFireAt_, *record.expiresAt) : *record.expiresAt;
  replaceExpirationTimerLocked(fireAt);
}

void ScreenContextRepository::requestExpirationMaintenance() {
  {
    std::lock_guard lock(expirationMutex_);
    if (expirationMaintenancePending_ || tornDown_) return;
    expirationMaintenancePending_ = true;
  }
  queue_.post([this] {
    {
      std::lock_guard lock(expirationMutex_);
      // Cleared before the scan starts, so that a request arriving during the scan posts another
      // one, while requests made before this point share a single scan.
      expirationMaintenancePending_ = false;
      if (tornDown_) return;
    }
    scheduleExpirationMaintenance();
  });
}

void ScreenContextRepository::scheduleExpirationMaintenance() {
  // Held across the whole scan: a deletion that removes a record already listed has to wait in
  // untrack() and then erases the entry added here. Without the lock that entry could come back
  // after its record was gone.
  std::lock_guard lock(expirationMutex_);
  if (tornDown_) return;
  std::vector<ContextRecord> records;
  try {
    records = allScreenRecords(kPageSize);
  } catch (const std::exception&) {
    replaceExpirationTimerLocked(clock_.wallNow().adding(kRetrySeconds));
    return;
  }
  bool anyWithoutExpiry = false;
  for (const ContextRecord& record : records) {
    if (record.expiresAt) {
      trackedExpirations_[record.id.rawValue()] = *record.expiresAt;
    } else {
      anyWithoutExpiry = true;
    }
  }
  if (anyWithoutExpiry) {
    replaceExpirationTimerLocked(clock_.wallNow());
    return;
  }
  std::optional<Date> earliest;
  for (const auto& entry : trackedExpirations_) {
    if (!earliest || entry.second < *earliest) earliest = entry.second;
  }
  replaceExpirationTimerLocked(earliest);
}

// The caller holds expirationMutex_. The new generation makes a callback of the replaced timer
// that is already queued return without purging. An empty fireAt just disarms.
void ScreenContextRepository::replaceExpirationTimerLocked(std::optional<Date> fireAt) {
  const std::uint64_t generation = ++expirationTimerGeneration_;
  std::exchange(expirationTimer_, TimerHandle{}).cancel();
  expirationTimerFireAt_ = fireAt;
  if (!fireAt || tornDown_) return;
  double delay = fireAt->secondsSince(clock_.wallNow());
  if (std::isnan(delay)) delay = kMaximumTimerDelaySeconds;
  // A date three days off (259,200 seconds) is cut to 86,400: the timer fires after a day, and the
  // maintenance that follows the purge arms it again. A past date becomes one millisecond. The
  // bounds also keep the nanoseconds within 64 bits; NaN is replaced first because clamp would let
  // it through.
  delay = std::clamp(delay, 0.001, kMaximumTimerDelaySeconds);
  const auto nanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
  expirationTimer_ = clock_.scheduleAfter(nanoseconds, queue_,
                                          [this, generation] { expirationTimerDidFire(generation); });
}

void ScreenContextRepository::expirationTimerDidFire(std::uint64_t generation) {
  TimerHandle fired;
  {
    std::lock_guard lock(expirationMutex_);
    if (tornDown_ || generation != expirationTimerGeneration_) return;
    fired = std::exchange(expirationTimer_, TimerHandle{});
    expirationTimerFireAt_.reset();
  }
  fired.cancel();
  try {
    (void)purgeExpired();
  } catch (const std::exception&) {
    // purgeExpired has armed its retry.
  }
}

std::optional<Date> ScreenContextRepository::expirationTimerFireAtForTesting() const {
  std::lock_guard lock(expirationMutex_);
  return expirationTimerFireAt_;
}

std::size_t ScreenContextRepository::trackedCountForTesting() const {
  std::lock_guard lock(expirationMutex_);
  return trackedExpirations_.size();
}

std::shared_ptr<PersonalContextSource> ScreenContextRepository::contextSource() {
  auto source = GatedScreenContextSource::make(ownerID_, store_, clock_, gate_);
  const std::lock_guard lock(sourcesMutex_);
  // Only weak references are kept, so the repository does not keep a source alive. Entries of
  // destroyed sources are removed at each call, or the list would keep growing.
  std::erase_if(sources_, [](const std::weak_ptr<GatedScreenContextSource>& kept) { return kept.expired(); });
  sources_.push_back(source);
  return source;
}

void ScreenContextRepository::disableRetrieval() {
  // The gate closes first: were the indexes wiped earlier, a search that still found the gate open
  // could build one again. The wiping runs on strong references after sourcesMutex_ is released.
  gate_->disable();
  std::vector<std::shared_ptr<GatedScreenContextSource>> live;
  {
    const std::lock_guard lock(sourcesMutex_);
    for (const auto& kept : sources_) {
      if (auto source = kept.lock()) live.push_back(std::move(source));
    }
  }
  for (const auto& source : live) source->wipeIndex();
}

}  // namespace roridud

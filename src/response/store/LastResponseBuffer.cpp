#include "response/store/LastResponseBuffer.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include "base/Json.hpp"

namespace roridud {

std::string_view describe(LastResponseBufferError error) {
  switch (error) {
    case LastResponseBufferError::invalidClock: return "LastResponseBufferError.invalidClock";
    case LastResponseBufferError::persistenceFailure: return "LastResponseBufferError.persistenceFailure";
  }
  return "LastResponseBufferError";
}

Date LastResponseBuffer::systemNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::string LastResponseBuffer::encode(const Record& record) {
  json::Value entries = json::Value::array();
  for (const auto& entry : record.entries) {
    entries.push_back(json::Value{{"envelope", entry.envelope.toJSON()}, {"storedAt", json::fromDate(entry.storedAt)}});
  }
  json::Value document = json::Value::object();
  document["schemaVersion"] = record.schemaVersion;
  document["ownerID"] = record.ownerID.toJson();
  document["privacyEpoch"] = record.privacyEpoch.toJson();
  document["entries"] = std::move(entries);
  return json::write(document);
}

LastResponseBuffer::Record LastResponseBuffer::decode(ByteView bytes) {
  const json::Value document = json::parse(bytes);
  const auto schemaVersion = json::get<std::int64_t>(document, "schemaVersion");
  const json::Value& owner = json::getObject(document, "ownerID");
  OwnerID ownerID(json::get<std::string>(owner, "rawValue"));
  auto epoch = ResponsePrivacyEpoch::fromJson(json::member(document, "privacyEpoch"));
  std::vector<Entry> entries;
  for (const auto& entry : json::getArray(document, "entries")) {
    entries.push_back({ResponseEnvelope::fromJSON(json::getObject(entry, "envelope")), json::get<Date>(entry, "storedAt")});
  }
  return Record{schemaVersion, std::move(ownerID), std::move(epoch), std::move(entries)};
}

LastResponseBuffer::LastResponseBuffer(OwnerID ownerID, ResponsePrivacyEpoch privacyEpoch,
                                       std::shared_ptr<LastResponseBufferPersisting> persistence, Limits limits,
                                       Clock clock, Executor* saver, std::shared_ptr<PendingWork> pending)
    : saver_(saver),
      pending_(std::move(pending)),
      ownerID_(std::move(ownerID)),
      persistence_(std::move(persistence)),
      clock_(std::move(clock)),
      limits_(limits),
      privacyEpoch_(std::move(privacyEpoch)) {
  // Not shared yet: the lock only keeps the analysis of the guarded fields simple.
  std::lock_guard guard(lock_);
  loadLocked();
}

void LastResponseBuffer::loadLocked() {
  if (!persistence_) return;
  std::optional<Bytes> bytes;
  try {
    bytes = persistence_->load(ownerID_);
  } catch (...) {
    healthy_ = false;
    return;
  }
  if (!bytes) return;
  if (bytes->size() > static_cast<std::size_t>(LastResponseEncryptedFilePersistence::maximumRecordBytes)) {
    healthy_ = false;
    return;
  }
  std::optional<Record> record;
  try {
    record.emplace(decode(*bytes));
  } catch (...) {
    healthy_ = false;
    return;
  }
  const Date now = clock_();
  bool accepted = std::isfinite(now.sinceReference) && record->schemaVersion == 1 && record->ownerID == ownerID_ &&
                  record->privacyEpoch == privacyEpoch_ &&
                  record->entries.size() <= static_cast<std::size_t>(limits_.maximumResponseCount) +
                                                static_cast<std::size_t>(limits_.maximumArtifactCount);
  std::set<std::string> ids;
  for (const auto& entry : record->entries) {
    accepted = accepted && ids.insert(entry.envelope.responseID()).second &&
               entry.envelope.sensitivity() != ResponseSensitivity::secret &&
               std::isfinite(entry.storedAt.sinceReference) && entry.storedAt <= now;
  }
  if (!accepted) {
    healthy_ = false;
    return;
  }
  entries_ = trimmedPerClass(unexpired(record->entries, now));
  std::lock_guard onDisk(saves_->onDiskLock);
  for (const auto& entry : record->entries) saves_->onDisk.insert(entry.envelope.responseID());
}

bool LastResponseBuffer::isArtifact(const Entry& entry) const noexcept {
  return entry.envelope.outcome() == ResponseOutcome::artifact;
}

std::vector<LastResponseBuffer::Entry> LastResponseBuffer::unexpired(const std::vector<Entry>& entries, Date now) const {
  std::vector<Entry> kept;
  for (const auto& entry : entries) {
    if (!(entry.storedAt <= now)) continue;
    const double age = now.secondsSince(entry.storedAt);
    const double timeToLive = isArtifact(entry) ? limits_.artifactTimeToLive : limits_.responseTimeToLive;
    // A comparison with NaN is false, so an age that is not a number drops the entry.
    if (!(age < timeToLive)) continue;
    if (entry.envelope.sensitivity() == ResponseSensitivity::secret) continue;
    kept.push_back(entry);
  }
  return kept;
}

std::vector<LastResponseBuffer::Entry> LastResponseBuffer::trimmedPerClass(const std::vector<Entry>& entries) const {
  std::ptrdiff_t artifacts = 0;
  for (const auto& entry : entries) artifacts += isArtifact(entry) ? 1 : 0;
  const std::ptrdiff_t responses = static_cast<std::ptrdiff_t>(entries.size()) - artifacts;
  std::ptrdiff_t artifactsToDrop = std::max<std::ptrdiff_t>(0, artifacts - limits_.maximumArtifactCount);
  std::ptrdiff_t responsesToDrop = std::max<std::ptrdiff_t>(0, responses - limits_.maximumResponseCount);
  std::vector<Entry> kept;
  for (const auto& entry : entries) {
    auto& toDrop = isArtifact(entry) ? artifactsToDrop : responsesToDrop;
    if (toDrop > 0) {
      --toDrop;
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

std::set<std::string> LastResponseBuffer::inMemoryOnlyLocked(const std::vector<Entry>& entries) const {
  std::set<std::string> unsaved;
  if (!saves_->failed) return unsaved;
  std::lock_guard onDisk(saves_->onDiskLock);
  for (const auto& entry : entries) {
    if (!saves_->onDisk.contains(entry.envelope.responseID())) unsaved.insert(entry.envelope.responseID());
  }
  return unsaved;
}

namespace {

// Throws on any failure.
void writeRecord(LastResponseBufferPersisting& persistence, const LastResponseBuffer::Record& record) {
  const std::string document = LastResponseBuffer::encode(record);
  if (document.size() > static_cast<std::size_t>(LastResponseEncryptedFilePersistence::maximumRecordBytes)) {
    throw LastResponseBufferFailure(LastResponseBufferError::persistenceFailure);
  }
  persistence.save(asBytes(document), record.ownerID);
}

}  // namespace

void LastResponseBuffer::persistLocked(const std::vector<Entry>& entries, const ResponsePrivacyEpoch& epoch) {
  if (!persistence_) return;
  try {
    writeRecord(*persistence_, Record{1, ownerID_, epoch, entries});
  } catch (...) {
    healthy_ = false;
    throw LastResponseBufferFailure(LastResponseBufferError::persistenceFailure);
  }
}

void LastResponseBuffer::saveLaterLocked() {
  if (!persistence_) return;
  const std::uint64_t generation = ++generation_;
  PendingWork::Token token = pending_ ? PendingWork::begin(pending_) : PendingWork::Token{};
  saver_->post([saves = saves_, persistence = persistence_, generation,
                record = Record{1, ownerID_, privacyEpoch_, entries_}, token = std::move(token)]() mutable {
    std::lock_guard writing(saves->writing);
    if (generation <= saves->written) return token.end();  // a newer record is on disk already
    saves->written = generation;
    try {
      writeRecord(*persistence, record);
      std::set<std::string> written;
      for (const auto& entry : record.entries) written.insert(entry.envelope.responseID());
      {
        std::lock_guard onDisk(saves->onDiskLock);
        saves->onDisk = std::move(written);
      }
      saves->failed = false;
    } catch (...) {
      saves->failed = true;
    }
    if (saves->observer) saves->observer();
    token.end();
  });
}

void LastResponseBuffer::setSaveObserver(std::function<void()> observer) {
  std::lock_guard writing(saves_->writing);
  saves_->observer = std::move(observer);
}

bool LastResponseBuffer::store(const ResponseEnvelope& envelope) {
  if (envelope.sensitivity() == ResponseSensitivity::secret) return false;
  const Date now = clock_();
  if (!std::isfinite(now.sinceReference)) throw LastResponseBufferFailure(LastResponseBufferError::invalidClock);
  std::lock_guard guard(lock_);
  std::vector<Entry> next;
  for (auto& entry : unexpired(entries_, now)) {
    if (entry.envelope.responseID() != envelope.responseID()) next.push_back(std::move(entry));
  }
  next.push_back({envelope, now});
  next = trimmedPerClass(next);
  if (saver_ != nullptr) {
    entries_ = std::move(next);
    healthy_ = true;
    saveLaterLocked();
    return true;
  }
  persistLocked(next, privacyEpoch_);
  entries_ = std::move(next);
  healthy_ = true;
  return true;
}

std::vector<ResponseEnvelope> LastResponseBuffer::recent() {
  const Date now = clock_();
  std::lock_guard guard(lock_);
  if (!std::isfinite(now.sinceReference)) {
    entries_.clear();
    healthy_ = false;
    return {};
  }
  auto kept = unexpired(entries_, now);
  if (kept != entries_) {
    entries_ = kept;
    if (saver_ != nullptr) {
      saveLaterLocked();
    } else {
      try {
        persistLocked(entries_, privacyEpoch_);
        healthy_ = true;
      } catch (const LastResponseBufferFailure&) {
        // Unhealthy already; the listing still answers from memory.
      }
    }
  }
  std::vector<ResponseEnvelope> newestFirst;
  newestFirst.reserve(kept.size());
  for (auto entry = kept.rbegin(); entry != kept.rend(); ++entry) newestFirst.push_back(entry->envelope);
  return newestFirst;
}

std::optional<ResponseEnvelope> LastResponseBuffer::response(std::string_view responseID) {
  for (auto& envelope : recent()) {
    if (envelope.responseID() == responseID) return std::move(envelope);
  }
  return std::nullopt;
}

void LastResponseBuffer::rotatePrivacyEpoch(const ResponsePrivacyEpoch& epoch) {
  // Written here, in order after any record still on the saver, which is then never written.
  std::lock_guard writing(saves_->writing);
  std::lock_guard guard(lock_);
  if (epoch == privacyEpoch_) return;
  entries_.clear();
  privacyEpoch_ = epoch;
  saves_->written = ++generation_;
  saves_->failed = false;
  {
    std::lock_guard onDisk(saves_->onDiskLock);
    saves_->onDisk.clear();
  }
  try {
    persistLocked(entries_, privacyEpoch_);
  } catch (const LastResponseBufferFailure&) {
    // The file still holds the old epoch's answers, and every launch starts at the same epoch: without this they
    // would come back after a restart although the user was told they were forgotten.
    persistence_->remove(ownerID_);
    throw;
  }
  healthy_ = true;
}

bool LastResponseBuffer::isHealthy() const {
  std::lock_guard guard(lock_);
  return healthy_ && !saves_->failed;
}

std::vector<std::string> LastResponseBuffer::inMemoryOnly() const {
  std::lock_guard guard(lock_);
  const std::set<std::string> unsaved = inMemoryOnlyLocked(entries_);
  return {unsaved.begin(), unsaved.end()};
}

bool LastResponseBuffer::saveAgainIfFailed() {
  std::lock_guard guard(lock_);
  if (saver_ == nullptr || !saves_->failed) return false;
  saveLaterLocked();
  return true;
}

ResponsePrivacyEpoch LastResponseBuffer::privacyEpoch() const {
  std::lock_guard guard(lock_);
  return privacyEpoch_;
}

}  // namespace roridud

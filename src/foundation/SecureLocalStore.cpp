#include "foundation/SecureLocalStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/AppPaths.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/RuntimeNumericSafety.hpp"
#include "foundation/SecureLocalStoreImpl.hpp"
#include "foundation/SqliteLibrary.hpp"

namespace roridud {

namespace {

constexpr const char* queueLabel = "com.internal.roridud.secure-local-store";

[[noreturn]] void throwSecurityPolicy() { throw local_store_error::openFailed("storage_security_policy"); }

void noteRowChange(void* impl, int /*operation*/, const char* /*database*/, const char* table,
                   sqlite3_int64 rowID) {
  static_cast<SecureLocalStore::Impl*>(impl)->noteRowChanged(table, rowID);
}

// The database path plus "-wal", "-shm" and "-journal", in that order.
std::array<std::filesystem::path, 3> sidecarURLs(const std::filesystem::path& databaseURL) {
  const std::string base = databaseURL.string();
  return {std::filesystem::path(base + "-wal"), std::filesystem::path(base + "-shm"),
          std::filesystem::path(base + "-journal")};
}

// A missing companion is fine; any other failure stops the walk.
void hardenExistingSidecars(const std::filesystem::path& databaseURL) {
  for (const auto& sidecar : sidecarURLs(databaseURL)) {
    try {
      SecureLocalFile::hardenOwnerOnlyFile(sidecar);
    } catch (const SecureLocalFileFailure& failure) {
      if (failure.code() != SecureLocalFileError::notFound) throw;
    }
  }
}

template <class F>
void underSecurityPolicy(F&& step) {
  try {
    step();
  } catch (...) {
    throwSecurityPolicy();
  }
}

std::string quoted(SecureLocalStoreTable table) { return "\"" + std::string(tableName(table)) + "\""; }

// Turning a new file to write-ahead logging needs it to itself, and the library answers a second opener doing the
// same at that moment with "busy" at once, without its busy handler: wait here as the busy timeout would.
void enableWriteAheadLog(SecureLocalStoreDatabase& database) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int result = sqlite().exec(database.handle(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) return;
    if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) database.throwError(result);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

namespace secure_store_detail {
void throwRevisionExhausted() { throw local_store_error::invalidStateTransition("record_revision_exhausted"); }
}  // namespace secure_store_detail

// --- Impl --------------------------------------------------------------------------------------------------------

std::string SecureLocalStore::Impl::lookupToken(std::string_view space, std::string_view value) const {
  std::string message = "roridud-lookup-v1|";
  message.append(space).append("|").append(value);
  const auto mac = crypto::hmacSha256(key.bytes(), asBytes(message));
  return hex::encode(mac);
}

void SecureLocalStore::Impl::appendAssociatedData(std::string& out, std::string_view table, std::string_view id,
                                                  std::string_view ownerScope, std::int64_t revision) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, revision).ptr;
  out.append("roridud-store-v1|").append(table).append("|").append(id).append("|").append(ownerScope).append("|");
  out.append(digits, end);
}

std::string SecureLocalStore::Impl::associatedData(std::string_view table, std::string_view id,
                                                   std::string_view ownerScope, std::int64_t revision) {
  std::string data;
  appendAssociatedData(data, table, id, ownerScope, revision);
  return data;
}

std::string SecureLocalStore::Impl::bytesAssociatedData(std::string_view table, std::string_view id,
                                                        std::string_view ownerScope, std::int64_t revision) {
  std::string record = associatedData(table, id, ownerScope, revision);
  static constexpr std::string_view recordPrefix = "roridud-store-v1|";
  return "roridud-store-bytes-v1|" + record.substr(recordPrefix.size());
}

Bytes SecureLocalStore::Impl::seal(std::string_view plaintext, std::string_view associatedData) const {
  try {
    return boxKey.seal(asBytes(plaintext), asBytes(associatedData));
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::encryptionFailed);
  }
}

bool SecureLocalStore::Impl::openInto(ByteView box, std::string_view associatedData,
                                     std::string& plaintext) const noexcept {
  try {
    boxKey.open(box, asBytes(associatedData), plaintext);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> SecureLocalStore::Impl::open(ByteView box, std::string_view associatedData) const noexcept {
  std::string plaintext;
  if (!openInto(box, associatedData, plaintext)) return std::nullopt;
  return plaintext;
}

std::int64_t SecureLocalStore::Impl::nowMilliseconds() const {
  return Transaction::milliseconds(clock->wallNow());
}

void SecureLocalStore::Impl::noteRowChanged(std::string_view table, std::int64_t rowID) noexcept {
  for (std::size_t index = 0; index < allSecureLocalStoreTables.size(); ++index) {
    if (tableName(allSecureLocalStoreTables[index]) != table) continue;
    TableChanges& changes = tableChanges[static_cast<std::size_t>(allSecureLocalStoreTables[index])];
    ++changes.count;
    try {
      if (changes.recentRowIDs.size() == kRememberedRowChanges) changes.recentRowIDs.pop_front();
      changes.recentRowIDs.push_back(rowID);
    } catch (...) {
      // Forgetting the rowids only makes the next reader reread the whole table.
      changes.recentRowIDs.clear();
    }
    return;
  }
}

void SecureLocalStore::Impl::begin() { database.execute("BEGIN IMMEDIATE;"); }
void SecureLocalStore::Impl::commit() { database.execute("COMMIT;"); }
void SecureLocalStore::Impl::rollbackQuietly() noexcept {
  try {
    database.execute("ROLLBACK;");
  } catch (...) {
    // The error that caused the rollback is the one the caller hears.
  }
}

// --- Opening and closing ---------------------------------------------------------------------------------------

SecureLocalStore::SecureLocalStore(const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider,
                                   Clock& clock)
    : SecureLocalStore(OpenTag{}, url, keyProvider, clock, supportedSchemaVersion) {}

SecureLocalStore::SecureLocalStore(LocalStoreKeyProviding& keyProvider, Clock& clock)
    : SecureLocalStore(AppPaths::applicationSupport() / "runtime.sqlite3", keyProvider, clock) {}

SecureLocalStore::SecureLocalStore(OpenTag, const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider,
                                   Clock& clock, std::int32_t targetVersion)
    : queue_(std::make_unique<SerialQueue>(queueLabel)) {
  std::filesystem::path canonical;
  underSecurityPolicy([&] { canonical = SecureLocalFile::canonicalFileURL(url); });

  // The provider hands the key over in storage that is always 32 bytes and wipes itself, so no length check
  // or loose copy of its bytes is needed here.
  const crypto::SymmetricKey key = keyProvider.loadOrCreateKey();
  databaseURL_ = canonical;
  impl_ = std::make_unique<Impl>(canonical, key, clock);

  underSecurityPolicy([&] {
    const int directory = SecureLocalFile::openDirectory(canonical.parent_path(), true,
                                                         SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly);
    ::close(directory);
  });
  try {
    SecureLocalFile::validateOwnerOnlyFile(canonical);
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() != SecureLocalFileError::notFound) throwSecurityPolicy();
    // Created owner-only before the database library opens it: the library would create it with the umask's
    // mode, and its journals take the file's mode, so another opener could meet the store readable by others.
    const int created = ::open(canonical.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
      ::close(created);
    } else if (errno != EEXIST) {
      throwSecurityPolicy();
    }
  } catch (...) {
    throwSecurityPolicy();
  }
  underSecurityPolicy([&] { hardenExistingSidecars(canonical); });

  impl_->database.open(canonical.string());
  sqlite().update_hook(impl_->database.handle(), &noteRowChange, impl_.get());
  try {
    SecureLocalFile::hardenOwnerOnlyFile(canonical);
    impl_->database.setBusyTimeout(5000);
    enableWriteAheadLog(impl_->database);
    impl_->database.execute("PRAGMA synchronous=FULL;");
    impl_->database.execute("PRAGMA foreign_keys=ON;");
    impl_->database.execute("PRAGMA secure_delete=ON;");
    // Reads of the file (never writes) go through a mapping of its first 128 MiB instead of a read call per page:
    // a search that builds its index reads every page of the context table, and those calls' copies into
    // SQLite's small page cache were some two fifths of SQLite's time in it. The mapping holds only ciphertext,
    // as the file does.
    impl_->database.execute("PRAGMA mmap_size=134217728;");
    impl_->migrate(targetVersion);
    underSecurityPolicy([&] { SecureLocalFile::validateOwnerOnlyFile(canonical); });
    underSecurityPolicy([&] { hardenExistingSidecars(canonical); });
  } catch (...) {
    impl_->database.close();
    throw;
  }
}

SecureLocalStore::~SecureLocalStore() {
  if (impl_) queue_->sync([this] { impl_->database.close(); });
}

void SecureLocalStore::buildSchemaForTesting(const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider,
                                             std::int32_t version, Clock& clock) {
  SecureLocalStore store(OpenTag{}, url, keyProvider, clock, version);
}

void SecureLocalStore::beginImmediate() { impl_->begin(); }
void SecureLocalStore::commit() { impl_->commit(); }
void SecureLocalStore::rollbackQuietly() noexcept { impl_->rollbackQuietly(); }

// --- Transaction: tokens, times and single rows ------------------------------------------------------------------

std::string SecureLocalStore::Transaction::lookupToken(std::string_view space, std::string_view value) const {
  return impl_->lookupToken(space, value);
}

std::string SecureLocalStore::Transaction::ownerToken(std::string_view ownerRawValue) const {
  return impl_->lookupToken("owner", ownerRawValue);
}

Date SecureLocalStore::Transaction::now() const { return impl_->clock->wallNow(); }

std::int64_t SecureLocalStore::Transaction::milliseconds(Date date) {
  return RuntimeNumericSafety::clampedInt64(date.unixSeconds() * 1000.0, RoundingRule::toNearestOrAwayFromZero);
}

void SecureLocalStore::Transaction::writeRow(Table table, std::string_view id, std::string_view ownerScope,
                                             std::int64_t createdAtMs, std::int64_t updatedAtMs,
                                             std::int64_t revision, std::string_view plaintext,
                                             const std::optional<std::string>& eventScope,
                                             std::optional<bool> unsettled) {
  const Bytes box = impl_->seal(plaintext, Impl::associatedData(tableName(table), id, ownerScope, revision));
  std::string sql = "INSERT INTO " + quoted(table);
  if (eventScope) {
    sql +=
        "\n    (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext, event_scope)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?)\n";
  } else if (unsettled) {
    sql +=
        "\n    (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext, unsettled)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?)\n";
  } else {
    sql +=
        "\n    (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext)\n"
        "VALUES (?, ?, ?, ?, ?, ?)\n";
  }
  sql +=
      "ON CONFLICT(owner_scope, id) DO UPDATE SET\n"
      "    updated_at_ms=excluded.updated_at_ms,\n"
      "    revision=excluded.revision,\n";
  if (unsettled) sql += "    unsettled=excluded.unsettled,\n";
  sql += "    ciphertext=excluded.ciphertext;";
  auto statement = impl_->database.prepareCached(sql);
  statement.bindText(1, id);
  statement.bindText(2, ownerScope);
  statement.bindInt64(3, createdAtMs);
  statement.bindInt64(4, updatedAtMs);
  statement.bindInt64(5, revision);
  statement.bindBlob(6, box);
  if (eventScope) statement.bindText(7, *eventScope);
  if (unsettled) statement.bindInt(7, *unsettled ? 1 : 0);
  const int result = statement.stepResult();
  if (result == SQLITE_DONE) return;
  if (result == SQLITE_CONSTRAINT) throw LocalStoreFailure(LocalStoreError::identityCollision);
  impl_->database.throwCurrentError();
}

std::optional<SecureLocalStore::Transaction::OpenedRow> SecureLocalStore::Transaction::readRow(
    Table table, std::string_view id, std::string_view ownerScope) {
  auto statement =
      impl_->database.prepareCached("SELECT revision, ciphertext FROM " + quoted(table) + " WHERE owner_scope=? AND id=?;");
  statement.bindText(1, ownerScope);
  statement.bindText(2, id);
  if (!statement.step()) return std::nullopt;
  const std::int64_t revision = statement.columnInt64(0);
  const ByteView box = statement.columnBlobView(1);
  auto plaintext = impl_->open(box, Impl::associatedData(tableName(table), id, ownerScope, revision));
  if (!plaintext) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  return OpenedRow{revision, std::move(*plaintext)};
}

std::optional<SecureLocalStore::Transaction::ProbedRow> SecureLocalStore::Transaction::probeRow(Table table,
                                                                                                std::string_view id) {
  auto statement = impl_->database.prepareCached("SELECT owner_scope, revision, ciphertext FROM " + quoted(table) +
                                           " WHERE id=? LIMIT 1;");
  statement.bindText(1, id);
  if (statement.stepResult() != SQLITE_ROW) return std::nullopt;
  std::string ownerScope = statement.columnText(0);
  const std::int64_t revision = statement.columnInt64(1);
  const ByteView box = statement.columnBlobView(2);
  auto plaintext = impl_->open(box, Impl::associatedData(tableName(table), id, ownerScope, revision));
  if (!plaintext) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  return ProbedRow{std::move(ownerScope), OpenedRow{revision, std::move(*plaintext)}};
}

namespace {

// No plaintext stays behind once a page ends, also when a visit or a step throws: the whole capacity is wiped,
// since a shorter row leaves the tail of a longer one past its end.
struct PagePlaintextWipe {
  std::string& buffer;
  ~PagePlaintextWipe() {
    buffer.resize(buffer.capacity());
    std::fill(buffer.begin(), buffer.end(), '\0');
    buffer.clear();
  }
};

// Opens a row's box into `plaintext`, bound as it was sealed to the row's table, identifier, owner and revision;
// false when it does not open. `associatedData` is a buffer the caller reuses.
bool openRowBox(crypto::aesGcm::PreparedKey& key, ByteView box, std::string_view table, std::string_view id,
                std::string_view ownerScope, std::int64_t revision, std::string& associatedData,
                std::string& plaintext) {
  associatedData.clear();
  SecureLocalStore::Impl::appendAssociatedData(associatedData, table, id, ownerScope, revision);
  try {
    key.open(box, asBytes(associatedData), plaintext);
    return true;
  } catch (...) {
    return false;
  }
}

// What a thread other than the store's queue opens rows with: the queue's prepared key is the queue's alone.
struct ThreadRowOpening {
  explicit ThreadRowOpening(const SecureLocalStore::Impl& impl) : key(impl.key) {}
  bool open(ByteView box, std::string_view table, std::string_view id, std::string_view ownerScope,
            std::int64_t revision) {
    return openRowBox(key, box, table, id, ownerScope, revision, associatedData, plaintext);
  }
  crypto::aesGcm::PreparedKey key;
  std::string plaintext;
  std::string associatedData;
  const PagePlaintextWipe wipe{plaintext};
};

// Hands each row of a running SELECT of (id, revision, ciphertext, rowid, created_at_ms) to `visit`, each box
// opened into the store's one reused buffer.
template <class Row, class Visit>
void visitOpenedRows(SecureLocalStore::Impl& impl, SecureLocalStoreStatement& statement, std::string_view table,
                     std::string_view ownerScope, bool tolerant, const Visit& visit) {
  std::string& plaintext = impl.pagePlaintext;
  const PagePlaintextWipe wipe{plaintext};
  while (statement.step()) {
    // The identifier, like the box, is read where SQLite holds it, valid until the next step.
    const std::string_view id = statement.columnTextView(0);
    const std::int64_t revision = statement.columnInt64(1);
    // The box is opened where SQLite holds it, valid until the next step.
    const std::optional<ByteView> box =
        tolerant ? statement.columnBlobViewIfReadable(2) : statement.columnBlobView(2);
    const bool opened =
        box && openRowBox(impl.boxKey, *box, table, id, ownerScope, revision, impl.pageAssociatedData, plaintext);
    if (!tolerant && !opened) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
    const Row row{id, revision, opened ? &plaintext : nullptr, statement.columnInt64(3), statement.columnInt64(4)};
    // A visit that also wants the box as stored is handed the view already read.
    if constexpr (std::is_invocable_v<const Visit&, const Row&, ByteView>) {
      visit(row, box.value_or(ByteView{}));
    } else {
      visit(row);
    }
  }
}

// A page in store order; the index over (owner_scope, created_at_ms, id) gives that order without a sort. An
// offset steps over its entries one by one; a place is sought in the index at once.
SecureLocalStoreStatement preparePage(SecureLocalStoreDatabase& database, SecureLocalStoreTable table,
                                      std::string_view ownerScope, std::int64_t limit, std::int64_t offset,
                                      const SecureStorePlace* after = nullptr) {
  const std::string columns = "SELECT id, revision, ciphertext, rowid, created_at_ms FROM " + quoted(table);
  const std::int32_t rows = static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, 1, 10'000));
  if (after != nullptr) {
    auto statement = database.prepareCached(
        columns + " WHERE owner_scope=? AND (created_at_ms, id) > (?, ?) ORDER BY created_at_ms ASC, id ASC LIMIT ?;");
    statement.bindText(1, ownerScope);
    statement.bindInt64(2, after->createdAtMs);
    statement.bindText(3, after->storageID);
    statement.bindInt(4, rows);
    return statement;
  }
  auto statement =
      database.prepareCached(columns + " WHERE owner_scope=? ORDER BY created_at_ms ASC, id ASC LIMIT ? OFFSET ?;");
  statement.bindText(1, ownerScope);
  statement.bindInt(2, rows);
  statement.bindInt64(3, std::max<std::int64_t>(offset, 0));
  return statement;
}

}  // namespace

void SecureLocalStore::Transaction::readPage(Table table, std::string_view ownerScope, std::int64_t limit,
                                            std::int64_t offset, bool tolerant,
                                            const std::function<void(const PageRow&)>& visit) {
  auto statement = preparePage(impl_->database, table, ownerScope, limit, offset);
  visitOpenedRows<PageRow>(*impl_, statement, tableName(table), ownerScope, tolerant, visit);
}

namespace {

// A page's rows as they are stored, their boxes unopened (absent when a blob cannot be read).
struct SealedPageRow {
  std::string id;
  std::int64_t revision = 0;
  std::optional<Bytes> box;
  std::int64_t createdAtMs = 0;
};

std::vector<SealedPageRow> readSealedPage(SecureLocalStoreDatabase& database, SecureLocalStoreTable table,
                                          std::string_view ownerScope, std::int64_t limit, std::int64_t offset,
                                          const SecureStorePlace* after) {
  database.execute("BEGIN;");
  try {
    std::vector<SealedPageRow> rows;
    {
      auto statement = preparePage(database, table, ownerScope, limit, offset, after);
      while (statement.step()) {
        SealedPageRow row{statement.columnText(0), statement.columnInt64(1), std::nullopt, statement.columnInt64(4)};
        if (const std::optional<ByteView> box = statement.columnBlobViewIfReadable(2)) {
          row.box.emplace(box->begin(), box->end());
        }
        rows.push_back(std::move(row));
      }
    }
    database.execute("COMMIT;");
    return rows;
  } catch (...) {
    try {
      database.execute("ROLLBACK;");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

void SecureLocalStore::openScannedPage(
    Table table, std::string_view ownerRawValue, std::int64_t limit, std::int64_t offset, const SecureStorePlace* after,
    const std::function<void(std::string_view, const std::string*, std::int64_t)>& visit) {
  const std::string ownerScope = impl_->lookupToken("owner", ownerRawValue);
  std::vector<SealedPageRow> rows;
  {
    const std::lock_guard lock(impl_->scanLock);
    SecureLocalStoreDatabase& scan = impl_->scanDatabase;
    // The file was vetted and brought to the current schema when the store opened; this opens it again as it
    // is, without creating anything.
    if (!scan.isOpen()) {
      scan.open(impl_->databaseURL.string(), SecureLocalStoreDatabase::Access::readExisting);
      scan.setBusyTimeout(5000);
    }
    rows = readSealedPage(scan, table, ownerScope, limit, offset, after);
  }

  // The key is fixed once the store is open; the calling thread prepares its own, as the sealed files do.
  ThreadRowOpening opening(*impl_);
  for (const auto& row : rows) {
    const bool opened = row.box && opening.open(*row.box, tableName(table), row.id, ownerScope, row.revision);
    visit(row.id, opened ? &opening.plaintext : nullptr, row.createdAtMs);
  }
}

void SecureLocalStore::Transaction::readRows(Table table, std::string_view ownerScope,
                                            const std::vector<std::int64_t>* rowIDs,
                                            const std::function<void(const PageRow&)>& visit) {
  const std::string columns = "SELECT id, revision, ciphertext, rowid, created_at_ms FROM " + quoted(table);
  if (rowIDs == nullptr) {
    auto statement =
        impl_->database.prepareCached(columns + " WHERE owner_scope=? ORDER BY created_at_ms ASC, id ASC;");
    statement.bindText(1, ownerScope);
    visitOpenedRows<PageRow>(*impl_, statement, tableName(table), ownerScope, false, visit);
    return;
  }
  auto statement = impl_->database.prepareCached(columns + " WHERE rowid=? AND owner_scope=?;");
  for (const std::int64_t rowID : *rowIDs) {
    statement.reset();
    statement.clearBindings();
    statement.bindInt64(1, rowID);
    statement.bindText(2, ownerScope);
    visitOpenedRows<PageRow>(*impl_, statement, tableName(table), ownerScope, false, visit);
  }
}

namespace {

// A stretch of rows as read, their boxes copied out of SQLite (whose views end at the next step) so that several
// threads can open them at once.
struct StretchRow {
  std::string id;
  std::int64_t revision = 0;
  std::int64_t rowID = 0;
  std::int64_t createdAtMs = 0;
  std::size_t boxOffset = 0;
  std::size_t boxSize = 0;
};

// Rows a stretch holds, and how many threads open one: enough rows that a thread's start is a small part of its
// share, few enough that the copied boxes stay a few megabytes.
constexpr std::size_t kStretchRows = 2'048;
constexpr std::size_t kRowsPerOpeningThread = 256;

std::size_t openingThreads(std::size_t rows) {
  const std::size_t processors = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  return std::clamp<std::size_t>(rows / kRowsPerOpeningThread, 1, processors);
}

}  // namespace

std::vector<SecureLocalStore::Transaction::RowSeal> SecureLocalStore::Transaction::readRowsWithSeals(
    Table table, std::string_view ownerScope, const std::function<void(std::size_t)>& stretch,
    const std::function<void(std::size_t, const PageRow&)>& open, const std::function<void()>& settle) {
  // The table itself, walked in rowid order: reached through an index in store order, every row would be a
  // seek of its own, and the seals a second walk.
  auto statement = impl_->database.prepareCached("SELECT id, revision, ciphertext, rowid, created_at_ms FROM " +
                                                 quoted(table) + " NOT INDEXED WHERE owner_scope=? ORDER BY rowid;");
  statement.bindText(1, ownerScope);
  const std::string_view name = tableName(table);
  std::vector<RowSeal> seals;
  // One stretch is read while the one before it is opened.
  struct Stretch {
    std::vector<StretchRow> rows;
    Bytes boxes;
  };
  Stretch reading;
  Stretch opening;
  std::atomic<bool> failed{false};
  std::exception_ptr firstFailure;
  std::mutex failureMutex;
  // Each thread opens every n-th row of the stretch with a key and buffers of its own.
  const auto openShare = [&](std::size_t first, std::size_t step) {
    try {
      ThreadRowOpening opener(*impl_);
      for (std::size_t place = first; place < opening.rows.size() && !failed.load(std::memory_order_relaxed);
           place += step) {
        const StretchRow& read = opening.rows[place];
        if (!opener.open(ByteView(opening.boxes.data() + read.boxOffset, read.boxSize), name, read.id, ownerScope,
                         read.revision)) {
          throw LocalStoreFailure(LocalStoreError::decryptionFailed);
        }
        open(place, PageRow{read.id, read.revision, &opener.plaintext, read.rowID, read.createdAtMs});
      }
    } catch (...) {
      const std::lock_guard lock(failureMutex);
      if (!firstFailure) firstFailure = std::current_exception();
      failed.store(true);
    }
  };
  // Last, so that leaving by a failure joins them before what they read goes.
  std::vector<std::jthread> openers;
  const auto finishOpening = [&] {
    openers.clear();
    if (firstFailure) std::rethrow_exception(firstFailure);
    if (opening.rows.empty()) return;
    settle();
    opening.rows.clear();
    opening.boxes.clear();
  };
  // `alongside`: the calling thread goes on reading; otherwise it opens a share itself.
  const auto startOpening = [&](bool alongside) {
    std::swap(reading, opening);
    stretch(opening.rows.size());
    const std::size_t threads = openingThreads(opening.rows.size());
    for (std::size_t first = alongside ? 0 : 1; first < threads; ++first) {
      try {
        openers.emplace_back(openShare, first, threads);
      } catch (const std::system_error&) {
        // No thread to spare: this one opens the share.
        openShare(first, threads);
      }
    }
    if (!alongside) openShare(0, threads);
  };
  while (statement.step()) {
    const ByteView box = statement.columnBlobView(2);
    StretchRow read{std::string(statement.columnTextView(0)), statement.columnInt64(1), statement.columnInt64(3),
                    statement.columnInt64(4), reading.boxes.size(), box.size()};
    // As rowSeals reads them: the box's last 16 bytes, or all of a shorter one.
    RowSeal seal{.rowID = read.rowID};
    const std::size_t kept = std::min(box.size(), seal.tail.size());
    std::copy_n(box.end() - static_cast<std::ptrdiff_t>(kept), kept, seal.tail.begin());
    seals.push_back(seal);
    reading.boxes.insert(reading.boxes.end(), box.begin(), box.end());
    reading.rows.push_back(std::move(read));
    if (reading.rows.size() == kStretchRows) {
      finishOpening();
      startOpening(true);
    }
  }
  finishOpening();
  if (!reading.rows.empty()) {
    startOpening(false);
    finishOpening();
  }
  return seals;
}

void SecureLocalStore::Transaction::readUnsettledRows(Table table, std::string_view ownerScope,
                                                     const std::function<void(const PageRow&)>& visit) {
  auto statement = impl_->database.prepareCached(
      "SELECT id, revision, ciphertext, rowid, created_at_ms FROM " + quoted(table) +
      " WHERE owner_scope=? AND unsettled=1 ORDER BY created_at_ms ASC, id ASC;");
  statement.bindText(1, ownerScope);
  visitOpenedRows<PageRow>(*impl_, statement, tableName(table), ownerScope, false, visit);
}

SecureLocalStore::Transaction::ChangeMark SecureLocalStore::Transaction::changeMark(Table table) {
  auto statement = impl_->database.prepareCached("PRAGMA data_version;");
  if (!statement.step()) impl_->database.throwCurrentError();
  const std::int64_t dataVersion = statement.columnInt64(0);
  return ChangeMark{impl_->tableChanges[static_cast<std::size_t>(table)].count, dataVersion};
}

std::optional<std::vector<std::int64_t>> SecureLocalStore::Transaction::rowsChangedSince(Table table,
                                                                                        const ChangeMark& mark) {
  const ChangeMark now = changeMark(table);
  if (now.dataVersion != mark.dataVersion || now.rowChanges < mark.rowChanges) return std::nullopt;
  const std::deque<std::int64_t>& recent = impl_->tableChanges[static_cast<std::size_t>(table)].recentRowIDs;
  const std::uint64_t changed = now.rowChanges - mark.rowChanges;
  if (changed > recent.size()) return std::nullopt;
  std::vector<std::int64_t> rowIDs(recent.end() - static_cast<std::ptrdiff_t>(changed), recent.end());
  std::ranges::sort(rowIDs);
  const auto [first, last] = std::ranges::unique(rowIDs);
  rowIDs.erase(first, last);
  return rowIDs;
}

std::vector<SecureLocalStore::Transaction::RowSeal> SecureLocalStore::Transaction::rowSeals(
    Table table, std::string_view ownerRawValue) {
  auto statement = impl_->database.prepareCached("SELECT rowid, substr(ciphertext, -16) FROM " + quoted(table) +
                                                 " WHERE owner_scope=? ORDER BY rowid;");
  const std::string ownerScope = ownerToken(ownerRawValue);
  statement.bindText(1, ownerScope);
  std::vector<RowSeal> seals;
  while (statement.step()) {
    RowSeal seal{.rowID = statement.columnInt64(0)};
    const ByteView tail = statement.columnBlobView(1);
    std::copy_n(tail.begin(), std::min(tail.size(), seal.tail.size()), seal.tail.begin());
    seals.push_back(seal);
  }
  return seals;
}

std::optional<std::int64_t> SecureLocalStore::Transaction::existingRevision(Table table, std::string_view id,
                                                                            std::string_view ownerScope) {
  auto statement =
      impl_->database.prepareCached("SELECT revision FROM " + quoted(table) + " WHERE owner_scope=? AND id=?;");
  statement.bindText(1, ownerScope);
  statement.bindText(2, id);
  if (!statement.step()) return std::nullopt;
  return statement.columnInt64(0);
}

std::int64_t SecureLocalStore::Transaction::upsertSealedBytes(Table table, std::string_view id,
                                                             std::string_view ownerRawValue, ByteView bytes,
                                                             Date createdAt, Date updatedAt) {
  const std::string ownerScope = ownerToken(ownerRawValue);
  std::int64_t revision = 1;
  if (const auto stored = existingRevision(table, id, ownerScope)) {
    if (*stored < 0 || *stored == INT64_MAX) secure_store_detail::throwRevisionExhausted();
    revision = *stored + 1;
  }
  const std::size_t boxSize = bytes.size() + crypto::aesGcm::overhead;
  if (boxSize > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw LocalStoreFailure(LocalStoreError::encryptionFailed);
  }
  // The row is made with room for the box, then the box is written into that room piece by piece.
  std::int64_t rowID = 0;
  {
    auto statement = impl_->database.prepareCached(
        "INSERT INTO " + quoted(table) +
        "\n    (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext)\n"
        "VALUES (?, ?, ?, ?, ?, zeroblob(?))\n"
        "ON CONFLICT(owner_scope, id) DO UPDATE SET\n"
        "    updated_at_ms=excluded.updated_at_ms,\n"
        "    revision=excluded.revision,\n"
        "    ciphertext=excluded.ciphertext\n"
        "RETURNING rowid;");
    statement.bindText(1, id);
    statement.bindText(2, ownerScope);
    statement.bindInt64(3, milliseconds(createdAt));
    statement.bindInt64(4, milliseconds(updatedAt));
    statement.bindInt64(5, revision);
    statement.bindInt64(6, static_cast<std::int64_t>(boxSize));
    if (!statement.step()) impl_->database.throwCurrentError();
    rowID = statement.columnInt64(0);
    while (statement.step()) {
    }
  }
  sqlite3_blob* blob = nullptr;
  const std::string tableText(tableName(table));
  int result = sqlite().blob_open(impl_->database.handle(), "main", tableText.c_str(), "ciphertext", rowID, 1, &blob);
  if (result != SQLITE_OK) {
    sqlite().blob_close(blob);
    impl_->database.throwError(result);
  }
  try {
    impl_->boxKey.sealInPieces(bytes, asBytes(Impl::bytesAssociatedData(tableText, id, ownerScope, revision)),
                               std::size_t{1} << 20, [&](std::size_t offset, ByteView piece) {
                                 const int written = sqlite().blob_write(blob, piece.data(), static_cast<int>(piece.size()),
                                                                        static_cast<int>(offset));
                                 if (written != SQLITE_OK) impl_->database.throwError(written);
                               });
  } catch (const LocalStoreFailure&) {
    sqlite().blob_close(blob);
    throw;
  } catch (...) {
    sqlite().blob_close(blob);
    throw LocalStoreFailure(LocalStoreError::encryptionFailed);
  }
  result = sqlite().blob_close(blob);
  if (result != SQLITE_OK) impl_->database.throwError(result);
  return revision;
}

std::optional<SecureLocalStore::Transaction::SealedBytes> SecureLocalStore::Transaction::loadSealedBytes(
    Table table, std::string_view id, std::string_view ownerRawValue) {
  const std::string ownerScope = ownerToken(ownerRawValue);
  auto statement = impl_->database.prepareCached("SELECT revision, ciphertext FROM " + quoted(table) +
                                                 " WHERE owner_scope=? AND id=?;");
  statement.bindText(1, ownerScope);
  statement.bindText(2, id);
  if (!statement.step()) return std::nullopt;
  SealedBytes sealed;
  sealed.revision = statement.columnInt64(0);
  const ByteView box = statement.columnBlobView(1);
  try {
    impl_->boxKey.open(box, asBytes(Impl::bytesAssociatedData(tableName(table), id, ownerScope, sealed.revision)),
                       sealed.bytes);
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  return sealed;
}

void SecureLocalStore::Transaction::deleteRow(Table table, std::string_view id, std::string_view ownerRawValue) {
  const std::string ownerScope = ownerToken(ownerRawValue);
  // A turn's generation stays kept after the turn is gone: a turn number is never given out twice.
  if (table == Table::run) forgetRunSummary(id, ownerRawValue, ownerScope);
  auto statement = impl_->database.prepareCached("DELETE FROM " + quoted(table) + " WHERE id=? AND owner_scope=?;");
  statement.bindText(1, id);
  statement.bindText(2, ownerScope);
  statement.stepDone();
}

}  // namespace roridud

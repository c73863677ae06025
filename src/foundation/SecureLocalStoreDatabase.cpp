/*
 * Drives SQLite through the function table that sqlite() returns and ties the lifetime of prepared
 * statements to C++ handles. A handle either owns its statement and finalizes it, or borrows one
 * from the connection's cache and hands it back when destroyed. The usual path is open, prepare or
 * prepareCached, bind from index 1, step, then read columns from index 0. Handles hold a plain
 * pointer to their database, and close finalizes the cached statements, so handles have to be gone
 * before the connection is closed or destroyed.
 */
#include "foundation/SecureLocalStoreDatabase.hpp"

#include <limits>

#include "foundation/LocalStoreError.hpp"
#include "foundation/SqliteLibrary.hpp"

namespace roridud {

namespace {
[[noreturn]] void throwClosed() { throw local_store_error::openFailed("database is closed"); }
}  // namespace

SecureLocalStoreStatement::SecureLocalStoreStatement(SecureLocalStoreStatement&& other) noexcept
    : database_(other.database_), statement_(other.statement_), lent_(other.lent_) {
  // The source must forget the statement, or both destructors would release it; a null statement
  // makes the destructor return at once.
  other.statement_ = nullptr;
  other.lent_ = nullptr;
}

SecureLocalStoreStatement::~SecureLocalStoreStatement() {
  if (statement_ == nullptr) return;
  // No flag means the statement belongs to this handle alone; with a flag the cache keeps the
  // statement and only the loan ends here.
  if (lent_ == nullptr) {
    sqlite().finalize(statement_);
    return;
  }
  // Reset at once: a statement left mid-read would hold its read transaction open.
  (void)sqlite().reset(statement_);
  (void)sqlite().clear_bindings(statement_);
  *lent_ = false;
}

void SecureLocalStoreStatement::bindText(int index, std::string_view text) {
  if (!database_->isOpen()) throwClosed();
  // SQLite takes this length as an int, so a longer text is refused before the cast below could
  // turn its size into a wrong or negative number.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) database_->throwError(SQLITE_TOOBIG);
  const int result = sqlite().bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT);
  if (result != SQLITE_OK) database_->throwError(result);
}

void SecureLocalStoreStatement::bindBlob(int index, ByteView bytes) {
  if (!database_->isOpen()) throwClosed();
  // An empty blob still binds a zero-length value, not NULL, so the NOT NULL column takes it.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  const int result = sqlite().bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (result != SQLITE_OK) database_->throwError(result);
}

void SecureLocalStoreStatement::bindInt64(int index, std::int64_t value) noexcept {
  (void)sqlite().bind_int64(statement_, index, value);
}

void SecureLocalStoreStatement::bindInt(int index, std::int32_t value) noexcept {
  (void)sqlite().bind_int(statement_, index, value);
}

int SecureLocalStoreStatement::stepResult() noexcept { return sqlite().step(statement_); }

bool SecureLocalStoreStatement::step() {
  const int result = stepResult();
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  database_->throwCurrentError();
}

// A row counts as a failure here too, not just an error code.
void SecureLocalStoreStatement::stepDone() {
  if (stepResult() != SQLITE_DONE) database_->throwCurrentError();
}

void SecureLocalStoreStatement::reset() noexcept { (void)sqlite().reset(statement_); }
void SecureLocalStoreStatement::clearBindings() noexcept { (void)sqlite().clear_bindings(statement_); }

std::int64_t SecureLocalStoreStatement::columnInt64(int column) noexcept {
  return sqlite().column_int64(statement_, column);
}

std::int32_t SecureLocalStoreStatement::columnInt(int column) noexcept {
  return sqlite().column_int(statement_, column);
}

std::string_view SecureLocalStoreStatement::columnTextView(int column) {
  // The text is asked for before its length, because column_text may convert the value and
  // column_bytes then reports the size of the converted form.
  const auto* text = sqlite().column_text(statement_, column);
  if (text == nullptr) database_->throwCurrentError();
  const int length = sqlite().column_bytes(statement_, column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::string SecureLocalStoreStatement::columnText(int column) { return std::string(columnTextView(column)); }

// Length decides first: a SQL NULL has a null pointer and length 0 and so reads as empty, like a
// zero-length blob. Only a null pointer with a non-zero length gives nothing.
std::optional<ByteView> SecureLocalStoreStatement::columnBlobViewIfReadable(int column) noexcept {
  const void* data = sqlite().column_blob(statement_, column);
  const int length = sqlite().column_bytes(statement_, column);
  if (length == 0) return ByteView{};
  if (data == nullptr) return std::nullopt;
  return ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
}

ByteView SecureLocalStoreStatement::columnBlobView(int column) {
  auto bytes = columnBlobViewIfReadable(column);
  if (!bytes) database_->throwCurrentError();
  return *bytes;
}

std::optional<Bytes> SecureLocalStoreStatement::columnBlobIfReadable(int column) noexcept {
  const auto view = columnBlobViewIfReadable(column);
  if (!view) return std::nullopt;
  return Bytes(view->begin(), view->end());
}

Bytes SecureLocalStoreStatement::columnBlob(int column) {
  auto bytes = columnBlobIfReadable(column);
  if (!bytes) database_->throwCurrentError();
  return std::move(*bytes);
}

SecureLocalStoreDatabase::~SecureLocalStoreDatabase() { close(); }

void SecureLocalStoreDatabase::open(const std::string& path, Access access) {
  if (!sqlite().loaded) throw local_store_error::openFailed("storage_unavailable");
  sqlite3* handle = nullptr;
  const int creating = access == Access::createOrOpen ? SQLITE_OPEN_CREATE : 0;
  const int result = sqlite().open_v2(
      path.c_str(), &handle, SQLITE_OPEN_READWRITE | creating | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (result != SQLITE_OK || handle == nullptr) {
    // SQLite can hand back a connection object even when opening fails, and it must still be
    // closed. Since handle_ is set only on success, isOpen() stays false after a failure.
    if (handle != nullptr) sqlite().close(handle);
    throw local_store_error::openFailed("storage_unavailable");
  }
  handle_ = handle;
}

void SecureLocalStoreDatabase::close() noexcept {
  // SQLite refuses to close a connection with statements still prepared.
  for (auto& [sql, cached] : cache_) sqlite().finalize(cached.statement);
  // Emptying the cache and nulling the handle make a second call harmless, which the destructor
  // relies on after an explicit close.
  cache_.clear();
  if (handle_ != nullptr) {
    (void)sqlite().close(handle_);
    handle_ = nullptr;
  }
}

void SecureLocalStoreDatabase::execute(const std::string& sql) {
  if (handle_ == nullptr) throwClosed();
  char* message = nullptr;
  // Statements run in order and stop at the first failure; those already run keep their effect
  // unless a surrounding transaction is rolled back.
  const int result = sqlite().exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (result == SQLITE_OK) return;
  // The message is copied before it is freed, as it belongs to SQLite's allocator. Without one,
  // the connection's own text is used.
  std::string text = message != nullptr ? std::string(message) : std::string(sqlite().errmsg(handle_));
  sqlite().free(message);
  throw local_store_error::sqlite(result, text);
}

SecureLocalStoreStatement SecureLocalStoreDatabase::prepare(std::string_view sql) {
  if (handle_ == nullptr) throwClosed();
  sqlite3_stmt* statement = nullptr;
  // The -1 below tells SQLite to read up to a terminating NUL, which a string_view need not have,
  // so the text is copied first. Only the first statement in the text is compiled.
  const std::string text(sql);
  const int result = sqlite().prepare_v2(handle_, text.c_str(), -1, &statement, nullptr);
  if (result != SQLITE_OK || statement == nullptr) {
    if (statement != nullptr) sqlite().finalize(statement);
    throwError(result);
  }
  return SecureLocalStoreStatement(*this, statement);
}

SecureLocalStoreStatement SecureLocalStoreDatabase::prepareCached(std::string_view sql) {
  if (handle_ == nullptr) throwClosed();
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    SecureLocalStoreStatement fresh = prepare(sql);
    found = cache_.emplace(std::string(sql), CachedStatement{fresh.statement_, false}).first;
    // The cache owns the statement from here on; without this line the destructor of `fresh` would
    // finalize it. Until the insertion succeeds `fresh` still owns it, so a throw there leaks
    // nothing.
    fresh.statement_ = nullptr;
  }
  CachedStatement& cached = found->second;
  // With A alive, a second request B for the same text gets a separate statement that is finalized
  // with B. Once A is destroyed the flag is false again and a third request reuses the cached one.
  if (cached.lent) return prepare(sql);
  cached.lent = true;
  return SecureLocalStoreStatement(*this, cached.statement, &cached.lent);
}

void SecureLocalStoreDatabase::setBusyTimeout(int milliseconds) noexcept {
  (void)sqlite().busy_timeout(handle_, milliseconds);
}

std::int64_t SecureLocalStoreDatabase::changes() const noexcept { return sqlite().changes64(handle_); }

void SecureLocalStoreDatabase::throwCurrentError() const {
  if (handle_ == nullptr) throwClosed();
  throw local_store_error::sqlite(sqlite().errcode(handle_), sqlite().errmsg(handle_));
}

void SecureLocalStoreDatabase::throwError(int code) const {
  if (handle_ == nullptr) throwClosed();
  throw local_store_error::sqlite(code, sqlite().errmsg(handle_));
}

}  // namespace roridud

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace roridud {

class SecureLocalStoreDatabase;

// One prepared statement of the store's connection, finalized when it goes out of scope, or, when it was lent
// from the connection's cache, reset and handed back. Every failure is thrown as the store's `sqlite` error with
// the connection's code and message.
// Threading: touched only inside a turn of the store's queue, like its connection.
class SecureLocalStoreStatement {
 public:
  SecureLocalStoreStatement(SecureLocalStoreDatabase& database, sqlite3_stmt* statement,
                            bool* lent = nullptr) noexcept
      : database_(&database), statement_(statement), lent_(lent) {}
  SecureLocalStoreStatement(SecureLocalStoreStatement&& other) noexcept;
  SecureLocalStoreStatement& operator=(SecureLocalStoreStatement&&) = delete;
  ~SecureLocalStoreStatement();

  // Text and blobs are copied by SQLite. Text is bound with its exact length, so an identifier with an
  // embedded NUL is never cut short into another identifier.
  void bindText(int index, std::string_view text);
  void bindBlob(int index, ByteView bytes);
  void bindInt64(int index, std::int64_t value) noexcept;
  void bindInt(int index, std::int32_t value) noexcept;

  // true on a row, false at the end; any other result is thrown.
  [[nodiscard]] bool step();
  // A writing statement must finish in one step.
  void stepDone();
  // The raw result of one step, for callers that give one result a meaning of its own.
  [[nodiscard]] int stepResult() noexcept;
  void reset() noexcept;
  void clearBindings() noexcept;

  [[nodiscard]] std::int64_t columnInt64(int column) noexcept;
  [[nodiscard]] std::int32_t columnInt(int column) noexcept;
  // A NULL is the step error.
  [[nodiscard]] std::string columnText(int column);
  // The same without a copy: the view stays valid until the next step, reset or finalization.
  [[nodiscard]] std::string_view columnTextView(int column);
  // Zero bytes read as empty; a NULL pointer with a non-zero length is the step error (or nothing, see below).
  [[nodiscard]] Bytes columnBlob(int column);
  // As columnBlob, but a NULL pointer with a non-zero length gives nothing instead of an error.
  [[nodiscard]] std::optional<Bytes> columnBlobIfReadable(int column) noexcept;
  // The same without a copy: the view stays valid until the next step, reset or finalization.
  [[nodiscard]] ByteView columnBlobView(int column);
  [[nodiscard]] std::optional<ByteView> columnBlobViewIfReadable(int column) noexcept;

 private:
  friend class SecureLocalStoreDatabase;

  SecureLocalStoreDatabase* database_;
  sqlite3_stmt* statement_;
  bool* lent_;  // the cache's in-use flag of a lent statement; null for a statement of its own
};

// The store's SQLite connection and its statement routines.
// Threading: one thread at a time: the store's own connection inside turns of its queue (and by the opening,
// before the store is handed out), the scan connection under its lock.
class SecureLocalStoreDatabase {
 public:
  SecureLocalStoreDatabase() = default;
  SecureLocalStoreDatabase(const SecureLocalStoreDatabase&) = delete;
  SecureLocalStoreDatabase& operator=(const SecureLocalStoreDatabase&) = delete;
  ~SecureLocalStoreDatabase();

  // createOrOpen: read-write, creating. readExisting: read-write (the WAL's shared memory needs it), never
  // creating. Both serialized and refusing a symbolic link. openFailed("storage_unavailable").
  enum class Access { createOrOpen, readExisting };
  void open(const std::string& path, Access access = Access::createOrOpen);
  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const noexcept { return handle_; }

  // One or more statements without results.
  void execute(const std::string& sql);
  [[nodiscard]] SecureLocalStoreStatement prepare(std::string_view sql);
  // The same statement kept prepared for the life of the connection, so that its text is compiled once. While
  // one handle to it is alive, another request for the same text gets a statement of its own.
  [[nodiscard]] SecureLocalStoreStatement prepareCached(std::string_view sql);
  void setBusyTimeout(int milliseconds) noexcept;
  [[nodiscard]] std::int64_t changes() const noexcept;

  // The connection's current code and message as the store's error, or "database is closed".
  [[noreturn]] void throwCurrentError() const;
  [[noreturn]] void throwError(int code) const;

 private:
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };

  sqlite3* handle_ = nullptr;
  // Node-based, so a lent statement's flag stays where its handle points.
  std::map<std::string, CachedStatement, std::less<>> cache_;
};

}  // namespace roridud

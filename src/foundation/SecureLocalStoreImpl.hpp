#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/SymmetricKey.hpp"
#include "base/async/Clock.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreDatabase.hpp"

namespace roridud {

// The state behind a store: the connection, the key and the clock.
// Threading: touched only on the store's queue once the store is handed out (and by the opening, before that),
// but for what the scans and the sealed files use off the queue: the key, which is fixed, and the scan connection.
struct SecureLocalStore::Impl {
  Impl(std::filesystem::path url, const crypto::SymmetricKey& storeKey, Clock& storeClock)
      : databaseURL(std::move(url)), key(storeKey), boxKey(storeKey), clock(&storeClock) {}

  SecureLocalStoreDatabase database;
  std::filesystem::path databaseURL;
  crypto::SymmetricKey key;
  // The key made ready once for the row boxes: a list opens one box per row. Mutable because sealing and
  // opening are logically const but reuse its cipher state; the queue keeps its use to one thread.
  mutable crypto::aesGcm::PreparedKey boxKey;
  Clock* clock;
  // The connection of the tolerant scans, opened on their first use and touched only under `scanLock`, on the
  // scanning thread, never on the queue: a page read there never holds up the queue's operations, which WAL
  // lets go on beside it. Read transactions only.
  std::mutex scanLock;
  SecureLocalStoreDatabase scanDatabase;
  // A page's scratch, kept from page to page so that a list of a thousand rows allocates neither again; the
  // plaintext is wiped whenever a page ends, however it ends.
  std::string pagePlaintext;
  std::string pageAssociatedData;

  // Every row change this connection makes, per table (SQLite's update hook): a count that only moves forward
  // and the rowids of the latest changes, oldest first, so that a cache of decrypted rows can reread only those.
  static constexpr std::size_t kRememberedRowChanges = 4096;
  struct TableChanges {
    std::uint64_t count = 0;
    std::deque<std::int64_t> recentRowIDs;
  };
  std::array<TableChanges, allSecureLocalStoreTables.size()> tableChanges;
  // Called by the connection's update hook for every row it inserts, updates or deletes.
  void noteRowChanged(std::string_view table, std::int64_t rowID) noexcept;

  [[nodiscard]] std::string lookupToken(std::string_view space, std::string_view value) const;
  // "roridud-store-v1|" + table + "|" + id + "|" + owner token + "|" + revision.
  [[nodiscard]] static std::string associatedData(std::string_view table, std::string_view id,
                                                  std::string_view ownerScope, std::int64_t revision);
  static void appendAssociatedData(std::string& out, std::string_view table, std::string_view id,
                                   std::string_view ownerScope, std::int64_t revision);
  // The same fields behind "roridud-store-bytes-v1|", for rows of raw bytes.
  [[nodiscard]] static std::string bytesAssociatedData(std::string_view table, std::string_view id,
                                                       std::string_view ownerScope, std::int64_t revision);
  // encryptionFailed when sealing fails.
  [[nodiscard]] Bytes seal(std::string_view plaintext, std::string_view associatedData) const;
  // Nothing when the box is too short, does not authenticate, or is not bound to this data.
  [[nodiscard]] std::optional<std::string> open(ByteView box, std::string_view associatedData) const noexcept;
  // The same into a buffer the caller reuses; false (and the buffer empty) when the box does not open.
  [[nodiscard]] bool openInto(ByteView box, std::string_view associatedData, std::string& plaintext) const noexcept;
  [[nodiscard]] std::int64_t nowMilliseconds() const;
  // Five fields, each as its UTF-8 byte count, ":" and the field, joined with "|".
  [[nodiscard]] static std::string eventDedupeMaterial(std::string_view ownerID, std::string_view provider,
                                                       std::string_view bindingID, std::string_view runID,
                                                       std::string_view providerEventID);
  // The material of an agent event: owner, provider, binding, run and provider event identifier.
  [[nodiscard]] static std::string eventDedupeMaterial(const DurableAgentEvent& event);

  void begin();
  void commit();
  void rollbackQuietly() noexcept;
  template <class F>
  void inImmediateTransaction(F&& body) {
    begin();
    try {
      body();
      commit();
    } catch (...) {
      rollbackQuietly();
      throw;
    }
  }

  // --- Kept summaries (SecureLocalStoreSummary.cpp) ------------------------------------------------------------
  // Rows of the "RuntimeSummary" table, sealed like records and bound the same way to their table, identifier,
  // owner token and revision. An identifier is a lookup token of its kind, owner and record, so the table names
  // no conversation or task in the clear.
  static constexpr std::string_view summaryTable = "RuntimeSummary";
  struct Summary {
    std::int64_t revision = 0;
    std::string plaintext;
  };
  [[nodiscard]] std::string summaryID(std::string_view kind, std::string_view ownerRawValue,
                                      std::string_view recordID) const;
  // Absent when there is none; decryptionFailed when its box does not open.
  [[nodiscard]] std::optional<Summary> readSummary(const std::string& id, std::string_view ownerScope);
  void writeSummary(const std::string& id, std::string_view ownerScope, std::int64_t revision,
                    std::string_view plaintext);
  // The ladder's step to version 9: the summary table and the runs' unsettled marks, built from the rows there are.
  void buildRuntimeSummaries();

  // The schema ladder, up to `targetVersion` (9 for every real open).
  void migrate(std::int32_t targetVersion);
  [[nodiscard]] std::int32_t userVersion();
  void recordMigration(std::int32_t version);
};

}  // namespace roridud

#pragma once

// What the sync tests share: a device with its own encrypted store and clock, and a fixed root key.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/OutboxRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "support/ScopedEnvironment.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncRootKey.hpp"

namespace roridud::sync::sync_test {

inline const OwnerID kOwner("owner-1");

inline SyncPayload lexicon(std::string replacement) {
  return {SyncLexiconPayload{"rori dud", std::move(replacement), "en"}};
}

class FixedRootKey final : public SyncRootKeyProviding {
 public:
  explicit FixedRootKey(Bytes key) : key_(std::move(key)) {}
  crypto::SymmetricKey loadOrCreateRootKey() override { return crypto::SymmetricKey::fromBytes(key_); }

 private:
  Bytes key_;
};

class StoreKeys final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

// One device: its own encrypted store and the clock its engines read.
struct Mac {
  testing::TemporaryDirectory folder;
  StoreKeys storeKeys;
  std::filesystem::path url = folder.path() / "runtime.sqlite3";
  SecureLocalStore store{url, storeKeys};
  double seconds = 1'765'000'000;

  std::unique_ptr<SyncEngine> engine(std::string deviceID = "mac-one", std::uint8_t rootKey = 9) {
    return engineWithKey(std::move(deviceID), Bytes(32, rootKey));
  }
  std::unique_ptr<SyncEngine> engineWithKey(std::string deviceID, Bytes rootKey) {
    FixedRootKey key(std::move(rootKey));
    return std::make_unique<SyncEngine>(kOwner, std::move(deviceID), store, key, [this] {
      seconds += 1.0005;
      return Date::fromUnixSeconds(seconds);
    });
  }
  std::vector<OutboxRecord> outbox() { return store.list<OutboxRecord>(kOwner, 10'000, 0); }
  // Rewrites this device's stored state (made first when there is none), as years of syncing would leave it.
  template <class Change>
  void rewriteState(Change&& change) {
    (void)engine();
    auto stored = store.list<SyncStateSnapshotRecord>(kOwner, 100, 0).at(0);
    change(stored);
    store.commitSyncState(stored, std::optional<OutboxRecord>{}, std::vector<TombstoneRecord>{});
  }
  // A merged state holding as many records as it may.
  void fillMergedState() {
    rewriteState([](SyncStateSnapshotRecord& stored) {
      for (std::size_t n = stored.entries.size(); n < maximumMergedEntries; ++n) {
        const SyncRecordKey key{SyncRecordKind::lexicon, "lexicon:filled-" + std::to_string(n)};
        stored.entries.push_back(toJson(SyncMergedEntry{key, SyncVersionedRecord{key, "mac-old", 1, lexicon("R"), 1},
                                                        std::nullopt}));
      }
    });
  }

  // Every later `statement` (INSERT or DELETE) of the table fails inside the store's transaction, as a full or
  // read-only disk would, until `allowWritesTo` lifts it.
  void refuseWritesTo(const std::string& table, const std::string& statement = "INSERT") const {
    execute("CREATE TRIGGER " + triggerName(table, statement) + " BEFORE " + statement + " ON " + table +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  void allowWritesTo(const std::string& table, const std::string& statement = "INSERT") const {
    execute("DROP TRIGGER " + triggerName(table, statement) + ";");
  }

 private:
  static std::string triggerName(const std::string& table, const std::string& statement) {
    return "refuse" + table + statement;
  }
  void execute(const std::string& sql) const {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(url.c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(handle);
  }
};
}  // namespace roridud::sync::sync_test

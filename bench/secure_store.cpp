// The encrypted store against plain SQLite doing the same statements with the same durability settings (WAL,
// synchronous=FULL, secure_delete, BEGIN IMMEDIATE per operation) and the same JSON, without tokens or
// encryption. Both work on a record of about 1 KiB of JSON.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Json.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/EventCursor.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace {

using namespace roridud;

// Times paired benchmarks of SecureLocalStore and PlainStore, a hand-written SQLite baseline, over
// identical records, so that the difference within a pair is the cost of what the encrypted store
// adds. BenchRecord is the unit both sides save, load, update and list; record() makes it from an
// index, and the same index gives the same record on either side. Each benchmark opens its stores
// in a fresh directory and does its seeding before the timed loop. The list pair instead holds
// both seeded stores at once and also counts page faults. The event benchmarks at the end have no
// plain counterpart and time appending to and replaying the encrypted store's event log.
struct Owner {
  std::string raw;
  [[nodiscard]] const std::string& rawValue() const { return raw; }
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct BenchRecord {
  // Puts the record in the context table, the counterpart of the "Context" table that PlainStore
  // creates.
  static constexpr SecureLocalStoreTable table = SecureLocalStoreTable::context;
  std::string id;
  Owner ownerID;
  std::string text;
  Date createdAt;
  Date updatedAt;

  // The owner is written as a nested object, {"ownerID": {"rawValue": "bench-owner"}}, and
  // fromJson reads it back through the same two levels, so the two must change together.
  // PlainStore stores this same JSON.
  [[nodiscard]] json::Value toJson() const {
    return json::Value{{"id", id},
                       {"ownerID", {{"rawValue", ownerID.raw}}},
                       {"text", text},
                       {"createdAt", json::fromDate(createdAt)},
                       {"updatedAt", json::fromDate(updatedAt)}};
  }
  static BenchRecord fromJson(const json::Value& value) {
    return BenchRecord{json::get<std::string>(value, "id"),
                       Owner{json::get<std::string>(json::member(value, "ownerID"), "rawValue")},
                       json::get<std::string>(value, "text"), json::get<Date>(value, "createdAt"),
                       json::get<Date>(value, "updatedAt")};
  }
};

// Gives the same 32-byte key on every call, so no key storage is touched and a store could be
// reopened with the same key.
class FixedKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

// The 900-character text makes up most of the JSON. The index sets both the id and the dates:
// record(2) is "record-2" with 700,000,002 for both dates. Ordering by creation time therefore
// gives index order.
BenchRecord record(int index) {
  return BenchRecord{"record-" + std::to_string(index), Owner{"bench-owner"}, std::string(900, 'r'),
                     Date{700'000'000.0 + index}, Date{700'000'000.0 + index}};
}

using Directory = testing::TemporaryDirectory;

// A fresh directory on disk (the temporary directory: point TMPDIR at a disk folder where /tmp is tmpfs) or on
// tmpfs ("/dev/shm"), as the benchmark's argument says:
// list(1,000) is compared with plain SQLite on both, in one run whose repetitions interleave at random
// (--benchmark_repetitions=12 --benchmark_enable_random_interleaving=true).
class PlacedDirectory {
 public:
  // Argument 0 chooses the temporary directory and any other value /dev/shm, the same test
  // labelPlace uses for its label.
  explicit PlacedDirectory(const benchmark::State& state) {
    const std::filesystem::path parent =
        state.range(0) == 0 ? std::filesystem::temp_directory_path() : std::filesystem::path("/dev/shm");
    std::string pattern = (parent / "roridud-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // A copy would delete the same directory a second time, and while the other object still used
  // it.
  PlacedDirectory(const PlacedDirectory&) = delete;
  PlacedDirectory& operator=(const PlacedDirectory&) = delete;
  ~PlacedDirectory() {
    std::error_code ignored;
    // The overload taking an error code reports a failed removal there instead of throwing, which
    // a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void labelPlace(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "disk" : "tmpfs"); }

// Counts for the whole process since it started, all threads included, so only the difference
// between two readings says anything about a stretch of code.
long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs a list per iteration and reports its page faults: most of a list's time on either side can be faulting in
// fresh heap for the returned records after glibc trimmed the last call's, and how much free heap a list finds to
// reuse depends on what ran before it in the process, so a ratio is read beside both sides' faults.
template <class List>
void timeLists(benchmark::State& state, List&& list) {
  // Read after the caller has opened and seeded its stores, so the faults of that setup stay out
  // of the count.
  const long before = minorFaults();
  // The returned records are destroyed at the end of each pass, so freeing them is timed along
  // with building them.
  for (auto _ : state) benchmark::DoNotOptimize(list());
  // Gives faults per list: 5,000 faults over 20 iterations are reported as 250.
  state.counters["faults"] = static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations());
  labelPlace(state);
}

// The baseline: the store's table and statements on a plain connection.
class PlainStore {
 public:
  explicit PlainStore(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("open");
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // Except for the WAL mode, which is kept in the database file, these settings belong to the
    // connection and must be set on each open. With synchronous=FULL every commit syncs the log,
    // which weighs on each operation that writes.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;");
    // The primary key on owner_scope and id is the conflict target that upsert names, and the
    // index serves list's filter and its order by creation time. The ciphertext column holds
    // readable JSON here.
    exec("CREATE TABLE IF NOT EXISTS \"Context\" (id TEXT NOT NULL, owner_scope TEXT NOT NULL, created_at_ms INTEGER "
         "NOT NULL, updated_at_ms INTEGER NOT NULL, revision INTEGER NOT NULL CHECK(revision > 0), ciphertext BLOB NOT "
         "NULL, PRIMARY KEY(owner_scope, id)); CREATE INDEX IF NOT EXISTS ContextOwnerCreated ON "
         "\"Context\"(owner_scope, created_at_ms);");
  }
  // sqlite3_close succeeds only when no prepared statement is left, which is why select, upsert
  // and list finalize theirs before returning.
  ~PlainStore() { sqlite3_close(db_); }

  // BEGIN IMMEDIATE takes the write lock at the start, so the revision upsert reads cannot be
  // changed by another connection before it writes.
  void save(const BenchRecord& r) {
    exec("BEGIN IMMEDIATE;");
    upsert(r);
    exec("COMMIT;");
  }

  // Parses after the commit, so the lock is not held meanwhile. For an unknown id select returns
  // empty text, and that is what reaches the parser; callers ask for seeded ids.
  BenchRecord load(const std::string& id) {
    exec("BEGIN IMMEDIATE;");
    auto [revision, text] = select(id);
    (void)revision;
    exec("COMMIT;");
    return BenchRecord::fromJson(json::parse(text));
  }

  // Reading, changing and writing back share one transaction, so no other writer can slip in
  // between. The row is looked up twice, by select for its JSON and by upsert for its revision.
  void update(const std::string& id, Date now) {
    exec("BEGIN IMMEDIATE;");
    auto loaded = BenchRecord::fromJson(json::parse(select(id).second));
    loaded.updatedAt = now;
    upsert(loaded);
    exec("COMMIT;");
  }

  std::vector<BenchRecord> list(int limit) {
    exec("BEGIN IMMEDIATE;");
    sqlite3_stmt* statement = prepare(
        "SELECT id, revision, ciphertext FROM \"Context\" WHERE owner_scope=? ORDER BY created_at_ms ASC, id ASC LIMIT "
        "? OFFSET ?;");
    sqlite3_bind_text(statement, 1, owner_.data(), static_cast<int>(owner_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 2, limit);
    // The offset is bound although it is zero, so the statement keeps the same form as a paged
    // list.
    sqlite3_bind_int64(statement, 3, 0);
    std::vector<BenchRecord> records;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The blob pointer is valid only until the next step or finalize, so the record is parsed
      // from it within the same pass, without copying the bytes first.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 2));
      records.push_back(BenchRecord::fromJson(
          json::parse(std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 2))))));
    }
    sqlite3_finalize(statement);
    exec("COMMIT;");
    return records;
  }

 private:
  // sqlite3_exec runs several statements separated by semicolons, which the constructor relies on,
  // and stops at the first that fails.
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // The caller owns the returned statement and must finalize it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
    return statement;
  }
  // A missing row gives revision 0 and empty text. The table's CHECK keeps stored revisions above
  // zero, so 0 can only mean that nothing was found.
  std::pair<std::int64_t, std::string> select(const std::string& id) {
    sqlite3_stmt* statement = prepare("SELECT revision, ciphertext FROM \"Context\" WHERE owner_scope=? AND id=?;");
    sqlite3_bind_text(statement, 1, owner_.data(), static_cast<int>(owner_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::pair<std::int64_t, std::string> row{0, {}};
    if (sqlite3_step(statement) == SQLITE_ROW) {
      row.first = sqlite3_column_int64(statement, 0);
      // Copies the bytes out, since the column's memory goes away with the statement.
      row.second.assign(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
    }
    sqlite3_finalize(statement);
    return row;
  }
  // Must run inside the caller's transaction, because the next revision is computed from a
  // separate read.
  void upsert(const BenchRecord& r) {
    sqlite3_stmt* existing = prepare("SELECT revision FROM \"Context\" WHERE owner_scope=? AND id=?;");
    sqlite3_bind_text(existing, 1, owner_.data(), static_cast<int>(owner_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(existing, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    // A new id starts at revision 1; a row at revision 3 is written back as 4.
    const std::int64_t revision = sqlite3_step(existing) == SQLITE_ROW ? sqlite3_column_int64(existing, 0) + 1 : 1;
    sqlite3_finalize(existing);
    const std::string text = json::write(r.toJson());
    // On a conflict created_at_ms is left as first stored, so a rewritten record keeps its place
    // in list.
    sqlite3_stmt* statement = prepare(
        "INSERT INTO \"Context\"\n    (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext)\nVALUES "
        "(?, ?, ?, ?, ?, ?)\nON CONFLICT(owner_scope, id) DO UPDATE SET\n    updated_at_ms=excluded.updated_at_ms,\n   "
        " revision=excluded.revision,\n    ciphertext=excluded.ciphertext;");
    sqlite3_bind_text(statement, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, owner_.data(), static_cast<int>(owner_.size()), SQLITE_TRANSIENT);
    // The cast drops the fraction of a millisecond: 1.2345 seconds becomes 1234.
    sqlite3_bind_int64(statement, 3, static_cast<std::int64_t>(r.createdAt.unixSeconds() * 1000));
    sqlite3_bind_int64(statement, 4, static_cast<std::int64_t>(r.updatedAt.unixSeconds() * 1000));
    sqlite3_bind_int64(statement, 5, revision);
    sqlite3_bind_blob(statement, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
  }

  sqlite3* db_ = nullptr;
  // Must equal the owner that record() sets: the rows are keyed by this string, while the JSON
  // carries the record's own.
  std::string owner_ = "bench-owner";
};

// Also the limit both list benchmarks pass, so a list returns the whole table.
constexpr int seeded = 1'000;

// Every iteration saves a new id, so this times inserts into a growing table. The directory is
// declared before the store and so is removed only after the store has closed.
void BM_EncryptedSave(benchmark::State& state) {
  Directory directory;
  FixedKey key;
  SecureLocalStore store(directory.path() / "runtime.sqlite3", key);
  int index = 0;
  for (auto _ : state) store.save(record(index++));
}

void BM_PlainSave(benchmark::State& state) {
  Directory directory;
  PlainStore store(directory.path() / "plain.sqlite3");
  int index = 0;
  for (auto _ : state) store.save(record(index++));
}

// Saves one record per transaction through either store's save, so both start from the same rows.
template <class Store>
void seed(Store& store) {
  for (int index = 0; index < seeded; ++index) store.save(record(index));
}

void BM_EncryptedLoad(benchmark::State& state) {
  Directory directory;
  FixedKey key;
  SecureLocalStore store(directory.path() / "runtime.sqlite3", key);
  seed(store);
  int index = 0;
  for (auto _ : state) {
    // The index wraps, so iteration 1,000 asks for "record-0" again and each id exists. Building a
    // whole record just for its id is timed here and in the plain benchmark alike.
    benchmark::DoNotOptimize(store.load<BenchRecord>(record(index++ % seeded).id, Owner{"bench-owner"}));
  }
}

void BM_PlainLoad(benchmark::State& state) {
  Directory directory;
  PlainStore store(directory.path() / "plain.sqlite3");
  seed(store);
  int index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.load(record(index++ % seeded).id));
}

// The callback changes nothing, so what is timed is the store's own work around it.
void BM_EncryptedUpdate(benchmark::State& state) {
  Directory directory;
  FixedKey key;
  SecureLocalStore store(directory.path() / "runtime.sqlite3", key);
  seed(store);
  int index = 0;
  for (auto _ : state) {
    (void)store.update<BenchRecord>(record(index++ % seeded).id, Owner{"bench-owner"}, [](BenchRecord&) {});
  }
}

void BM_PlainUpdate(benchmark::State& state) {
  Directory directory;
  PlainStore store(directory.path() / "plain.sqlite3");
  seed(store);
  int index = 0;
  // The date is the same each time, yet every iteration still parses, serializes and writes the
  // row.
  for (auto _ : state) store.update(record(index++ % seeded).id, Date{800'000'000.0});
}

// Both stores open and seeded side by side for either list, so that both lists meet the same heap: a store
// opened alone leaves behind, when it closes, free memory that the next benchmark's records reuse without
// faulting, and the encrypted store, holding more, left the plain list more of it.
struct SeededPair {
  explicit SeededPair(const benchmark::State& state) : directory(state) {
    seed(encrypted);
    seed(plain);
  }
  // Members are built in declaration order and destroyed in reverse: the directory must come
  // first, since both stores take their paths from it, and it is removed only after both have
  // closed.
  PlacedDirectory directory;
  FixedKey key;
  SecureLocalStore encrypted{directory.path() / "runtime.sqlite3", key};
  PlainStore plain{directory.path() / "plain.sqlite3"};
};

// The pair is built before timeLists starts its loop, so opening and seeding are not timed. Offset
// 0 matches the one PlainStore binds.
void BM_EncryptedList1000(benchmark::State& state) {
  SeededPair pair(state);
  timeLists(state, [&] { return pair.encrypted.list<BenchRecord>(Owner{"bench-owner"}, 1'000, 0); });
}

void BM_PlainList1000(benchmark::State& state) {
  SeededPair pair(state);
  timeLists(state, [&] { return pair.plain.list(1'000); });
}

// --- The event log ----------------------------------------------------------------------------------------------

const OwnerID eventOwner{"bench-owner"};
const Date eventTime{700'000'000.0};

// The index goes into both id strings and the numeric field after them, so no two events of a run
// collide. The 200-character text keeps their size nearly constant.
DurableAgentEvent benchEvent(int index) {
  return DurableAgentEvent{StableRuntimeID<AgentEventIDScope>("event-" + std::to_string(index)),
                           eventOwner,
                           AgentRunID("run"),
                           SessionBindingID("binding"),
                           ProviderKind::codex,
                           "provider-event-" + std::to_string(index),
                           index,
                           DurableEventKind::progress,
                           std::string(200, 'p'),
                           eventTime,
                           false};
}

// One transition per event: the event is appended and the run, task and turn written with it.
void appendEvent(SecureLocalStore& store, int index) {
  // The run, task and turn have the same ids and values on every call; only the event changes with
  // the index.
  const AgentRunRecord run{.id = AgentRunID("run"),
                           .ownerID = eventOwner,
                           .taskID = AgentTaskID("task"),
                           .bindingID = SessionBindingID("binding"),
                           .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("turn"),
                           .generation = 1,
                           .providerRequestID = std::nullopt,
                           .state = "running",
                           .acknowledgedAt = std::nullopt,
                           .terminalAt = std::nullopt,
                           .createdAt = eventTime,
                           .updatedAt = eventTime};
  const AgentTaskRecord task{AgentTaskID("task"), eventOwner, StableRuntimeID<VoiceConversationIDScope>("c"), "task",
                             "running", eventTime, eventTime};
  const VoiceTurnRecord turn{.id = StableRuntimeID<VoiceTurnIDScope>("turn"),
                             .ownerID = eventOwner,
                             .conversationID = StableRuntimeID<VoiceConversationIDScope>("c"),
                             .generation = 1,
                             .mode = "agent_prompt",
                             .state = "dispatched",
                             .authoritativeText = std::nullopt,
                             .createdAt = eventTime,
                             .updatedAt = eventTime};
  (void)store.commitRuntimeTransition(run, task, turn, std::nullopt, benchEvent(index), std::nullopt);
}

void BM_EventAppend(benchmark::State& state) {
  Directory directory;
  FixedKey key;
  SecureLocalStore store(directory.path() / "runtime.sqlite3", key);
  int index = 0;
  for (auto _ : state) appendEvent(store, index++);
  state.SetItemsProcessed(state.iterations());
}

// The log is filled once before timing, and each iteration reads all 1,000 events from cursor 0.
// Items are counted as events, so 50 iterations report 50,000 items.
void BM_EventReplay1000(benchmark::State& state) {
  Directory directory;
  FixedKey key;
  SecureLocalStore store(directory.path() / "runtime.sqlite3", key);
  for (int index = 0; index < 1'000; ++index) appendEvent(store, index);
  for (auto _ : state) benchmark::DoNotOptimize(store.replayEvents(eventOwner, EventCursor{0}, 1'000));
  state.SetItemsProcessed(state.iterations() * 1'000);
}

// Wall-clock time is used because a commit spends much of its time waiting for the disk, which CPU
// time would leave out.
BENCHMARK(BM_EncryptedSave)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainSave)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncryptedLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncryptedUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The two arguments run the benchmark once on disk and once on tmpfs; PlacedDirectory and
// labelPlace read them, so a benchmark using SeededPair must be registered with one.
BENCHMARK(BM_EncryptedList1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainList1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EventReplay1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

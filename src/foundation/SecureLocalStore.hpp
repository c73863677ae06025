#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Bytes.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "foundation/SecureLocalStoreTable.hpp"
#include "foundation/SecureStoreRecord.hpp"

namespace roridud {

struct AgentRunRecord;
struct AgentTaskRecord;
struct DurableAgentEvent;
struct EventCursor;
struct PendingInteractionRecord;
struct SessionBindingRecord;
struct SpeechDeliveryRecord;
struct StoredAgentEvent;
struct TombstoneRecord;
struct VoiceConversationRecord;
struct VoiceTurnRecord;
class OwnerID;

// A record with its row's place in its table: the rowid, and the creation time the store orders rows by.
template <class T>
struct SecureStoreRowRecord {
  std::int64_t rowID = 0;
  std::int64_t createdAtMs = 0;
  T record;
};

// The one encrypted SQLite database of the process ("runtime.sqlite3"). Every record is one row whose JSON is
// sealed with AES-256-GCM, bound to its table, identifier, owner token and revision; owners are found by keyed
// lookup tokens, never by their names.
//
// Every public operation runs its whole body in a turn of the store's one serial queue (on the caller's thread,
// while the queue is held) and returns once the body has committed or rolled back, so operations of all threads
// run one at a time. A body (an update's mutation, a transaction body) holds that queue: calling the store again
// from inside it is refused at once with Error<AsyncError>(syncReentry) instead of deadlocking, and the
// transaction rolls back.
//
// Other subsystems add their own multi-record operations through `withImmediateTransaction`, whose body gets a
// `Transaction` handle with the single-row routines.
// Threading: any thread; every operation is one sync turn of the store's own SerialQueue, which owns `impl_`,
// but for the sealed files and the tolerant scan, which run on the caller's thread (see each).
class SecureLocalStore {
 public:
  using Table = SecureLocalStoreTable;

  static constexpr std::int32_t supportedSchemaVersion = 10;

  // Opens (creating when absent) the database at `url`, vets it and its companions as owner-only, and runs the
  // schema ladder to version 10. The key provider is asked once and not kept. `clock` stamps update times and
  // migration rows and must outlive the store.
  SecureLocalStore(const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider,
                   Clock& clock = SystemClock::shared());
  // The default location: "Library/Application Support/Roridud/runtime.sqlite3" under the home directory.
  explicit SecureLocalStore(LocalStoreKeyProviding& keyProvider, Clock& clock = SystemClock::shared());
  // Closes the connection on the queue. Must not run on the store's own queue.
  ~SecureLocalStore();

  SecureLocalStore(const SecureLocalStore&) = delete;
  SecureLocalStore& operator=(const SecureLocalStore&) = delete;

  [[nodiscard]] const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }

  // The routines a transaction body may use. Valid only inside the body it was handed to.
  class Transaction;

  // BEGIN IMMEDIATE, the body, COMMIT, all on the store's queue. When the body or the commit throws, the
  // transaction is rolled back (an error of the rollback itself is dropped) and the first error rethrown. A
  // failing BEGIN is thrown as it came, with no rollback.
  template <class Body>
  std::invoke_result_t<Body&, Transaction&> withImmediateTransaction(Body&& body);

  // --- Record operations -------------------------------------------------------------------------------------

  template <SecureStoreRecord T>
  void save(const T& record);
  // All records or none, written in order.
  template <SecureStoreRecord T>
  void saveAtomically(const std::vector<T>& records);
  // The sync snapshot, its outbox entry when given, and its tombstones, in one transaction.
  template <SecureStoreRecord Snapshot, SecureStoreRecord Outbox, SecureStoreRecord Tombstone>
  void commitSyncState(const Snapshot& snapshot, const std::optional<Outbox>& outbox,
                       const std::vector<Tombstone>& tombstones);
  // The same with any number of outbox entries.
  template <SecureStoreRecord Snapshot, SecureStoreRecord Outbox, SecureStoreRecord Tombstone>
  void commitSyncState(const Snapshot& snapshot, const std::vector<Outbox>& outbox,
                       const std::vector<Tombstone>& tombstones);

  template <SecureStoreRecord T>
  [[nodiscard]] T load(std::string_view id, const StoreOwnerOf<T>& ownerID);
  template <SecureStoreRecord T>
  [[nodiscard]] SecureStoreVersionedRecord<T> loadVersioned(std::string_view id, const StoreOwnerOf<T>& ownerID);

  // Loads, mutates (on the store's queue, inside the transaction), stamps `updatedAt` with the current time and
  // writes the next revision. An update never creates a record; a mutation that changes the identifier or the
  // owner is refused with ownershipMismatch.
  template <SecureStoreRecord T, class Mutation>
  T update(std::string_view id, const StoreOwnerOf<T>& ownerID, Mutation&& mutation);
  // The same, only when the stored revision is still `expectedRevision`; returns the revision written.
  template <SecureStoreRecord T, class Mutation>
  SecureStoreVersionedRecord<T> compareAndUpdate(std::string_view id, const StoreOwnerOf<T>& ownerID,
                                                 std::int64_t expectedRevision, Mutation&& mutation);

  // One page of the owner's records by creation time, then id. The limit is held to 1...10,000 and a negative
  // offset starts at 0. `list` fails on any row that does not open; the scan reports such rows as entries
  // without a record. The scan's page is one read transaction of a connection of its own, on the caller's
  // thread, rows opened and decoded there too: a background pass over many pages never holds the store's queue,
  // and another thread's store call never waits behind a page.
  template <SecureStoreRecord T>
  [[nodiscard]] std::vector<T> list(const StoreOwnerOf<T>& ownerID, std::int64_t limit, std::int64_t offset);
  template <SecureStoreRecord T>
  [[nodiscard]] SecureStoreScanPage<T> scanToleratingCorruption(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                                std::int64_t offset);
  // The same page of the rows after `after` in store order (whether or not a row is still there): a pass that
  // goes on from the last row it saw walks straight to it, where an offset steps over every row before.
  template <SecureStoreRecord T>
  [[nodiscard]] SecureStoreScanPage<T> scanToleratingCorruption(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                                const SecureStorePlace& after);

  // --- Event log and runtime transactions ------------------------------------------------------------------

  // The five records of a durable dispatch, all or none.
  void commitRuntimeDispatch(const VoiceConversationRecord& conversation, const VoiceTurnRecord& turn,
                             const AgentTaskRecord& task, const SessionBindingRecord& binding,
                             const AgentRunRecord& run);
  // Appends the event (once per owner, provider, binding, run and provider event), then, only when it is new,
  // writes the run, task, turn and interaction (expiring the interaction it replaces), and binds the speech
  // delivery to the stored event. All or none; the stored event, when one was given, is returned.
  std::optional<StoredAgentEvent> commitRuntimeTransition(const AgentRunRecord& run, const AgentTaskRecord& task,
                                                          const VoiceTurnRecord& turn,
                                                          const std::optional<PendingInteractionRecord>& interaction,
                                                          const std::optional<DurableAgentEvent>& event,
                                                          const std::optional<SpeechDeliveryRecord>& speech);
  // The owner's events after the cursor in ingest order, 1 to 1,000 of them. Any event that does not open
  // fails the whole call.
  [[nodiscard]] std::vector<StoredAgentEvent> replayEvents(const OwnerID& ownerID, EventCursor after,
                                                           std::int64_t limit);
  // --- Kept summaries of turns and runs ------------------------------------------------------------------------
  //
  // Every write of a turn or a run (through any operation, in its own transaction) also keeps, sealed like any
  // row, the highest turn generation of the turn's conversation and the count of each work state among the runs
  // of the run's task, and marks the run's row unsettled while its state is not terminal. So the questions a
  // dispatch and a restart ask cost the same however many turns and runs a long-lived user has piled up.

  // The highest generation ever stored for a turn of the conversation; absent when it has none.
  [[nodiscard]] std::optional<std::uint64_t> highestTurnGeneration(const OwnerID& ownerID,
                                                                   std::string_view conversationID);
  // The work states of the owner's runs of the task, each with how many runs are in it; the stored run
  // `leavingRunID` is left out when it belongs to the task, so that the caller can count it in its new state.
  [[nodiscard]] std::map<std::string, std::int64_t> taskRunStates(const OwnerID& ownerID, std::string_view taskID,
                                                                  std::string_view leavingRunID);
  // The owner's runs whose state is not terminal, in store order (creation time, then identifier). Fails on a
  // row that does not open, as `list` does.
  [[nodiscard]] std::vector<AgentRunRecord> unsettledRuns(const OwnerID& ownerID);
  // The owner's stored event with this identifier; absent when there is none.
  [[nodiscard]] std::optional<DurableAgentEvent> event(const OwnerID& ownerID, std::string_view eventID);

  // Deletes interactions whose identity no longer derives from their content, turns dispatching ones
  // ambiguous, and returns those that need recovery.
  [[nodiscard]] std::vector<PendingInteractionRecord> recoverPendingInteractions(const OwnerID& ownerID);
  // Deletes the context item, writing the tombstone that must describe exactly this deletion.
  void deleteContext(std::string_view id, const OwnerID& ownerID, const TombstoneRecord& tombstone);
  void compareAndDeleteEphemeralContext(std::string_view id, const OwnerID& ownerID, std::int64_t expectedRevision,
                                        std::string_view expectedSourceID);
  void removeOutbox(std::string_view id, const OwnerID& ownerID);
  // Removes every row named, in one transaction: all or none, and one commit (one flush) for all of them.
  void removeOutbox(const std::vector<std::string>& ids, const OwnerID& ownerID);
  // Drops attempts last updated before the cut-off, then all but the newest `keepingNewest`.
  void pruneProviderCreateAttempts(const OwnerID& ownerID, Date olderThan, std::int64_t keepingNewest);

  // --- Sealed files ------------------------------------------------------------------------------------------

  // Bytes too large for a row (a long dictation's audio) live in files of their own, in the owner-only folder
  // beside the database ("runtime.sqlite3-files"): each file is the raw bytes sealed as one AES-GCM box under
  // associated data of its own prefix ("roridud-store-file-v1|" + name + "|" + owner token + "|" + byte count).
  // A file's name is the owner's, a caller's prefix and 128 random bits, so a name is never written twice and a
  // file a committed row refers to is never overwritten. A row keeps the reference; a file no row refers to any
  // more is removed by its writer's `removeSealedFiles`.
  // These run on the caller's thread, not the store's queue, so the store's other operations go on meanwhile.
  struct SealedFileReference {
    std::string name;
    std::uint64_t bytes = 0;
    // The box's GCM tag in lowercase hex: it authenticates every byte of the file under the store key.
    std::string digest;
    friend bool operator==(const SealedFileReference&, const SealedFileReference&) = default;
  };
  // `namePrefix`: letters, digits and '-' only. Returns once the file and its name in the folder are durable;
  // a failure leaves no file behind (openFailed "sealed_file_write_failed", or encryptionFailed).
  [[nodiscard]] SealedFileReference writeSealedFile(std::string_view namePrefix, std::string_view ownerRawValue,
                                                    ByteView bytes);
  // recordNotFound when the file is gone; decryptionFailed when it is not exactly the file of the reference
  // (another owner's, another length, another box); openFailed "sealed_file_unavailable" when it cannot be read.
  [[nodiscard]] Bytes readSealedFile(const SealedFileReference& reference, std::string_view ownerRawValue);
  // Removes the owner's files whose names start with `namePrefix`, except `keep`, and makes the removal
  // durable. Best effort: a file that cannot be removed now is removed by a later call.
  void removeSealedFiles(std::string_view namePrefix, std::string_view ownerRawValue,
                         std::optional<std::string_view> keep);
  [[nodiscard]] std::filesystem::path sealedFilesFolder() const;

  // --- Test hooks --------------------------------------------------------------------------------------------

  // Builds (or brings forward) the database at `url` only as far as schema version `version` (0 to 9) and
  // closes it, so that tests can start the ladder from any step.
  static void buildSchemaForTesting(const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider,
                                    std::int32_t version, Clock& clock = SystemClock::shared());

  struct Impl;

 private:
  struct OpenTag {};
  SecureLocalStore(OpenTag, const std::filesystem::path& url, LocalStoreKeyProviding& keyProvider, Clock& clock,
                   std::int32_t targetVersion);

  void beginImmediate();
  void commit();
  void rollbackQuietly() noexcept;
  template <class Body>
  std::invoke_result_t<Body&, Transaction&> runTransactionOnQueue(Body& body);
  // Reads the page in one read transaction of the scan connection and opens its boxes in order, all on the
  // calling thread; `visit` gets each row's identifier, plaintext (null when the box did not open) and creation
  // time, valid only during the call.
  // after the row at `after` when one is given, else from `offset`.
  void openScannedPage(Table table, std::string_view ownerRawValue, std::int64_t limit, std::int64_t offset,
                       const SecureStorePlace* after,
                       const std::function<void(std::string_view, const std::string*, std::int64_t)>& visit);
  template <SecureStoreRecord T>
  SecureStoreScanPage<T> scanPage(const StoreOwnerOf<T>& ownerID, std::int64_t limit, std::int64_t offset,
                                  const SecureStorePlace* after);

  // The event log and runtime routines that run inside an operation's body.
  StoredAgentEvent appendEventUnlocked(Transaction& transaction, const DurableAgentEvent& event);
  void ensureSpeechDeliveryUnlocked(Transaction& transaction, const SpeechDeliveryRecord& delivery,
                                    const DurableAgentEvent& event);
  std::optional<SpeechDeliveryRecord> speechDeliveryUnlocked(Transaction& transaction, const OwnerID& ownerID,
                                                             std::string_view eventID);
  std::vector<PendingInteractionRecord> allPendingInteractionsUnlocked(Transaction& transaction,
                                                                       const OwnerID& ownerID);

  std::unique_ptr<SerialQueue> queue_;
  std::filesystem::path databaseURL_;
  std::unique_ptr<Impl> impl_;
};

// Threading: valid only inside its transaction's body, on the thread running that body.
class SecureLocalStore::Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Lowercase hex HMAC-SHA256 under the store key of "roridud-lookup-v1|" + space + "|" + value.
  [[nodiscard]] std::string lookupToken(std::string_view space, std::string_view value) const;
  // The token of an owner's raw value in the "owner" space, as the owner_scope columns hold it.
  [[nodiscard]] std::string ownerToken(std::string_view ownerRawValue) const;
  // The store clock's wall time.
  [[nodiscard]] Date now() const;
  // Milliseconds since 1970, halves away from zero, saturated at the 64-bit bounds.
  [[nodiscard]] static std::int64_t milliseconds(Date date);

  // Writes the record as its owner's row with the next revision (1 for a new row). The creation time of an
  // existing row stays.
  template <SecureStoreRecord T>
  void upsert(const T& record);
  // Writes the record into the row stored under exactly these bytes of identifier and owner, whatever form of
  // them the record itself now carries: an update of a row never creates another one, even when a mutation
  // left a canonically equal but byte-different identifier or owner in the record.
  template <SecureStoreRecord T>
  void upsertInto(const T& record, std::string_view storageID, std::string_view ownerRawValue);
  template <SecureStoreRecord T>
  [[nodiscard]] SecureStoreVersionedRecord<T> loadVersioned(std::string_view id, const StoreOwnerOf<T>& ownerID);
  template <SecureStoreRecord T>
  [[nodiscard]] std::vector<T> list(const StoreOwnerOf<T>& ownerID, std::int64_t limit, std::int64_t offset);
  template <SecureStoreRecord T>
  [[nodiscard]] SecureStoreScanPage<T> scanToleratingCorruption(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                                std::int64_t offset);

  [[nodiscard]] std::optional<std::int64_t> existingRevision(Table table, std::string_view id,
                                                             std::string_view ownerScope);

  // A row whose box seals raw bytes instead of a record's JSON: no text encoding around large binary content.
  // Its associated data has a prefix of its own, so a byte row never opens as a record, nor a record as bytes.
  // The box is sealed piece by piece straight into the row, never held whole. The creation time of an existing
  // row stays. Returns the revision written.
  std::int64_t upsertSealedBytes(Table table, std::string_view id, std::string_view ownerRawValue, ByteView bytes,
                                 Date createdAt, Date updatedAt);
  struct SealedBytes {
    Bytes bytes;
    std::int64_t revision = 0;
  };
  // Absent when the owner has no such row; decryptionFailed when its box does not open as bytes.
  [[nodiscard]] std::optional<SealedBytes> loadSealedBytes(Table table, std::string_view id,
                                                           std::string_view ownerRawValue);
  // Deletes the owner's row; deleting nothing is not an error.
  void deleteRow(Table table, std::string_view id, std::string_view ownerRawValue);

  // Where a table stands: it moves whenever one of its rows is written or deleted, through this store (even in
  // a transaction that then rolls back) or through any other connection to the file. A cache of decrypted rows
  // compares marks to learn, without opening a box, whether it is still the table's picture.
  struct ChangeMark {
    std::uint64_t rowChanges = 0;
    std::int64_t dataVersion = 0;
    friend bool operator==(const ChangeMark&, const ChangeMark&) = default;
  };
  [[nodiscard]] ChangeMark changeMark(Table table);
  // The rowids of the table's rows written or deleted since `mark`, each once; absent when the store cannot
  // tell (another connection wrote meanwhile, or more rows changed than it remembers).
  [[nodiscard]] std::optional<std::vector<std::int64_t>> rowsChangedSince(Table table, const ChangeMark& mark);
  // A row as it stands without opening its box: every sealing gives a box of its own nonce, so a row written
  // again, or a new row under a reused rowid, never keeps its seal.
  struct RowSeal {
    std::int64_t rowID = 0;
    std::array<std::uint8_t, 16> tail{};
    friend bool operator==(const RowSeal&, const RowSeal&) = default;
  };
  // The owner's rows of `table`, by rowid: what a cache of decrypted rows compares to learn which rows changed
  // when `rowsChangedSince` cannot tell.
  [[nodiscard]] std::vector<RowSeal> rowSeals(Table table, std::string_view ownerRawValue);
  // Every record of the owner in T's table, in store order, each handed to `visit` as it is read: no page
  // limit, and only one plaintext at a time. Fails on a row that does not open, as `list` does; whatever
  // `visit` throws ends the reading.
  template <SecureStoreRecord T>
  void visitAll(const StoreOwnerOf<T>& ownerID, const std::function<void(SecureStoreRowRecord<T>&&)>& visit);
  // Every record of the owner in T's table as one walk of the table in rowid order, and every row's seal as
  // `rowSeals` gives them: what a cache of decrypted rows is built from in one read. `wanted` sees each row's
  // plaintext first, and a row it declines is neither decoded nor handed to `visit`. Rows are opened, shown to
  // `wanted` and decoded a stretch at a time on several threads at once (`wanted` must allow that; what it throws
  // ends the walk), then handed to `visit` in order on the calling thread. Fails on a row that does not open, and
  // on a wanted row that does not decode.
  template <SecureStoreRecord T>
  [[nodiscard]] std::vector<RowSeal> visitAllWithSeals(const StoreOwnerOf<T>& ownerID,
                                                       const std::function<bool(std::string_view)>& wanted,
                                                       const std::function<void(SecureStoreRowRecord<T>&&)>& visit);
  // The owner's records among the rows `rowIDs` of T's table; a rowid of no row, or of another owner's row,
  // gives nothing.
  template <SecureStoreRecord T>
  void visitRowIDs(const StoreOwnerOf<T>& ownerID, const std::vector<std::int64_t>& rowIDs,
                   const std::function<void(SecureStoreRowRecord<T>&&)>& visit);

 private:
  friend class SecureLocalStore;
  explicit Transaction(Impl& impl) : impl_(&impl) {}

  struct OpenedRow {
    std::int64_t revision = 0;
    std::string plaintext;
  };
  struct ProbedRow {
    std::string ownerScope;
    OpenedRow row;
  };
  // One row of a page as `readPage` hands it over: valid only during the call.
  struct PageRow {
    std::string_view id;
    std::int64_t revision = 0;
    const std::string* plaintext = nullptr;  // null: the box did not open
    std::int64_t rowID = 0;
    std::int64_t createdAtMs = 0;
  };

  // `eventScope` for a speech delivery's row, `unsettled` for a run's.
  void writeRow(Table table, std::string_view id, std::string_view ownerScope, std::int64_t createdAtMs,
                std::int64_t updatedAtMs, std::int64_t revision, std::string_view plaintext,
                const std::optional<std::string>& eventScope, std::optional<bool> unsettled = std::nullopt);
  // The kept summaries (see the store's operations above), brought up to date before a turn or run row is
  // written or a run row deleted. `keepRunSummary` returns whether the run is unsettled.
  void keepTurnSummary(std::string_view ownerRawValue, std::string_view ownerScope, std::string_view conversationID,
                       std::uint64_t generation);
  bool keepRunSummary(std::string_view storageID, std::string_view ownerRawValue, std::string_view ownerScope,
                      bool stored, std::string_view taskID, std::string_view state);
  void forgetRunSummary(std::string_view storageID, std::string_view ownerRawValue, std::string_view ownerScope);
  // The owner's rows of T's table flagged unsettled, in store order.
  void readUnsettledRows(Table table, std::string_view ownerScope, const std::function<void(const PageRow&)>& visit);
  // Throws decryptionFailed when the row exists but its box does not open.
  std::optional<OpenedRow> readRow(Table table, std::string_view id, std::string_view ownerScope);
  // Any row with the identifier, whoever owns it; absent when none (or the step fails); decryptionFailed when
  // it does not open.
  std::optional<ProbedRow> probeRow(Table table, std::string_view id);
  // Hands each row of the page to `visit` as it is read, each opened into one reused buffer, so that a page
  // never holds all its plaintexts at once. tolerant: a box that does not open (or a NULL blob) gives a row
  // without plaintext instead of an error.
  void readPage(Table table, std::string_view ownerScope, std::int64_t limit, std::int64_t offset, bool tolerant,
                const std::function<void(const PageRow&)>& visit);
  template <SecureStoreRecord T>
  static SecureStoreScanEntry<T> scanEntry(const StoreOwnerOf<T>& ownerID, std::string_view id,
                                           const std::string* plaintext, std::int64_t createdAtMs);
  // The same for all the owner's rows (no rowids: every row, in store order) or for those among `rowIDs`.
  // Never tolerant.
  void readRows(Table table, std::string_view ownerScope, const std::vector<std::int64_t>* rowIDs,
                const std::function<void(const PageRow&)>& visit);
  // Every row of the owner in `table`, in rowid order, with its seal, read in stretches of rows: `stretch` is told
  // each stretch's number of rows, `open` is handed each row of it opened (its place in the stretch with it) on
  // one of several threads at once, the calling thread among them, each row once, and `settle` runs on the
  // calling thread once every row of the stretch is open. The first failure (a box that does not open, whatever
  // `open` throws) ends the walk and is thrown here.
  std::vector<RowSeal> readRowsWithSeals(Table table, std::string_view ownerScope,
                                         const std::function<void(std::size_t)>& stretch,
                                         const std::function<void(std::size_t, const PageRow&)>& open,
                                         const std::function<void()>& settle);

  template <SecureStoreRecord T>
  static std::string encode(const T& record);
  // A record type that reads its own canonical text straight (`fromCanonicalText`) is spared the value tree
  // where it can: `readCanonical` is that read alone, nothing where only a parse can tell.
  template <SecureStoreRecord T>
  static std::optional<T> readCanonical(std::string_view plaintext) noexcept;
  template <SecureStoreRecord T>
  static std::optional<T> decode(std::string_view plaintext) noexcept;
  template <SecureStoreRecord T>
  static T decodeOrFail(std::string_view plaintext);
  template <SecureStoreRecord T>
  SecureStoreVersionedRecord<T> loadVersionedRaw(std::string_view id, std::string_view ownerRawValue,
                                                 const StoreOwnerOf<T>& ownerID);

  Impl* impl_;
};

// --- Implementation of the templates ---------------------------------------------------------------------------

namespace secure_store_detail {
[[noreturn]] void throwRevisionExhausted();
}  // namespace secure_store_detail

template <SecureStoreRecord T>
std::string SecureLocalStore::Transaction::encode(const T& record) {
  try {
    return json::write(record.toJson());
  } catch (const LocalStoreFailure&) {
    throw;
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::encryptionFailed);
  }
}

template <SecureStoreRecord T>
std::optional<T> SecureLocalStore::Transaction::readCanonical(std::string_view plaintext) noexcept {
  if constexpr (requires { { T::fromCanonicalText(plaintext) } -> std::same_as<std::optional<T>>; }) {
    try {
      return T::fromCanonicalText(plaintext);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

template <SecureStoreRecord T>
std::optional<T> SecureLocalStore::Transaction::decode(std::string_view plaintext) noexcept {
  if (auto record = readCanonical<T>(plaintext)) return record;
  try {
    return T::fromJson(json::parse(plaintext, json::ParseOptions{json::ParseMode::lenient}));
  } catch (...) {
    return std::nullopt;
  }
}

template <SecureStoreRecord T>
T SecureLocalStore::Transaction::decodeOrFail(std::string_view plaintext) {
  auto decoded = decode<T>(plaintext);
  if (!decoded) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  return std::move(*decoded);
}

template <SecureStoreRecord T>
void SecureLocalStore::Transaction::upsert(const T& record) {
  upsertInto(record, storageIDOf(record), record.ownerID.rawValue());
}

template <SecureStoreRecord T>
void SecureLocalStore::Transaction::upsertInto(const T& record, std::string_view storageID,
                                               std::string_view ownerRawValue) {
  const std::string id(storageID);
  const std::string ownerScope = ownerToken(ownerRawValue);
  const std::optional<std::int64_t> stored = existingRevision(secureStoreTable<T>, id, ownerScope);
  if constexpr (IdentityGatedRecord<T>) {
    if (!record.hasDerivedIdentity()) throw LocalStoreFailure(LocalStoreError::identityCollision);
    if (stored) {
      const auto existing = loadVersionedRaw<T>(id, ownerRawValue, record.ownerID);
      if (!record.hasSameImmutableIdentity(existing.record)) {
        throw LocalStoreFailure(LocalStoreError::identityCollision);
      }
    }
  }
  std::int64_t revision = 1;
  if (stored) {
    if (*stored < 0 || *stored == INT64_MAX) secure_store_detail::throwRevisionExhausted();
    revision = *stored + 1;
  }
  const std::string plaintext = encode(record);
  std::optional<bool> unsettled;
  if constexpr (secureStoreTable<T> == SecureLocalStoreTable::turn) {
    keepTurnSummary(ownerRawValue, ownerScope, record.conversationID.rawValue(), record.generation);
  } else if constexpr (secureStoreTable<T> == SecureLocalStoreTable::run) {
    unsettled = keepRunSummary(id, ownerRawValue, ownerScope, stored.has_value(), record.taskID.rawValue(),
                               record.state);
  }
  std::optional<std::string> eventScope;
  if constexpr (secureStoreTable<T> == SecureLocalStoreTable::speechDelivery) {
    static_assert(requires { record.eventID.rawValue(); }, "a speech delivery names the event it speaks");
    eventScope = lookupToken("speech-event", std::string(record.ownerID.rawValue()) + "|" +
                                                 std::string(record.eventID.rawValue()));
  }
  writeRow(secureStoreTable<T>, id, ownerScope, milliseconds(record.createdAt), milliseconds(record.updatedAt),
           revision, plaintext, eventScope, unsettled);
}

template <SecureStoreRecord T>
SecureStoreVersionedRecord<T> SecureLocalStore::Transaction::loadVersionedRaw(std::string_view id,
                                                                             std::string_view ownerRawValue,
                                                                             const StoreOwnerOf<T>& ownerID) {
  const std::string ownerScope = ownerToken(ownerRawValue);
  if (auto row = readRow(secureStoreTable<T>, id, ownerScope)) {
    T record = decodeOrFail<T>(row->plaintext);
    if (!(record.ownerID == ownerID)) throw LocalStoreFailure(LocalStoreError::recordNotFound);
    return {std::move(record), row->revision};
  }
  // No row under this owner: a row with the identifier that no longer opens means another key (or damage),
  // which the caller must hear about instead of "not found".
  if (auto probed = probeRow(secureStoreTable<T>, id)) (void)decodeOrFail<T>(probed->row.plaintext);
  throw LocalStoreFailure(LocalStoreError::recordNotFound);
}

template <SecureStoreRecord T>
SecureStoreVersionedRecord<T> SecureLocalStore::Transaction::loadVersioned(std::string_view id,
                                                                          const StoreOwnerOf<T>& ownerID) {
  return loadVersionedRaw<T>(id, ownerID.rawValue(), ownerID);
}

template <SecureStoreRecord T>
std::vector<T> SecureLocalStore::Transaction::list(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                   std::int64_t offset) {
  std::vector<T> records;
  readPage(secureStoreTable<T>, ownerToken(ownerID.rawValue()), limit, offset, false,
           [&](const PageRow& row) { records.push_back(decodeOrFail<T>(*row.plaintext)); });
  return records;
}

template <SecureStoreRecord T>
SecureStoreScanPage<T> SecureLocalStore::Transaction::scanToleratingCorruption(const StoreOwnerOf<T>& ownerID,
                                                                               std::int64_t limit,
                                                                               std::int64_t offset) {
  SecureStoreScanPage<T> page;
  readPage(secureStoreTable<T>, ownerToken(ownerID.rawValue()), limit, offset, true, [&](const PageRow& row) {
    page.entries.push_back(scanEntry<T>(ownerID, row.id, row.plaintext, row.createdAtMs));
  });
  return page;
}

template <SecureStoreRecord T>
SecureStoreScanEntry<T> SecureLocalStore::Transaction::scanEntry(const StoreOwnerOf<T>& ownerID, std::string_view id,
                                                                 const std::string* plaintext,
                                                                 std::int64_t createdAtMs) {
  SecureStoreScanEntry<T> entry{std::string(id), std::nullopt, createdAtMs};
  if (plaintext) {
    auto record = decode<T>(*plaintext);
    if (record && record->ownerID == ownerID && sameText(storageIDOf(*record), id)) entry.record = std::move(record);
  }
  return entry;
}

template <SecureStoreRecord T>
void SecureLocalStore::Transaction::visitAll(const StoreOwnerOf<T>& ownerID,
                                            const std::function<void(SecureStoreRowRecord<T>&&)>& visit) {
  readRows(secureStoreTable<T>, ownerToken(ownerID.rawValue()), nullptr, [&](const PageRow& row) {
    visit(SecureStoreRowRecord<T>{row.rowID, row.createdAtMs, decodeOrFail<T>(*row.plaintext)});
  });
}

template <SecureStoreRecord T>
std::vector<SecureLocalStore::Transaction::RowSeal> SecureLocalStore::Transaction::visitAllWithSeals(
    const StoreOwnerOf<T>& ownerID, const std::function<bool(std::string_view)>& wanted,
    const std::function<void(SecureStoreRowRecord<T>&&)>& visit) {
  // Opened and decoded a stretch at a time on several threads; handed to `visit` in order, on this one.
  std::vector<std::optional<SecureStoreRowRecord<T>>> decoded;
  return readRowsWithSeals(
      secureStoreTable<T>, ownerToken(ownerID.rawValue()),
      [&](std::size_t rows) {
        decoded.clear();
        decoded.resize(rows);
      },
      [&](std::size_t place, const PageRow& row) {
        if (wanted(*row.plaintext)) {
          decoded[place] = SecureStoreRowRecord<T>{row.rowID, row.createdAtMs, decodeOrFail<T>(*row.plaintext)};
        }
      },
      [&] {
        for (auto& record : decoded) {
          if (record) visit(std::move(*record));
        }
        decoded.clear();
      });
}

template <SecureStoreRecord T>
void SecureLocalStore::Transaction::visitRowIDs(const StoreOwnerOf<T>& ownerID,
                                               const std::vector<std::int64_t>& rowIDs,
                                               const std::function<void(SecureStoreRowRecord<T>&&)>& visit) {
  readRows(secureStoreTable<T>, ownerToken(ownerID.rawValue()), &rowIDs, [&](const PageRow& row) {
    visit(SecureStoreRowRecord<T>{row.rowID, row.createdAtMs, decodeOrFail<T>(*row.plaintext)});
  });
}

template <class Body>
std::invoke_result_t<Body&, SecureLocalStore::Transaction&> SecureLocalStore::runTransactionOnQueue(Body& body) {
  Transaction transaction(*impl_);
  beginImmediate();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Transaction&>>) {
      body(transaction);
      commit();
    } else {
      auto result = body(transaction);
      commit();
      return result;
    }
  } catch (...) {
    rollbackQuietly();
    throw;
  }
}

template <class Body>
std::invoke_result_t<Body&, SecureLocalStore::Transaction&> SecureLocalStore::withImmediateTransaction(Body&& body) {
  return queue_->sync([this, &body]() -> decltype(auto) { return runTransactionOnQueue(body); });
}

template <SecureStoreRecord T>
void SecureLocalStore::save(const T& record) {
  withImmediateTransaction([&](Transaction& transaction) { transaction.upsert(record); });
}

template <SecureStoreRecord T>
void SecureLocalStore::saveAtomically(const std::vector<T>& records) {
  withImmediateTransaction([&](Transaction& transaction) {
    for (const auto& record : records) transaction.upsert(record);
  });
}

template <SecureStoreRecord Snapshot, SecureStoreRecord Outbox, SecureStoreRecord Tombstone>
void SecureLocalStore::commitSyncState(const Snapshot& snapshot, const std::optional<Outbox>& outbox,
                                       const std::vector<Tombstone>& tombstones) {
  withImmediateTransaction([&](Transaction& transaction) {
    transaction.upsert(snapshot);
    if (outbox) transaction.upsert(*outbox);
    for (const auto& tombstone : tombstones) transaction.upsert(tombstone);
  });
}

template <SecureStoreRecord Snapshot, SecureStoreRecord Outbox, SecureStoreRecord Tombstone>
void SecureLocalStore::commitSyncState(const Snapshot& snapshot, const std::vector<Outbox>& outbox,
                                       const std::vector<Tombstone>& tombstones) {
  withImmediateTransaction([&](Transaction& transaction) {
    transaction.upsert(snapshot);
    for (const auto& row : outbox) transaction.upsert(row);
    for (const auto& tombstone : tombstones) transaction.upsert(tombstone);
  });
}

template <SecureStoreRecord T>
T SecureLocalStore::load(std::string_view id, const StoreOwnerOf<T>& ownerID) {
  // A pending interaction whose identity no longer derives from its content is deleted, and the deletion
  // committed, before the caller hears "not found".
  std::optional<T> record = withImmediateTransaction([&](Transaction& transaction) -> std::optional<T> {
    auto loaded = transaction.loadVersioned<T>(id, ownerID);
    if constexpr (IdentityGatedRecord<T>) {
      if (!loaded.record.hasDerivedIdentity()) {
        transaction.deleteRow(secureStoreTable<T>, id, ownerID.rawValue());
        return std::nullopt;
      }
    }
    return std::move(loaded.record);
  });
  if (!record) throw LocalStoreFailure(LocalStoreError::recordNotFound);
  return std::move(*record);
}

template <SecureStoreRecord T>
SecureStoreVersionedRecord<T> SecureLocalStore::loadVersioned(std::string_view id, const StoreOwnerOf<T>& ownerID) {
  return withImmediateTransaction(
      [&](Transaction& transaction) { return transaction.loadVersioned<T>(id, ownerID); });
}

template <SecureStoreRecord T, class Mutation>
T SecureLocalStore::update(std::string_view id, const StoreOwnerOf<T>& ownerID, Mutation&& mutation) {
  return withImmediateTransaction([&](Transaction& transaction) -> T {
    T record = transaction.loadVersioned<T>(id, ownerID).record;
    mutation(record);
    if (!sameText(storageIDOf(record), id) || !(record.ownerID == ownerID)) {
      throw LocalStoreFailure(LocalStoreError::ownershipMismatch);
    }
    record.updatedAt = transaction.now();
    transaction.upsertInto(record, id, ownerID.rawValue());
    return record;
  });
}

template <SecureStoreRecord T, class Mutation>
SecureStoreVersionedRecord<T> SecureLocalStore::compareAndUpdate(std::string_view id, const StoreOwnerOf<T>& ownerID,
                                                                 std::int64_t expectedRevision, Mutation&& mutation) {
  return withImmediateTransaction([&](Transaction& transaction) -> SecureStoreVersionedRecord<T> {
    auto loaded = transaction.loadVersioned<T>(id, ownerID);
    if (expectedRevision <= 0 || loaded.revision != expectedRevision) {
      throw local_store_error::invalidStateTransition("record_revision_conflict");
    }
    T record = std::move(loaded.record);
    mutation(record);
    if (!sameText(storageIDOf(record), id) || !(record.ownerID == ownerID)) {
      throw LocalStoreFailure(LocalStoreError::ownershipMismatch);
    }
    record.updatedAt = transaction.now();
    transaction.upsertInto(record, id, ownerID.rawValue());
    if (expectedRevision == INT64_MAX) secure_store_detail::throwRevisionExhausted();
    const std::int64_t written = expectedRevision + 1;
    const auto stored = transaction.existingRevision(secureStoreTable<T>, id, transaction.ownerToken(ownerID.rawValue()));
    if (!stored || *stored != written) {
      throw local_store_error::invalidStateTransition("record_revision_commit_mismatch");
    }
    return {std::move(record), written};
  });
}

template <SecureStoreRecord T>
std::vector<T> SecureLocalStore::list(const StoreOwnerOf<T>& ownerID, std::int64_t limit, std::int64_t offset) {
  return withImmediateTransaction(
      [&](Transaction& transaction) { return transaction.list<T>(ownerID, limit, offset); });
}

template <SecureStoreRecord T>
SecureStoreScanPage<T> SecureLocalStore::scanPage(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                  std::int64_t offset, const SecureStorePlace* after) {
  SecureStoreScanPage<T> page;
  openScannedPage(secureStoreTable<T>, ownerID.rawValue(), limit, offset, after,
                  [&](std::string_view id, const std::string* plaintext, std::int64_t createdAtMs) {
                    page.entries.push_back(Transaction::scanEntry<T>(ownerID, id, plaintext, createdAtMs));
                  });
  return page;
}

template <SecureStoreRecord T>
SecureStoreScanPage<T> SecureLocalStore::scanToleratingCorruption(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                                  std::int64_t offset) {
  return scanPage<T>(ownerID, limit, offset, nullptr);
}

template <SecureStoreRecord T>
SecureStoreScanPage<T> SecureLocalStore::scanToleratingCorruption(const StoreOwnerOf<T>& ownerID, std::int64_t limit,
                                                                  const SecureStorePlace& after) {
  return scanPage<T>(ownerID, limit, 0, &after);
}

}  // namespace roridud

// The schema ladder that brings any older store file to version 10. Each step runs in its own immediate
// transaction and records itself, so a failed step is rolled back and the next open resumes there.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/SecureLocalStoreImpl.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"

namespace roridud {

namespace {

using Table = SecureLocalStoreTable;

std::string name(Table table) { return std::string(tableName(table)); }

// Doubles any double quote, as generated identifiers are written in double quotes.
std::string quotedIdentifier(std::string_view identifier) {
  // A name such as a"b comes out as "a""b", which SQLite reads back as the single identifier a"b.
  std::string result = "\"";
  for (const char c : identifier) {
    result += c;
    if (c == '"') result += '"';
  }
  return result + "\"";
}

// RAISE(ABORT) fails the offending statement and undoes what it changed. Both triggers are created
// without IF NOT EXISTS, so neither name may be taken when this text runs: step 1 starts without
// them, and step 8 drops them first.
const std::string eventAppendOnlyTriggers =
    "CREATE TRIGGER EventPreventUpdate BEFORE UPDATE ON Event\n"
    "BEGIN SELECT RAISE(ABORT, 'Event is append-only'); END;\n"
    "CREATE TRIGGER EventPreventDelete BEFORE DELETE ON Event\n"
    "BEGIN SELECT RAISE(ABORT, 'Event is append-only'); END;";

// The update trigger alone, for step 7, which drops only that one. Its text has to stay equal to
// the first trigger above, or the rule on Event would depend on which step created it last.
const std::string eventUpdateTrigger =
    "CREATE TRIGGER EventPreventUpdate BEFORE UPDATE ON Event\n"
    "BEGIN SELECT RAISE(ABORT, 'Event is append-only'); END;";

// The six record columns as the first ladder steps wrote them, the identifier alone as the primary key.
std::string legacyRecordColumns() {
  // Starts at the opening bracket and ends with the semicolon, so a caller puts a table name in
  // front and may append further statements behind.
  return " (\n    id TEXT PRIMARY KEY, owner_scope TEXT NOT NULL,\n"
         "    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL,\n"
         "    revision INTEGER NOT NULL CHECK(revision > 0), ciphertext BLOB NOT NULL\n);";
}

// Only builds the SQL; runStep executes it. SchemaMigration has to be part of this first step
// because recordMigration inserts into it within the same transaction.
std::string step1() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS SchemaMigration (\n"
      "    version INTEGER PRIMARY KEY,\n"
      "    applied_at_ms INTEGER NOT NULL\n"
      ");\n";
  // The tables are listed by hand, not taken from allSecureLocalStoreTables. SyncState is missing
  // on purpose: step 4 creates it without IF NOT EXISTS and would fail if it were already there.
  // Journal arrives in step 6.
  for (const Table table : {Table::conversation, Table::turn, Table::task, Table::binding, Table::run,
                            Table::providerCreateAttempt, Table::pendingInteraction, Table::speechDelivery,
                            Table::context, Table::correction, Table::outbox, Table::tombstone}) {
    sql += "CREATE TABLE " + name(table) + legacyRecordColumns() + "\n";
  }
  sql +=
      "CREATE TABLE Event (\n"
      "    ingest_sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    id TEXT NOT NULL UNIQUE,\n"
      "    owner_scope TEXT NOT NULL,\n"
      "    dedupe_scope TEXT NOT NULL UNIQUE,\n"
      "    created_at_ms INTEGER NOT NULL,\n"
      "    revision INTEGER NOT NULL CHECK(revision > 0),\n"
      "    ciphertext BLOB NOT NULL\n"
      ");\n";
  return sql + eventAppendOnlyTriggers;
}

// One stored row with what is needed to open it: identifier, owner token and revision go into the
// associated data, and box holds the ciphertext.
struct SealedRow {
  std::string id;
  std::string ownerScope;
  std::int64_t revision = 0;
  Bytes box;
};

// The table name is joined into the SQL, since SQLite binds values but not identifiers, so pass
// only names from the table list. The whole table is held in memory, still encrypted.
std::vector<SealedRow> readAllRows(SecureLocalStoreDatabase& database, const std::string& table) {
  auto statement = database.prepare("SELECT id, owner_scope, revision, ciphertext FROM " + table + ";");
  std::vector<SealedRow> rows;
  while (statement.step()) {
    SealedRow row;
    row.id = statement.columnText(0);
    row.ownerScope = statement.columnText(1);
    row.revision = statement.columnInt64(2);
    row.box = statement.columnBlob(3);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces a derived column of every row of `table`, read whole before anything is written.
template <class Derive>
void backfill(SecureLocalStore::Impl& impl, Table table, const std::string& column, Derive&& derive) {
  const std::vector<SealedRow> rows = readAllRows(impl.database, name(table));
  std::vector<std::string> values;
  values.reserve(rows.size());
  for (const auto& row : rows) {
    auto plaintext =
        impl.open(row.box, SecureLocalStore::Impl::associatedData(name(table), row.id, row.ownerScope, row.revision));
    // One row that does not open fails the whole step. The exception leaves the transaction, so
    // the version stays where it was and no row keeps a half-finished backfill.
    if (!plaintext) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
    // Whatever goes wrong here, in parsing or in the derive callback, leaves as decryptionFailed,
    // so a caller has one error to handle for an unusable row.
    try {
      values.push_back(derive(json::parse(*plaintext, json::ParseOptions{json::ParseMode::lenient})));
    } catch (...) {
      throw LocalStoreFailure(LocalStoreError::decryptionFailed);
    }
  }
  // Only the derived column changes. Revision and ciphertext must stay as they are, because the
  // revision is part of the associated data the box was sealed with.
  auto update = impl.database.prepare("UPDATE " + name(table) + " SET " + column + "=? WHERE id=? AND owner_scope=?;");
  // values[index] was derived from rows[index], so both vectors must keep the same order and
  // length. SQLite refuses new bindings on a statement that has been stepped and not reset, hence
  // the reset at the top of each round.
  for (std::size_t index = 0; index < rows.size(); ++index) {
    update.reset();
    update.clearBindings();
    update.bindText(1, values[index]);
    update.bindText(2, rows[index].id);
    update.bindText(3, rows[index].ownerScope);
    update.stepDone();
  }
}

// The token's material is the owner, a bar and the event identifier: owner u1 with event e7 gives
// u1|e7. Both come from the decrypted record, as the row itself holds neither in plain form.
void backfillSpeechEventScopes(SecureLocalStore::Impl& impl) {
  backfill(impl, Table::speechDelivery, "event_scope", [&](const json::Value& value) {
    const auto delivery = SpeechDeliveryRecord::fromJson(value);
    return impl.lookupToken("speech-event", delivery.ownerID.rawValue() + "|" + delivery.eventID.rawValue());
  });
}

// Rewrites dedupe_scope on rows of Event, which EventPreventUpdate would abort, so the caller must
// have dropped that trigger first.
void backfillEventDedupeScopes(SecureLocalStore::Impl& impl) {
  backfill(impl, Table::event, "dedupe_scope", [&](const json::Value& value) {
    return impl.lookupToken("event", SecureLocalStore::Impl::eventDedupeMaterial(DurableAgentEvent::fromJson(value)));
  });
}

// Moves the primary key from id alone to (owner_scope, id), so two owners may hold the same
// identifier. SQLite cannot alter a primary key in place, so each table is renamed, created anew,
// filled from the old one, and the old one dropped.
void migrateOwnerScopedRecordKeys(SecureLocalStoreDatabase& database) {
  for (const Table table : allSecureLocalStoreTables) {
    // Event has other columns and its own sequence, so it is rebuilt separately below.
    if (table == Table::event) continue;
    const std::string tableIdentifier = quotedIdentifier(name(table));
    const std::string oldIdentifier = quotedIdentifier(name(table) + "_v7_global_id");
    // SpeechDelivery alone carries event_scope, added in step 3. Leaving it out of the list would
    // lose the backfilled tokens in the copy.
    const bool speech = table == Table::speechDelivery;
    const std::string columns = speech ? "id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext, event_scope"
                                       : "id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext";
    // Indexes follow the renamed table and keep their names. Dropping the old table removes them,
    // which frees those names for the CREATE INDEX statements that follow.
    database.execute("ALTER TABLE " + tableIdentifier + " RENAME TO " + oldIdentifier + ";");
    database.execute("CREATE TABLE " + tableIdentifier +
                     " (\n    id TEXT NOT NULL,\n    owner_scope TEXT NOT NULL,\n"
                     "    created_at_ms INTEGER NOT NULL,\n    updated_at_ms INTEGER NOT NULL,\n"
                     "    revision INTEGER NOT NULL CHECK(revision > 0),\n    ciphertext BLOB NOT NULL" +
                     std::string(speech ? ", event_scope TEXT" : "") +
                     ",\n    PRIMARY KEY(owner_scope, id)\n);\nINSERT INTO " + tableIdentifier + " (" + columns + ")" +
                     "\n    SELECT " + columns + "\nFROM " + oldIdentifier + ";\nDROP TABLE " + oldIdentifier + ";");
    database.execute("CREATE INDEX " + name(table) + "OwnerCreated ON " + tableIdentifier +
                     "(owner_scope, created_at_ms);");
  }
  // The earlier index of this name went with the old table. The new one makes an event scope
  // unique within an owner, and rows with a null scope stay outside it.
  database.execute(
      "CREATE UNIQUE INDEX SpeechDeliveryEvent\n"
      "    ON SpeechDelivery(owner_scope, event_scope)\n"
      "    WHERE event_scope IS NOT NULL;");
  // ingest_sequence is copied explicitly, so events keep their numbers and order, and
  // AUTOINCREMENT goes on above the highest one copied. The identifier becomes unique per owner,
  // while dedupe_scope stays unique across the table. The triggers come last, on the new table.
  database.execute(
      "DROP TRIGGER IF EXISTS EventPreventUpdate;\n"
      "DROP TRIGGER IF EXISTS EventPreventDelete;\n"
      "ALTER TABLE Event RENAME TO Event_v7_global_id;\n"
      "CREATE TABLE Event (\n"
      "    ingest_sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    id TEXT NOT NULL,\n"
      "    owner_scope TEXT NOT NULL,\n"
      "    dedupe_scope TEXT NOT NULL UNIQUE,\n"
      "    created_at_ms INTEGER NOT NULL,\n"
      "    revision INTEGER NOT NULL CHECK(revision > 0),\n"
      "    ciphertext BLOB NOT NULL,\n"
      "    UNIQUE(owner_scope, id)\n"
      ");\n"
      "INSERT INTO Event (\n"
      "    ingest_sequence, id, owner_scope, dedupe_scope,\n"
      "    created_at_ms, revision, ciphertext\n"
      ")\n"
      "SELECT\n"
      "    ingest_sequence, id, owner_scope, dedupe_scope,\n"
      "    created_at_ms, revision, ciphertext\n"
      "FROM Event_v7_global_id;\n"
      "DROP TABLE Event_v7_global_id;\n"
      "CREATE INDEX EventOwnerSequence\n"
      "    ON Event(owner_scope, ingest_sequence);\n" +
      eventAppendOnlyTriggers);
}

// Every page of a table is read in creation order with the identifier breaking ties. An index on the creation
// time alone left SQLite to sort each page with every row before its offset, ciphertext and all, in a temporary
// b-tree: a page deep into a long table cost as much as reading the table. With the identifier in the index the
// order is the index's own, and an offset skips index entries without touching the rows.
void indexCreationOrderWithIdentifier(SecureLocalStoreDatabase& database) {
  for (const Table table : allSecureLocalStoreTables) {
    if (table == Table::event) continue;
    const std::string index = name(table) + "OwnerCreated";
    // The new index takes over the old name, so the old one must go first: CREATE INDEX fails on a
    // name in use.
    database.execute("DROP INDEX IF EXISTS " + index + ";\nCREATE INDEX " + index + " ON " +
                     quotedIdentifier(name(table)) + "(owner_scope, created_at_ms, id);");
  }
}

// Runs inside the transaction that migrate opens and leaves recording the version to it. A store
// that has passed a step never runs it again, so a schema change belongs in a new step; editing an
// old one would not reach those stores.
void runStep(SecureLocalStore::Impl& impl, std::int32_t step) {
  auto& database = impl.database;
  switch (step) {
    case 1:
      database.execute(step1());
      break;
    case 2:
      for (const Table table : allSecureLocalStoreTables) {
        // SyncState and Journal do not exist before steps 4 and 6, which bring their own indexes,
        // and indexing a missing table is an error. Any table added to the list later needs the
        // same exclusion here.
        if (table == Table::event || table == Table::syncState || table == Table::journal) continue;
        database.execute("CREATE INDEX IF NOT EXISTS " + name(table) + "OwnerCreated ON \"" + name(table) +
                         "\"(owner_scope, created_at_ms);");
      }
      database.execute("CREATE INDEX IF NOT EXISTS EventOwnerSequence ON Event(owner_scope, ingest_sequence);");
      break;
    case 3:
      // The order matters: the column must exist before it is filled. The unique index comes last
      // and fails the step if two rows derived the same scope.
      database.execute("ALTER TABLE SpeechDelivery ADD COLUMN event_scope TEXT;");
      backfillSpeechEventScopes(impl);
      database.execute(
          "CREATE UNIQUE INDEX IF NOT EXISTS SpeechDeliveryEvent ON SpeechDelivery(event_scope) WHERE event_scope "
          "IS NOT NULL;");
      break;
    case 4:
      database.execute("CREATE TABLE SyncState" + legacyRecordColumns() +
                       "\nCREATE INDEX SyncStateOwnerCreated\n    ON SyncState(owner_scope, created_at_ms);");
      break;
    case 5:
      // A store that climbed from step 1 already has this table, and its index from step 2, so
      // both statements then do nothing.
      database.execute("CREATE TABLE IF NOT EXISTS ProviderCreateAttempt" + legacyRecordColumns() +
                       "\nCREATE INDEX IF NOT EXISTS ProviderCreateAttemptOwnerCreated\n"
                       "    ON ProviderCreateAttempt(owner_scope, created_at_ms);");
      break;
    case 6:
      database.execute("CREATE TABLE IF NOT EXISTS Journal" + legacyRecordColumns() +
                       "\nCREATE INDEX IF NOT EXISTS JournalOwnerCreated\n    ON Journal(owner_scope, created_at_ms);");
      break;
    case 7:
      // The trigger would abort the backfill's updates. It is put back in the same transaction, so
      // a failure in between also undoes the drop. The delete trigger stays in force throughout.
      database.execute("DROP TRIGGER IF EXISTS EventPreventUpdate;");
      backfillEventDedupeScopes(impl);
      database.execute(eventUpdateTrigger);
      break;
    case 8:
      migrateOwnerScopedRecordKeys(database);
      break;
    case 9:
      impl.buildRuntimeSummaries();
      break;
    case 10:
      indexCreationOrderWithIdentifier(database);
      break;
    // A number without a case changes nothing here, yet migrate would still record it and raise
    // the version, so add the case before raising the target.
    default:
      break;
  }
}

}  // namespace

// Writes each field as its byte length, a colon and its text, joined by bars: u1, p, b, r, e1 give
// 2:u1|1:p|1:b|1:r|2:e1. The lengths keep a bar inside a field from passing for a separator.
// Stored tokens are derived from this text, so changing its order or format would stop new events
// from matching old ones.
std::string SecureLocalStore::Impl::eventDedupeMaterial(std::string_view ownerID, std::string_view provider,
                                                        std::string_view bindingID, std::string_view runID,
                                                        std::string_view providerEventID) {
  std::string material;
  bool first = true;
  for (const std::string_view field : {ownerID, provider, bindingID, runID, providerEventID}) {
    if (!first) material += "|";
    first = false;
    material += std::to_string(field.size()) + ":";
    material.append(field);
  }
  return material;
}

std::string SecureLocalStore::Impl::eventDedupeMaterial(const DurableAgentEvent& event) {
  return eventDedupeMaterial(event.ownerID.rawValue(), rawValue(event.provider), event.bindingID.rawValue(),
                             event.runID.rawValue(), event.providerEventID);
}

std::int32_t SecureLocalStore::Impl::userVersion() {
  // SQLite keeps this number in the database header, and it is 0 in a new file, which makes the
  // ladder start at step 1.
  auto statement = database.prepare("PRAGMA user_version;");
  if (!statement.step()) database.throwCurrentError();
  return statement.columnInt(0);
}

void SecureLocalStore::Impl::recordMigration(std::int32_t version) {
  // OR IGNORE keeps the first recorded time if the version is already listed.
  auto statement = database.prepare("INSERT OR IGNORE INTO SchemaMigration(version, applied_at_ms) VALUES(?, ?);");
  statement.bindInt(1, version);
  statement.bindInt64(2, nowMilliseconds());
  statement.stepDone();
}

void SecureLocalStore::Impl::migrate(std::int32_t targetVersion) {
  const std::int32_t version = userVersion();
  // Checked before anything is written, so a store from a newer schema is refused unchanged.
  if (version > supportedSchemaVersion) {
    throw local_store_error::sqlite(1, "database schema " + std::to_string(version) + " is newer than supported " +
                                           std::to_string(supportedSchemaVersion));
  }
  // Version 7 with target 10 runs steps 8, 9 and 10; version 10 runs none. A negative version
  // counts as 0.
  for (std::int32_t step = std::max(version, 0) + 1; step <= targetVersion; ++step) {
    inImmediateTransaction([&] {
      // Another process opening the same store (a second instance, a tool beside the program) may have taken
      // this step since the version was read: the version that counts is the one seen under the write lock.
      if (userVersion() >= step) return;
      runStep(*this, step);
      recordMigration(step);
      database.execute("PRAGMA user_version=" + std::to_string(step) + ";");
    });
  }
}

}  // namespace roridud

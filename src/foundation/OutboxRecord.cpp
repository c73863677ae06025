/*
 * Maps an outbox record to a JSON object and back, with member names that both directions must
 * spell alike. The envelope is carried as bytes and is not opened in either direction.
 */
#include "foundation/OutboxRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value OutboxRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"recordKind", recordKind},
                     {"encryptedSyncEnvelope", json::fromData(encryptedSyncEnvelope)},
                     {"attemptCount", attemptCount},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  // An absent time leaves the key out instead of writing null, and the test also keeps an empty
  // optional from being dereferenced.
  if (nextAttemptAt) object["nextAttemptAt"] = json::fromDate(*nextAttemptAt);
  return object;
}

OutboxRecord OutboxRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  // Braced initialisers are evaluated in the order written, so when two members are bad the
  // earlier one, such as id before ownerID, decides the error.
  return OutboxRecord{
      .id = StableRuntimeID<OutboxRecordIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .recordKind = json::get<std::string>(value, "recordKind"),
      .encryptedSyncEnvelope = json::get<Bytes>(value, "encryptedSyncEnvelope"),
      .attemptCount = json::get<std::int64_t>(value, "attemptCount"),
      .nextAttemptAt = json::getOptional<Date>(value, "nextAttemptAt"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud

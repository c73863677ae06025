#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One sealed sync envelope waiting to be written to the sync folder.
struct OutboxRecord {
  static constexpr std::string_view storeTable = "Outbox";

  StableRuntimeID<OutboxRecordIDScope> id;
  OwnerID ownerID;
  std::string recordKind;
  Bytes encryptedSyncEnvelope;
  // Failed delivery attempts so far; 0 when enqueued.
  std::int64_t attemptCount = 0;
  // Absent when enqueued.
  std::optional<Date> nextAttemptAt;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  // `nextAttemptAt` may be missing or null.
  [[nodiscard]] static OutboxRecord fromJson(const json::Value& value);

  friend bool operator==(const OutboxRecord& a, const OutboxRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && sameText(a.recordKind, b.recordKind) &&
           a.encryptedSyncEnvelope == b.encryptedSyncEnvelope && a.attemptCount == b.attemptCount &&
           a.nextAttemptAt == b.nextAttemptAt && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud

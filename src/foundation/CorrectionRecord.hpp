#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// The encrypted envelope of one owner's correction-learning snapshot.
struct CorrectionRecord {
  static constexpr std::string_view storeTable = "Correction";

  StableRuntimeID<CorrectionRecordIDScope> id;
  OwnerID ownerID;
  std::int64_t envelopeSchemaVersion = 0;
  // Written as padded standard Base64.
  Bytes snapshotPayload;
  std::string snapshotDigest;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static CorrectionRecord fromJson(const json::Value& value);

  friend bool operator==(const CorrectionRecord& a, const CorrectionRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.envelopeSchemaVersion == b.envelopeSchemaVersion &&
           a.snapshotPayload == b.snapshotPayload && sameText(a.snapshotDigest, b.snapshotDigest) &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud

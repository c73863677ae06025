#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"
#include "context/ContextEvidenceGatewayProjection.hpp"
#include "context/ContextValues.hpp"

namespace roridud {

enum class ContextEvidenceOpaqueIDKind { snapshot, evidence, source };

// "ctxsnap_", "ctxev_" or "ctxsrc_".
[[nodiscard]] std::string_view opaqueIDPrefix(ContextEvidenceOpaqueIDKind kind);

// Where a sealing draws its opaque identifiers. `next` must be safe to call from any thread.
// Threading: a plain value.
struct ContextEvidenceOpaqueIDSource {
  std::function<std::string(ContextEvidenceOpaqueIDKind)> next;

  // The kind's prefix and a fresh random (version 4) UUID as 32 lowercase hexadecimal digits.
  [[nodiscard]] static ContextEvidenceOpaqueIDSource hostRandom();
};

enum class ContextEvidenceSnapshotErrorCode {
  emptyField,
  fieldTooLarge,
  invalidField,
  duplicateValue,
  ownerMismatch,
  privacyEpochMismatch,
  missingSourceAvailability,
  sealMismatch,
  canonicalizationFailed,
};

// The fixed sentence of a case without a field; the empty text for one that names a field.
[[nodiscard]] std::string_view describe(ContextEvidenceSnapshotErrorCode code);

// Cases that name a field put it in front of their sentence, so two errors are equal when case and field are.
using ContextEvidenceSnapshotError = Error<ContextEvidenceSnapshotErrorCode>;

namespace context_evidence_snapshot_error {
[[nodiscard]] ContextEvidenceSnapshotError emptyField(std::string_view field);
[[nodiscard]] ContextEvidenceSnapshotError fieldTooLarge(std::string_view field);
[[nodiscard]] ContextEvidenceSnapshotError invalidField(std::string_view field);
[[nodiscard]] ContextEvidenceSnapshotError duplicateValue(std::string_view field);
}  // namespace context_evidence_snapshot_error

// Threading: a plain value.
struct ContextEvidenceLocalItem {
  std::string evidenceID;
  // The identifier the gateway knows the hit's source by; the real one stays on the device.
  std::string opaqueSourceID;
  ContextHit hit;
  friend bool operator==(const ContextEvidenceLocalItem&, const ContextEvidenceLocalItem&) = default;
};

// Threading: a plain value.
struct ContextEvidenceLocalSourceAvailability {
  std::string opaqueSourceID;
  ContextSourceAvailability availability;
  friend bool operator==(const ContextEvidenceLocalSourceAvailability&,
                         const ContextEvidenceLocalSourceAvailability&) = default;
};

// The sealed evidence one voice turn may disclose: its hits and source rows under opaque identifiers, bound to
// one owner and one privacy epoch by a digest over a canonical document. Every use re-proves the binding, so
// content handed out is always the content sealed. Held in memory only.
// Threading: an immutable value; any thread.
class ContextEvidenceSnapshot {
 public:
  static constexpr std::uint64_t maximumPrivacyEpoch = (std::uint64_t{1} << 53) - 1;
  static constexpr std::size_t maximumRows = 4;
  static constexpr std::size_t maximumItems = 20;
  static constexpr std::size_t maximumItemsPerSource = 4;
  static constexpr std::size_t maximumTotalTextBytes = 65536;

  // Throws ContextEvidenceSnapshotError for the first rule the input breaks. The order of the lists does not
  // matter; `idSource` is asked once for the snapshot, then once per row, then once per hit.
  [[nodiscard]] static ContextEvidenceSnapshot seal(std::string ownerID, std::uint64_t privacyEpoch,
                                                    std::vector<ContextHit> hits,
                                                    std::vector<ContextSourceAvailability> sourceAvailability,
                                                    const ContextEvidenceOpaqueIDSource& idSource);

  // Both throw ownerMismatch, privacyEpochMismatch, sealMismatch or canonicalizationFailed.
  [[nodiscard]] std::vector<ContextEvidenceLocalItem> localItems(std::string_view ownerID,
                                                                 std::uint64_t privacyEpoch) const;
  [[nodiscard]] ContextEvidenceGatewayProjection gatewayProjection(std::string_view ownerID,
                                                                   std::uint64_t privacyEpoch) const;

  // Readable without authorization: an answer names its snapshot by it.
  [[nodiscard]] const std::string& snapshotID() const { return snapshotID_; }
  [[nodiscard]] const std::string& canonicalDigest() const { return canonicalDigest_; }

  // Compact JSON, keys sorted, "/" unescaped; throws canonicalizationFailed when it cannot be written.
  [[nodiscard]] static std::string canonicalDocument(std::string_view snapshotID, std::string_view ownerID,
                                                     std::uint64_t privacyEpoch,
                                                     const std::vector<ContextEvidenceLocalItem>& items,
                                                     const std::vector<ContextEvidenceLocalSourceAvailability>& sources);

  friend bool operator==(const ContextEvidenceSnapshot&, const ContextEvidenceSnapshot&) = default;

 private:
  friend struct ContextEvidenceSnapshotTampering;  // the tests' way to alter a sealed snapshot
  void authorize(std::string_view ownerID, std::uint64_t privacyEpoch) const;

  std::string snapshotID_;
  std::uint64_t privacyEpoch_ = 0;
  std::string canonicalDigest_;
  std::string scopedOwnerID_;
  std::vector<ContextEvidenceLocalItem> localItemsStorage_;
  std::vector<ContextEvidenceLocalSourceAvailability> localSourcesStorage_;
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/JsonFwd.hpp"
#include "context/ContextValues.hpp"

namespace roridud {

// The one form in which sealed context evidence leaves the process: per item its opaque evidence and source
// identifiers and its text, per source its opaque identifier, state and count. Real identifiers, citations,
// provenance, times, the owner, the epoch and the digest stay on the device.
// Threading: a plain value.
struct ContextEvidenceGatewayProjection {
  struct Evidence {
    std::string evidenceID;
    std::string sourceID;
    std::string untrustedText;
    friend bool operator==(const Evidence&, const Evidence&) = default;
  };
  struct SourceAvailability {
    std::string sourceID;
    ContextSourceAvailabilityState state = ContextSourceAvailabilityState::available;
    std::int64_t resultCount = 0;
    friend bool operator==(const SourceAvailability&, const SourceAvailability&) = default;
  };

  std::string snapshotID;
  std::vector<Evidence> evidence;
  std::vector<SourceAvailability> sourceAvailability;

  // "snapshot_id", "evidence" ("evidence_id", "source_id", "untrusted_text") and "source_availability"
  // ("source_id", "state", "result_count"); every key always present.
  [[nodiscard]] json::Value toJson() const;
  friend bool operator==(const ContextEvidenceGatewayProjection&, const ContextEvidenceGatewayProjection&) = default;
};

}  // namespace roridud

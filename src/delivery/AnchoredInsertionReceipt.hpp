#pragma once

#include <string>

#include "base/Date.hpp"
#include "foundation/RuntimeIDScope.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// Where a text was inserted, as four private digests (CorrectionDigest) of the application, window, document
// and selection identities: comparable within this process, revealing nothing.
struct AnchoredInsertionAnchor {
  std::string appFingerprint;
  std::string windowFingerprint;
  std::string documentFingerprint;
  std::string selectionFingerprint;

  friend bool operator==(const AnchoredInsertionAnchor&, const AnchoredInsertionAnchor&) = default;
};

// The receipt of text inserted into another application.
struct AnchoredInsertionReceipt {
  std::string receiptID;
  StableRuntimeID<VoiceTurnIDScope> sourceTurnID;
  AnchoredInsertionAnchor anchor;
  std::string injectedTextHash;
  Date injectedAt;

  friend bool operator==(const AnchoredInsertionReceipt&, const AnchoredInsertionReceipt&) = default;
};

}  // namespace roridud

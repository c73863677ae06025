#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "delivery/AnchoredInsertionReceipt.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "foundation/RuntimeIDScope.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "gateway/VoiceTurnWriteMutationSource.hpp"

namespace roridud {

// One text confirmed written into another application.
struct DeliveredTurnRecord {
  static constexpr std::size_t maximumTextCharacters = 16'384;

  StableRuntimeID<VoiceTurnIDScope> turnID;
  std::string resultID;
  std::string finalText;
  std::string rawText;
  VoiceTurnWriteMutationSource mutationSource = VoiceTurnWriteMutationSource::fidelityArtifact;
  std::optional<AnchoredInsertionReceipt> receipt;
  std::optional<TargetFingerprint> target;
  Date deliveredAt;

  // The record of a confirmed insertion: the turn id "dictation_<lower-case uuid>_<generation>", both texts cut
  // to their first 16,384 characters, and no receipt when the final text was cut, since the receipt describes
  // the whole text. Absent when the final text is blank: nothing was written worth referring back to.
  [[nodiscard]] static std::optional<DeliveredTurnRecord> make(const Uuid& turnUUID, std::uint32_t generation,
                                                               std::string_view resultID, std::string_view finalText,
                                                               std::string_view rawText,
                                                               VoiceTurnWriteMutationSource mutationSource,
                                                               std::optional<AnchoredInsertionReceipt> receipt,
                                                               std::optional<TargetFingerprint> target,
                                                               Date deliveredAt);

  friend bool operator==(const DeliveredTurnRecord&, const DeliveredTurnRecord&) = default;
};

}  // namespace roridud

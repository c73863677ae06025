/*
 * Builds the record of a delivered text, bounding both texts and keeping the receipt only where it
 * still fits the stored final text.
 */
#include "durability/DeliveredTurnRecord.hpp"

#include <utility>

#include "base/Text.hpp"

namespace roridud {

std::optional<DeliveredTurnRecord> DeliveredTurnRecord::make(const Uuid& turnUUID, std::uint32_t generation,
                                                             std::string_view resultID, std::string_view finalText,
                                                             std::string_view rawText,
                                                             VoiceTurnWriteMutationSource mutationSource,
                                                             std::optional<AnchoredInsertionReceipt> receipt,
                                                             std::optional<TargetFingerprint> target,
                                                             Date deliveredAt) {
  // Trimming serves this test alone; the stored text keeps its outer whitespace.
  if (text::trimmed(finalText).empty()) return std::nullopt;
  const std::string_view keptFinal = text::graphemePrefix(finalText, maximumTextCharacters);
  // The kept text is a prefix, so equal byte sizes mean nothing was cut. A final text of 16,385
  // characters loses its last one and with it the receipt; cutting just the raw text leaves the
  // receipt in place.
  const bool finalWasCut = keptFinal.size() != finalText.size();
  return DeliveredTurnRecord{
      .turnID = StableRuntimeID<VoiceTurnIDScope>("dictation_" + turnUUID.lowercaseString() + "_" +
                                                  std::to_string(generation)),
      .resultID = std::string(resultID),
      .finalText = std::string(keptFinal),
      .rawText = std::string(text::graphemePrefix(rawText, maximumTextCharacters)),
      .mutationSource = mutationSource,
      .receipt = finalWasCut ? std::nullopt : std::move(receipt),
      .target = std::move(target),
      .deliveredAt = deliveredAt,
  };
}

}  // namespace roridud

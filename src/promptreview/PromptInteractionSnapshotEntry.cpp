/*
 * Flattens one pending interaction into a single string, so that two snapshots can be compared by
 * plain equality: going from generation 2 to 3 alone changes the entry.
 */
#include "promptreview/PromptInteractionSnapshotEntry.hpp"

namespace roridud {

std::string promptInteractionSnapshotEntry(const std::string& interactionID,
                                           const std::optional<PendingInteractionRecord>& record) {
  if (!record) return interactionID + "|unreadable";
  return interactionID + "|" + record->runID.rawValue() + "|" + std::to_string(record->generation) + "|" +
         (record->kind == ProviderInteractionKind::approval ? "approval" : "question") + "|" +
         std::string(rawValue(record->state)) + "|" + record->exactActionDigest;
}

}  // namespace roridud

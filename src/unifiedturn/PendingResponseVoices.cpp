/*
 * Looks up and withdraws the voice selection and audio permit kept per response identifier. The
 * two maps are filled separately, so a key may be in one and not the other.
 */
#include "unifiedturn/PendingResponseVoices.hpp"

#include <vector>

#include "speechout/TurnVoiceAudioPermit.hpp"

namespace roridud {

// The pointer leads into the map and dangles once that entry is removed.
const PendingResponseVoices::Selection* PendingResponseVoices::selection(const std::string& responseID) const {
  const auto found = selections_.find(responseID);
  return found == selections_.end() ? nullptr : &found->second;
}

std::shared_ptr<TurnVoiceAudioPermit> PendingResponseVoices::permit(const std::string& responseID) const {
  const auto found = permits_.find(responseID);
  return found == permits_.end() ? nullptr : found->second;
}

void PendingResponseVoices::revokeAll() {
  selections_.clear();
  for (auto& [key, permit] : permits_) {
    if (permit) permit->revoke();
  }
  permits_.clear();
}

void PendingResponseVoices::revokeTurn(const TurnReference& turn) {
  // Only selections name a turn, so they yield the keys; collecting these first keeps the erasures
  // below from invalidating the loop's iterator.
  std::vector<std::string> keys;
  for (const auto& [key, selection] : selections_) {
    if (selection.turn == turn) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    if (const auto found = permits_.find(key); found != permits_.end()) {
      if (found->second) found->second->revoke();
      permits_.erase(found);
    }
    selections_.erase(key);
  }
}

}  // namespace roridud

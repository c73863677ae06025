#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway/TurnReference.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

class TurnVoiceAudioPermit;

// The voice and the audio permit of each response still to be spoken, by response identifier: written by the
// projection of a turn's answers and by host-control replies, read by the sealed-speech projection, withdrawn
// when the turn is cancelled or a new fn press begins.
// Threading: main executor; a permit's revocation takes the permit's own lock.
class PendingResponseVoices {
 public:
  struct Selection {
    TurnReference turn;
    std::optional<VoiceProfileID> turnOverride;
    std::optional<VoiceProfileID> sessionOverride;
    friend bool operator==(const Selection&, const Selection&) = default;
  };

  void setSelection(const std::string& responseID, Selection selection) { selections_[responseID] = selection; }
  void setPermit(const std::string& responseID, std::shared_ptr<TurnVoiceAudioPermit> permit) {
    permits_[responseID] = std::move(permit);
  }
  [[nodiscard]] const Selection* selection(const std::string& responseID) const;
  [[nodiscard]] std::shared_ptr<TurnVoiceAudioPermit> permit(const std::string& responseID) const;
  [[nodiscard]] bool empty() const { return selections_.empty() && permits_.empty(); }
  // Forgets the response's selection and permit without revoking: whoever took the permit keeps it valid.
  void remove(const std::string& responseID) {
    selections_.erase(responseID);
    permits_.erase(responseID);
  }

  // Forgets every selection, then revokes and forgets every permit.
  void revokeAll();
  // Revokes and forgets the permits of the responses selected for `turn`, and those selections.
  void revokeTurn(const TurnReference& turn);

 private:
  std::map<std::string, Selection> selections_;
  std::map<std::string, std::shared_ptr<TurnVoiceAudioPermit>> permits_;
};

}  // namespace roridud

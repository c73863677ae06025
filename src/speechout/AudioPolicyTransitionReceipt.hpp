#pragma once

#include <optional>

#include "audio/PlaybackMuteReceipt.hpp"

namespace roridud {

// What an explicit stop or an audio-policy change did to the output.
struct AudioPolicyTransitionReceipt {
  enum class Kind {
    muted,          // a physical stop ran and proved the mute (`receipt`)
    alreadySilent,  // nothing was active or playing and no stop was pending
    unproven,       // a stop ran but the player did not prove the mute
    stillAccepted,  // the attempt playing is allowed under the new policy and goes on; nothing was stopped
  };
  Kind kind = Kind::alreadySilent;
  std::optional<PlaybackMuteReceipt> receipt;

  static AudioPolicyTransitionReceipt of(const std::optional<PlaybackMuteReceipt>& mute) {
    return mute ? AudioPolicyTransitionReceipt{Kind::muted, mute} : AudioPolicyTransitionReceipt{Kind::unproven, {}};
  }
  friend bool operator==(const AudioPolicyTransitionReceipt&, const AudioPolicyTransitionReceipt&) = default;
};

}  // namespace roridud

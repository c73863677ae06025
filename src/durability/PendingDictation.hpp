#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// The committed audio of a pending utterance, immutable once made. The whole-utterance upload builds its body from
// it on a worker while the main thread keeps it for a retry or a salvage, so up to 14.4 MB are shared, not copied.
// Threading: a value; the bytes it shares are never changed.
class PendingAudio {
 public:
  PendingAudio() = default;
  // Implicit: the audio moves in.
  PendingAudio(Bytes pcm16)  // NOLINT(google-explicit-constructor)
      : bytes_(pcm16.empty() ? nullptr : std::make_shared<const Bytes>(std::move(pcm16))) {}

  [[nodiscard]] ByteView view() const noexcept { return bytes_ ? ByteView(*bytes_) : ByteView(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] std::shared_ptr<const Bytes> shared() const noexcept { return bytes_; }
  [[nodiscard]] Bytes copy() const {
    const ByteView bytes = view();
    return Bytes(bytes.begin(), bytes.end());
  }

  friend bool operator==(const PendingAudio& audio, const Bytes& bytes) {
    const ByteView held = audio.view();
    return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

// The committed utterance of a dictation turn that awaits its transcript. The text target captured when the
// dictation started stays with the dictation controller, which owns this value.
struct PendingDictation {
  PendingAudio audio;
  std::string appName;
  TurnReference turn;
  std::uint64_t committedAtNanoseconds = 0;
  std::optional<VoiceTurnCommitLane> commitLane;
  // The whole-utterance upload was started for it: it never runs twice.
  bool fallbackStarted = false;
  // The checkpoint segment of the recovery queue that holds this utterance's audio.
  std::optional<Uuid> recoverySegmentID;
};

}  // namespace roridud

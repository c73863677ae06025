#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/Task.hpp"
#include "semanticspeech/SemanticEarlyPlaybackTracker.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"

namespace roridud {

class Clock;

// What the sealed speech of an answer becomes once its early clause's playback has ended.
struct SemanticSpeechReconciliationDisposition {
  enum class Kind {
    fullSealed,       // nothing of the clause was heard: speak the whole sealed speech
    continuation,     // the clause was heard to its end: speak only the rest
    textOnly,         // cut off or unknown: speak nothing more, the answer stays text
    alreadyComplete,  // the clause was the whole speech
    cancelled,        // the answer was revoked
  };
  Kind kind = Kind::cancelled;
  // For `fullSealed` and `continuation`.
  std::optional<SemanticSealedSpeechProjection> projection;
  // For `textOnly`.
  std::optional<SemanticEarlyPlaybackTerminal> terminal;
};

// Waits once for the early clause's playback to end and turns its terminal into a disposition.
// Threading: any thread; `mutex_` only guards the one claim.
class SemanticSpeechReconciliation {
 public:
  // A claimant never waits longer for the attempt to end than the speech coordinator's delivery watchdog allows.
  static constexpr std::chrono::seconds maximumWait{90};

  SemanticSpeechReconciliation(std::shared_ptr<SemanticEarlyPlaybackTracker> tracker,
                               SemanticSealedSpeechProjection fullSealed,
                               std::optional<SemanticSealedSpeechProjection> continuation,
                               std::shared_ptr<SemanticResponseSpeechLease> authority);

  // Nothing for a second call, or when the tracker's claim was taken elsewhere. `budget` (at most `maximumWait`)
  // bounds the wait; an attempt that outlasts it counts as partial or uncertain: text only.
  [[nodiscard]] Task<std::optional<SemanticSpeechReconciliationDisposition>> resolve(Clock& clock,
                                                                                    std::chrono::nanoseconds budget);

  [[nodiscard]] const std::shared_ptr<SemanticEarlyPlaybackTracker>& tracker() const noexcept { return tracker_; }
  [[nodiscard]] const SemanticSealedSpeechProjection& fullSealed() const noexcept { return fullSealed_; }
  [[nodiscard]] const std::optional<SemanticSealedSpeechProjection>& continuation() const noexcept {
    return continuation_;
  }

 private:
  const std::shared_ptr<SemanticEarlyPlaybackTracker> tracker_;
  const SemanticSealedSpeechProjection fullSealed_;
  const std::optional<SemanticSealedSpeechProjection> continuation_;
  const std::shared_ptr<SemanticResponseSpeechLease> authority_;
  std::mutex mutex_;
  bool claimed_ = false;
};

}  // namespace roridud

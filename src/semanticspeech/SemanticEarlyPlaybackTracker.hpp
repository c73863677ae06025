#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/PlaybackMuteReceipt.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"
#include "response/envelope/model/SemanticResponseStreamRevocation.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

class Clock;

// Which early clause of which answer a tracker follows; fixed when it is made.
struct SemanticEarlyPlaybackIdentity {
  std::string responseID;
  std::string turnID;
  std::uint64_t responseGeneration = 0;
  std::uint64_t clauseSequence = 0;
  std::string exactCanonicalPrefix;
  friend bool operator==(const SemanticEarlyPlaybackIdentity&, const SemanticEarlyPlaybackIdentity&) = default;
};

// The one playback attempt of the clause: the announcement, the rendered audio being played, the player's generation.
struct SemanticEarlyPlaybackAttemptIdentity {
  std::string correlationID;
  std::string dynamicSampleReceiptID;
  std::uint64_t playbackGeneration = 0;
  friend bool operator==(const SemanticEarlyPlaybackAttemptIdentity&,
                         const SemanticEarlyPlaybackAttemptIdentity&) = default;
};

struct SemanticEarlyFirstAudibleReceipt {
  SemanticEarlyPlaybackIdentity identity;
  SemanticEarlyPlaybackAttemptIdentity attempt;
  std::uint64_t playedAtMonotonicNanoseconds = 0;
  friend bool operator==(const SemanticEarlyFirstAudibleReceipt&, const SemanticEarlyFirstAudibleReceipt&) = default;
};

struct SemanticEarlySpokenReceipt {
  SemanticEarlyPlaybackIdentity identity;
  SemanticEarlyPlaybackAttemptIdentity attempt;
  SemanticEarlyFirstAudibleReceipt firstAudible;
  std::uint64_t completedAtMonotonicNanoseconds = 0;
  friend bool operator==(const SemanticEarlySpokenReceipt&, const SemanticEarlySpokenReceipt&) = default;
};

struct SemanticEarlyNotPlayedReceipt {
  SemanticEarlyPlaybackIdentity identity;
  std::optional<SemanticEarlyPlaybackAttemptIdentity> attempt;
  SemanticEarlyNotPlayedReason reason = SemanticEarlyNotPlayedReason::noPlayerAdmission;
  std::optional<PlaybackMuteReceipt> muteReceipt;
  friend bool operator==(const SemanticEarlyNotPlayedReceipt&, const SemanticEarlyNotPlayedReceipt&) = default;
};

struct SemanticEarlyPlaybackInterruptionReceipt {
  SemanticEarlyPlaybackIdentity identity;
  std::optional<SemanticEarlyPlaybackAttemptIdentity> attempt;
  std::optional<SemanticEarlyFirstAudibleReceipt> firstAudible;
  SemanticEarlyPlaybackInterruptionReason reason = SemanticEarlyPlaybackInterruptionReason::providerOrPlaybackFailure;
  std::optional<PlaybackMuteReceipt> muteReceipt;
  friend bool operator==(const SemanticEarlyPlaybackInterruptionReceipt&,
                         const SemanticEarlyPlaybackInterruptionReceipt&) = default;
};

// How the attempt ended: never heard, heard to the end, cut off or unknown, or the answer was revoked.
using SemanticEarlyPlaybackTerminal =
    std::variant<SemanticEarlyNotPlayedReceipt, SemanticEarlySpokenReceipt, SemanticEarlyPlaybackInterruptionReceipt,
                 SemanticResponseStreamRevocation>;

// What was provably heard of one early clause. Receipts that do not fit the bound attempt, come out of order or
// after the end are refused (false) and change nothing; the attempt ends exactly once, and one claimant learns how.
// Threading: any thread; `mutex_` guards every field, and the waiting claimant is resumed after it is released.
class SemanticEarlyPlaybackTracker final : public SemanticEarlyPlaybackTracking,
                                           public std::enable_shared_from_this<SemanticEarlyPlaybackTracker> {
 public:
  explicit SemanticEarlyPlaybackTracker(SemanticEarlyPlaybackIdentity identity) : identity_(std::move(identity)) {}

  [[nodiscard]] const SemanticEarlyPlaybackIdentity& identity() const noexcept { return identity_; }

  bool bindAttempt(const std::string& correlationID, const std::string& dynamicSampleReceiptID,
                   std::uint64_t playbackGeneration, bool allowGenerationAdvance) override;
  bool recordFirstAudible(const std::string& dynamicSampleReceiptID, std::uint64_t playedAtMonotonicNanoseconds) override;
  bool recordSpoken(const std::string& dynamicSampleReceiptID, std::uint64_t completedAtMonotonicNanoseconds) override;
  bool recordNotPlayed(SemanticEarlyNotPlayedReason reason, std::optional<PlaybackMuteReceipt> muteReceipt) override;
  bool recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason reason,
                                std::optional<PlaybackMuteReceipt> muteReceipt) override;
  bool cancel(SemanticResponseStreamRevocation reason) override;

  // The terminal, for the one claimant: nothing at once for any later claim. The wait is bounded by `budget`:
  // an attempt still open then is ended as partial or uncertain ("timeout"), since nobody can say what was heard.
  [[nodiscard]] Task<std::optional<SemanticEarlyPlaybackTerminal>> claimTerminal(Clock& clock,
                                                                                std::chrono::nanoseconds budget);
  [[nodiscard]] std::optional<SemanticEarlyPlaybackTerminal> terminal() const;

 private:
  // Entered with `lock` held; releases it before the waiter is resumed.
  void finishLocked(std::unique_lock<std::mutex>& lock, SemanticEarlyPlaybackTerminal terminal);

  const SemanticEarlyPlaybackIdentity identity_;
  mutable std::mutex mutex_;
  std::optional<SemanticEarlyPlaybackAttemptIdentity> attempt_;
  std::optional<SemanticEarlyFirstAudibleReceipt> firstAudible_;
  std::optional<SemanticEarlyPlaybackTerminal> terminal_;
  bool waiterClaimed_ = false;
  std::optional<Promise<SemanticEarlyPlaybackTerminal>> waiter_;
};

}  // namespace roridud

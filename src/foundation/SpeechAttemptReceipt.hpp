#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/SpeechRenderAttemptIdentity.hpp"

namespace roridud {

// One attempt to render and play a speech delivery, with what playback proved about it.
struct SpeechAttemptReceipt {
  std::string attemptID;
  Date queuedAt;
  std::optional<SpeechRenderAttemptIdentity> renderIdentity;
  std::optional<Date> playbackStartedAt;
  std::optional<Date> firstPlayedSampleAt;
  std::optional<std::uint64_t> firstPlayedSampleHostTimeNanos;
  std::optional<Date> playbackFinishedAt;
  std::optional<std::string> routeDescription;
  // The snake_case reason of a failed attempt; present exactly when the attempt failed.
  std::optional<std::string> failureCode;

  [[nodiscard]] json::Value toJson() const;
  // Only "attemptID" and "queuedAt" are required.
  [[nodiscard]] static SpeechAttemptReceipt fromJson(const json::Value& value);

  friend bool operator==(const SpeechAttemptReceipt& a, const SpeechAttemptReceipt& b) {
    return sameText(a.attemptID, b.attemptID) && a.queuedAt == b.queuedAt && a.renderIdentity == b.renderIdentity &&
           a.playbackStartedAt == b.playbackStartedAt && a.firstPlayedSampleAt == b.firstPlayedSampleAt &&
           a.firstPlayedSampleHostTimeNanos == b.firstPlayedSampleHostTimeNanos &&
           a.playbackFinishedAt == b.playbackFinishedAt && sameText(a.routeDescription, b.routeDescription) &&
           sameText(a.failureCode, b.failureCode);
  }
};

}  // namespace roridud

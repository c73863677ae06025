#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Uuid.hpp"
#include "durability/DictationCheckpointTranscript.hpp"
#include "durability/PendingAudio.hpp"

namespace roridud {

enum class DictationCheckpointSegmentKind { checkpoint, finalTail };

template <>
struct RawValues<DictationCheckpointSegmentKind> {
  static constexpr std::string_view typeName = "DictationCheckpointSegmentKind";
  static constexpr std::pair<DictationCheckpointSegmentKind, std::string_view> entries[] = {
      {DictationCheckpointSegmentKind::checkpoint, "checkpoint"},
      {DictationCheckpointSegmentKind::finalTail, "finalTail"},
  };
};

enum class DictationCheckpointSegmentState { pending, complete, exhausted };

template <>
struct RawValues<DictationCheckpointSegmentState> {
  static constexpr std::string_view typeName = "DictationCheckpointSegmentState";
  static constexpr std::pair<DictationCheckpointSegmentState, std::string_view> entries[] = {
      {DictationCheckpointSegmentState::pending, "pending"},
      {DictationCheckpointSegmentState::complete, "complete"},
      {DictationCheckpointSegmentState::exhausted, "exhausted"},
  };
};

// The size rules every holder of checkpoint material applies.
namespace checkpoint_limits {
// 300 seconds of 24 kHz mono 16-bit audio.
inline constexpr std::size_t maximumPCMBytes = 14'400'000;
inline constexpr std::size_t maximumExactTextBytes = 262'144;
inline constexpr std::size_t maximumAppNameCharacters = 128;
// The platform's distant future: the first instant of the year 4001 UTC.
inline constexpr Date farFuture = Date{63'113'904'000.0};
}  // namespace checkpoint_limits

// One captured piece of a long dictation, with where its transcription stands.
struct DictationCheckpointSegment {
  std::int64_t schemaVersion = 1;
  Uuid id{Uuid::ByteArray{}};
  Uuid sessionID{Uuid::ByteArray{}};
  std::int64_t sequence = 0;
  DictationCheckpointSegmentKind kind = DictationCheckpointSegmentKind::checkpoint;
  PendingAudio pcm16;  // shared: a claimed segment hands it to its upload without a copy
  std::string appName;
  Date createdAt;
  DictationCheckpointSegmentState state = DictationCheckpointSegmentState::pending;
  std::int64_t attemptCount = 0;
  Date nextAttemptAt;
  std::optional<DictationCheckpointTranscript> transcript;
  std::optional<std::string> stagedExactDeliveryText;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static DictationCheckpointSegment fromJson(const json::Value& value);

  friend bool operator==(const DictationCheckpointSegment& a, const DictationCheckpointSegment& b);
};

// One numbered slot: a free slot holds no segment and encodes as {"schemaVersion":1}.
struct DictationCheckpointSlot {
  std::int64_t schemaVersion = 1;
  std::optional<DictationCheckpointSegment> segment;

  [[nodiscard]] json::Value toJson() const;
  // Exactly `json::write(toJson())`, without holding the audio's Base64 text as a JSON value and scanning it
  // again for escapes.
  [[nodiscard]] std::string canonicalJSON() const;
  // The slot's object with an empty "pcm16" member: for keeping the audio somewhere of its own.
  [[nodiscard]] json::Value toJsonWithoutAudio() const;
  [[nodiscard]] static DictationCheckpointSlot fromJson(const json::Value& value);

  friend bool operator==(const DictationCheckpointSlot&, const DictationCheckpointSlot&) = default;
};

}  // namespace roridud

/*
 * Carries one sentence from a producer through the speech queue and describes how its playback
 * ended. SpeechAnnouncement joins the text with its voice, its priority, and the optional lease,
 * permit and authority that must still agree before it is played. SpeechCoordinatorOutcome is the
 * verdict published for it, while ExactSpeechPhysicalOutcome adds timestamps, and its factories
 * fill only the fields that their kind can vouch for.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "base/Date.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speechout/ProductAudio.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

// The queue priorities, ordered by raw value; only these six numbers are priorities.
enum class SpeechQueuePriority : int {
  routineProgress = 10,
  milestone = 20,
  accepted = 30,
  terminal = 40,
  interaction = 50,
  firstTalk = 60,
};

// An enum with a fixed underlying type accepts a cast from any int, so the switch is what keeps
// other numbers out: 40 gives terminal, 45 gives an empty result. A new enumerator has to be added
// to the case list too.
[[nodiscard]] constexpr std::optional<SpeechQueuePriority> speechQueuePriority(int rawValue) {
  switch (rawValue) {
    case 10: case 20: case 30: case 40: case 50: case 60:
      return static_cast<SpeechQueuePriority>(rawValue);
    default:
      return std::nullopt;
  }
}

// The one outcome of every announcement handed to the coordinator.
enum class SpeechCoordinatorOutcome { spoken, deferred, deliveryUncertain, dropped, failed };

// One sentence a producer wants heard: the unit every producer hands the speech coordinator.
struct SpeechAnnouncement {
  std::string correlationID;
  std::optional<AgentRunID> runID;
  std::optional<SpeechKind> kind;
  std::string text;
  std::optional<std::string> language;
  std::optional<ResolvedVoiceSnapshot> voiceSnapshot;
  ProductAudioClass audioClass = ProductAudioClass::semantic;
  SpeechQueuePriority priority = SpeechQueuePriority::terminal;
  std::optional<SpeechDeliveryRecord> delivery;
  bool preserveIfInterrupted = false;
  // Carried to the outcome observer; the coordinator never reads it.
  bool allowsHandsFreeFollowUp = false;
  // A lease, permit or authority that is not set adds no condition: acceptsProjection skips its
  // check. The shared pointers keep these objects alive while the announcement waits in the queue.
  std::shared_ptr<const ResponseProjectionLease> responseProjectionLease;
  std::shared_ptr<const SpeechAudioPermitting> turnVoiceAudioPermit;
  std::shared_ptr<const SemanticSpeechPhysicalAuthorizing> semanticResponseAuthority;
  bool deliveryAlreadyPersisted = false;

  // Null when there is no authority, so callers test the result before use.
  [[nodiscard]] SemanticEarlyPlaybackTracking* earlyPlaybackTracker() const {
    return semanticResponseAuthority ? semanticResponseAuthority->earlyPlaybackTracker() : nullptr;
  }
};

// What the physical fate of one observed utterance was.
struct ExactSpeechPhysicalOutcome {
  enum class Kind { spoken, interruptedAfterFirstSample, notSpoken, unproven, timedOut, cancelled };
  Kind kind = Kind::cancelled;
  std::optional<std::uint64_t> firstSampleAtNanoseconds;
  std::optional<std::uint64_t> completedAtNanoseconds;
  std::optional<SpeechCoordinatorOutcome> outcome;

  [[nodiscard]] static ExactSpeechPhysicalOutcome spoken(std::uint64_t firstSample, std::uint64_t completed) {
    return {Kind::spoken, firstSample, completed, std::nullopt};
  }
  // The completion time stays empty because the audio was cut before its end.
  [[nodiscard]] static ExactSpeechPhysicalOutcome interruptedAfterFirstSample(std::uint64_t firstSample,
                                                                             SpeechCoordinatorOutcome outcome) {
    return {Kind::interruptedAfterFirstSample, firstSample, std::nullopt, outcome};
  }
  [[nodiscard]] static ExactSpeechPhysicalOutcome notSpoken(SpeechCoordinatorOutcome outcome) {
    return {Kind::notSpoken, std::nullopt, std::nullopt, outcome};
  }
  [[nodiscard]] static ExactSpeechPhysicalOutcome of(Kind kind) { return {kind, std::nullopt, std::nullopt, std::nullopt}; }
  friend bool operator==(const ExactSpeechPhysicalOutcome&, const ExactSpeechPhysicalOutcome&) = default;
};

}  // namespace roridud

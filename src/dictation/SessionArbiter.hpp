#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// What one fn-key voice session does next: maps the session state and one event to a new state and the effects
// to perform, in order. Knows nothing of audio, the gateway or the interface; the dispatcher performs the effects.
// Threading: pure functions over plain values.
struct SessionArbiter {
  // What the session is doing for the user.
  enum class TurnFace { idle, dictating, awaitingDictation, awaitingAgentResponse, speaking };

  // Carried for the privacy handling outside the arbiter; the reducer treats every reason alike.
  enum class PrivacyReason {
    systemSleep,
    screenLocked,
    permissionRevoked,
    user,
    routeChanged,
    detectorUnavailable,
    secureInput
  };

  struct State {
    TurnFace turn = TurnFace::idle;
    bool speechActive = false;  // agent speech claims the speaking indicator
    friend bool operator==(const State&, const State&) = default;
  };

  struct Event {
    struct FnDown {
      friend bool operator==(const FnDown&, const FnDown&) = default;
    };
    struct FnUp {
      std::uint64_t committedAtNanoseconds = 0;
      VoiceTurnCommitLane lane = VoiceTurnCommitLane::dictation;
      friend bool operator==(const FnUp&, const FnUp&) = default;
    };
    struct SpeakingChanged {
      bool speaking = false;
      friend bool operator==(const SpeakingChanged&, const SpeakingChanged&) = default;
    };
    struct PrivacyBoundary {
      PrivacyReason reason = PrivacyReason::user;
      friend bool operator==(const PrivacyBoundary&, const PrivacyBoundary&) = default;
    };
    struct TurnDelivered {
      friend bool operator==(const TurnDelivered&, const TurnDelivered&) = default;
    };
    struct IdleAfterSpeech {
      friend bool operator==(const IdleAfterSpeech&, const IdleAfterSpeech&) = default;
    };
    struct CaptureDied {
      friend bool operator==(const CaptureDied&, const CaptureDied&) = default;
    };
    struct PromptReviewStarted {
      friend bool operator==(const PromptReviewStarted&, const PromptReviewStarted&) = default;
    };
    struct TurnAborted {
      friend bool operator==(const TurnAborted&, const TurnAborted&) = default;
    };
    // The program ended the recording itself and committed its audio (a long dictation whose checkpoint could
    // not be kept): the turn awaits its transcript as after a release, with nothing left to finish.
    struct CaptureCommitted {
      friend bool operator==(const CaptureCommitted&, const CaptureCommitted&) = default;
    };

    std::variant<FnDown, FnUp, SpeakingChanged, PrivacyBoundary, TurnDelivered, IdleAfterSpeech, CaptureDied,
                 PromptReviewStarted, TurnAborted, CaptureCommitted>
        value;

    static Event fnDown() { return {FnDown{}}; }
    static Event fnUp(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
      return {FnUp{committedAtNanoseconds, lane}};
    }
    static Event speakingChanged(bool speaking) { return {SpeakingChanged{speaking}}; }
    static Event privacyBoundary(PrivacyReason reason) { return {PrivacyBoundary{reason}}; }
    static Event turnDelivered() { return {TurnDelivered{}}; }
    static Event idleAfterSpeech() { return {IdleAfterSpeech{}}; }
    static Event captureDied() { return {CaptureDied{}}; }
    static Event promptReviewStarted() { return {PromptReviewStarted{}}; }
    static Event turnAborted() { return {TurnAborted{}}; }
    static Event captureCommitted() { return {CaptureCommitted{}}; }

    template <class T>
    [[nodiscard]] const T* as() const noexcept {
      return std::get_if<T>(&value);
    }
    friend bool operator==(const Event&, const Event&) = default;
  };

  // The cases in their declaration order, which hashing feeds (the position of the case).
  struct Effect {
    enum class Kind {
      startDictation,
      finishDictation,
      interruptAwaitedResponse,
      cancelTurnForPrivacy,
      claimSpeakingHUD,
      releaseSpeakingHUD,
      closeOutCaptureDeath,
    };
    Kind kind = Kind::startDictation;
    // finishDictation only.
    std::uint64_t committedAtNanoseconds = 0;
    VoiceTurnCommitLane lane = VoiceTurnCommitLane::dictation;

    static Effect of(Kind kind) { return {kind, 0, VoiceTurnCommitLane::dictation}; }
    static Effect finishDictation(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
      return {Kind::finishDictation, committedAtNanoseconds, lane};
    }
    // The position of the case, then, for finishDictation only, the instant and the lane's raw string.
    [[nodiscard]] std::size_t hashValue() const noexcept;
    friend bool operator==(const Effect&, const Effect&) = default;
  };

  struct Transition {
    State state;
    std::vector<Effect> effects;
    friend bool operator==(const Transition&, const Transition&) = default;
  };

  // Total over every state and event; no clock, no randomness, no side effect.
  [[nodiscard]] static Transition reduce(State state, const Event& event);

  // "idle", "dictating", ...: the spelling of a face in log lines.
  [[nodiscard]] static std::string_view describe(TurnFace face) noexcept;
  // "<face>/speech=<0|1>".
  [[nodiscard]] static std::string describe(State state);
};

}  // namespace roridud

template <>
struct std::hash<roridud::SessionArbiter::Effect> {
  std::size_t operator()(const roridud::SessionArbiter::Effect& effect) const noexcept { return effect.hashValue(); }
};

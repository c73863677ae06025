#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bounded/bridge/BoundedConversationBridgeValues.hpp"

namespace roridud {

// How the sealed answer relates to the early segment that is already speaking.
struct BoundedConversationSemanticFinalProjection {
  struct Continuation {
    std::string correlationID;  // the rest is spoken as a continuation under this identifier
    friend bool operator==(const Continuation&, const Continuation&) = default;
  };
  struct FullFallback {
    std::string correlationID;  // the whole sealed answer plays through the ordinary path
    friend bool operator==(const FullFallback&, const FullFallback&) = default;
  };
  struct AlreadyComplete {
    friend bool operator==(const AlreadyComplete&, const AlreadyComplete&) = default;
  };
  struct TextOnly {
    friend bool operator==(const TextOnly&, const TextOnly&) = default;
  };
  std::variant<Continuation, FullFallback, AlreadyComplete, TextOnly> value;

  static BoundedConversationSemanticFinalProjection continuation(std::string id) { return {Continuation{std::move(id)}}; }
  static BoundedConversationSemanticFinalProjection fullFallback(std::string id) { return {FullFallback{std::move(id)}}; }
  static BoundedConversationSemanticFinalProjection alreadyComplete() { return {AlreadyComplete{}}; }
  static BoundedConversationSemanticFinalProjection textOnly() { return {TextOnly{}}; }
  friend bool operator==(const BoundedConversationSemanticFinalProjection&,
                         const BoundedConversationSemanticFinalProjection&) = default;
};

// How a spoken segment ended, as the driver reports it.
struct BoundedConversationSemanticSegmentOutcome {
  struct Completed {
    std::uint64_t at = 0;  // monotonic nanoseconds
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Interrupted {
    bool possiblyAudible = false;
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  std::variant<Completed, Interrupted> value;

  static BoundedConversationSemanticSegmentOutcome completed(std::uint64_t at) { return {Completed{at}}; }
  static BoundedConversationSemanticSegmentOutcome interrupted(bool possiblyAudible) {
    return {Interrupted{possiblyAudible}};
  }
};

// What the driver is to do next, in order.
struct BoundedConversationSemanticPlaybackAction {
  struct BeginLogicalPlayback {
    BoundedConversationPlaybackCorrelation playback;
    friend bool operator==(const BeginLogicalPlayback&, const BeginLogicalPlayback&) = default;
  };
  struct EnqueueContinuation {
    std::string correlationID;
    friend bool operator==(const EnqueueContinuation&, const EnqueueContinuation&) = default;
  };
  struct UseStandardSealedPlayback {
    std::string correlationID;
    friend bool operator==(const UseStandardSealedPlayback&, const UseStandardSealedPlayback&) = default;
  };
  struct DrainLogicalPlayback {
    BoundedConversationPlaybackDrainReceipt receipt;
    friend bool operator==(const DrainLogicalPlayback&, const DrainLogicalPlayback&) = default;
  };
  enum class Plain {
    waitForLogicalPlaybackRegistration,
    sealLogicalHistory,
    completeTextOnly,
    requireExactMuteBeforeDrain,
    failClosedRequiresExactMute,
    stopSessionAfterExactMute,
    failClosed,
  };
  std::variant<BeginLogicalPlayback, EnqueueContinuation, UseStandardSealedPlayback, DrainLogicalPlayback, Plain> value;

  friend bool operator==(const BoundedConversationSemanticPlaybackAction&,
                         const BoundedConversationSemanticPlaybackAction&) = default;
};

// Coordinates one turn's spoken reply as one logical playback: registered with the bridge at the first sample of
// the early segment, sealed into the history once the final answer is known, drained only when the playback is
// proven finished or proven muted. Whenever it cannot prove the reply consistent it fails closed: if anything may
// have been heard it first demands an exact mute and only then asks for the session to stop. Finished machines
// answer nothing.
// Threading: a plain value owned by one driver, changed by one operation at a time.
class BoundedConversationSemanticPlaybackStateMachine {
 public:
  using Action = BoundedConversationSemanticPlaybackAction;
  using Actions = std::vector<Action>;

  // Nothing when the trimmed response identifier is blank or over 112 UTF-8 bytes, the trimmed early correlation
  // identifier blank or over 256 bytes, or the lease identifier "response_" + response identifier over 128.
  [[nodiscard]] static std::optional<BoundedConversationSemanticPlaybackStateMachine> make(
      const BoundedConversationTurnHandle& turn, std::string_view responseID, std::string_view earlyCorrelationID,
      std::uint64_t playbackGeneration);

  Actions recordFirstSample(std::string_view correlationID, std::uint64_t at);
  Actions recordSegmentOutcome(std::string_view correlationID, const BoundedConversationSemanticSegmentOutcome& outcome);
  Actions recordFinalProjection(const BoundedConversationSemanticFinalProjection& projection, bool projected);
  Actions recordBridgeRegistration(bool succeeded);
  Actions recordHistorySeal(bool accepted);
  Actions recordExactMute(std::uint64_t at);
  Actions cancel();

  [[nodiscard]] bool isTerminal() const noexcept { return terminal_; }
  [[nodiscard]] const std::string& logicalLeaseID() const noexcept { return logicalLeaseID_; }
  [[nodiscard]] const BoundedConversationTurnHandle& turn() const noexcept { return turn_; }
  [[nodiscard]] const std::string& responseID() const noexcept { return responseID_; }
  [[nodiscard]] std::uint64_t playbackGeneration() const noexcept { return playbackGeneration_; }
  [[nodiscard]] const std::string& earlyCorrelationID() const noexcept { return earlyCorrelationID_; }
  [[nodiscard]] const std::optional<std::string>& continuationCorrelationID() const noexcept {
    return continuationCorrelationID_;
  }
  [[nodiscard]] bool bridgeRegistered() const noexcept { return bridgeRegistered_; }
  // Audio of the reply may already be coming out: a segment that is audible or spoken, or that stopped short after
  // its first sample was heard (the early segment first, then the continuation).
  [[nodiscard]] bool mayHaveBeenHeard() const noexcept {
    return early_.heardFirstSample() || (continuation_ && continuation_->heardFirstSample());
  }

 private:
  struct SegmentState {
    enum class Kind { audible, spoken, partialOrUncertain, pending, notPlayed };
    Kind kind = Kind::pending;
    std::optional<std::uint64_t> firstSampleAt;
    std::uint64_t completedAt = 0;  // spoken only
    friend bool operator==(const SegmentState&, const SegmentState&) = default;

    [[nodiscard]] bool mayBeAudible() const {
      return kind == Kind::audible || kind == Kind::spoken || kind == Kind::partialOrUncertain;
    }
    [[nodiscard]] bool heardFirstSample() const {
      return kind == Kind::audible || kind == Kind::spoken || (kind == Kind::partialOrUncertain && firstSampleAt);
    }
  };
  enum class PendingMute { drain, stop, completeText };

  BoundedConversationSemanticPlaybackStateMachine() = default;
  bool blocked() const { return terminal_ || pendingMute_ == PendingMute::stop; }
  Actions failClosedActions();
  Actions registrationStep();
  Actions evaluateFinalProjectionIfReady();
  Actions makeDrainActions(std::uint64_t at);
  Actions firstSampleOf(SegmentState& segment, std::uint64_t at);
  static std::optional<SegmentState> applying(const BoundedConversationSemanticSegmentOutcome& outcome,
                                              const SegmentState& segment);

  BoundedConversationTurnHandle turn_;
  std::string responseID_;
  std::string logicalLeaseID_;
  std::uint64_t playbackGeneration_ = 0;
  std::string earlyCorrelationID_;
  SegmentState early_;
  std::optional<std::string> continuationCorrelationID_;
  std::optional<SegmentState> continuation_;
  std::optional<BoundedConversationSemanticFinalProjection> finalProjection_;
  bool bridgeRegistrationRequested_ = false;
  bool bridgeRegistered_ = false;
  bool historySealRequested_ = false;
  bool historySealed_ = false;
  std::optional<PendingMute> pendingMute_;
  bool terminal_ = false;
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/envelope/model/SemanticResponseStreamRevocation.hpp"
#include "response/model/ResponseContentShape.hpp"
#include "response/model/ResponseSensitivity.hpp"
#include "semanticspeech/SemanticEarlyPlaybackTracker.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/SemanticSpeechClauseStream.hpp"

namespace roridud {

// The envelope's delivery hint for the surface the agent asked for: the streamed and the sealed answer must agree.
[[nodiscard]] ResponseDeliveryHint deliveryHint(AgentLoopRequestedSurface surface);

class SemanticSpeechReconciliation;

[[nodiscard]] std::string_view caseName(SemanticResponseStreamRevocation reason);

// Why a stream refused an open record or an event. Two errors are equal when their codes (and revocations) are.
class SemanticResponseStreamError : public std::exception {
 public:
  enum class Code {
    revoked,
    invalidOpen,
    invalidPlan,
    nonConcreteLanguage,
    voiceSnapshotMismatch,
    protocolViolation,
    finalMismatch,
    sealedEnvelopeMismatch,
    alreadyTerminal,
  };
  explicit SemanticResponseStreamError(Code code, std::optional<SemanticResponseStreamRevocation> revocation = {});
  static SemanticResponseStreamError revokedWith(SemanticResponseStreamRevocation reason) {
    return SemanticResponseStreamError(Code::revoked, reason);
  }

  [[nodiscard]] Code code() const noexcept { return code_; }
  [[nodiscard]] std::optional<SemanticResponseStreamRevocation> revocation() const noexcept { return revocation_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const SemanticResponseStreamError& a, const SemanticResponseStreamError& b) {
    return a.code_ == b.code_ && a.revocation_ == b.revocation_;
  }

 private:
  Code code_;
  std::optional<SemanticResponseStreamRevocation> revocation_;
  std::string description_;
};

// The validated facts one answer's early speech is opened under. Exists only when valid.
// Threading: a plain value.
class SemanticResponseStreamOpen {
 public:
  // Throws SemanticResponseStreamError: invalidPlan, invalidOpen, nonConcreteLanguage or voiceSnapshotMismatch.
  SemanticResponseStreamOpen(std::string responseID, AgentLoopRequest request, AgentLoopTurnPlanEvent planEvent,
                             ResponseModeSnapshot mode, std::uint64_t privacyGeneration,
                             ResponseSensitivity sensitivity, ResponseEnvironment environment,
                             ResolvedVoiceSnapshot voiceSnapshot);

  [[nodiscard]] const std::string& responseID() const noexcept { return responseID_; }
  [[nodiscard]] const AgentLoopRequest& request() const noexcept { return request_; }
  [[nodiscard]] const AgentLoopTurnPlanEvent& planEvent() const noexcept { return planEvent_; }
  [[nodiscard]] AgentLoopRequestedSurface effectiveRequestedSurface() const noexcept { return surface_; }
  [[nodiscard]] const ResponseModeSnapshot& mode() const noexcept { return mode_; }
  [[nodiscard]] std::uint64_t privacyGeneration() const noexcept { return privacyGeneration_; }
  [[nodiscard]] ResponseSensitivity sensitivity() const noexcept { return sensitivity_; }
  [[nodiscard]] const ResponseEnvironment& environment() const noexcept { return environment_; }
  [[nodiscard]] const ResolvedVoiceSnapshot& voiceSnapshot() const noexcept { return voiceSnapshot_; }
  // The plan's language in its concrete form.
  [[nodiscard]] const std::string& language() const noexcept { return language_; }

  friend bool operator==(const SemanticResponseStreamOpen&, const SemanticResponseStreamOpen&) = default;

 private:
  std::string responseID_;
  AgentLoopRequest request_;
  AgentLoopTurnPlanEvent planEvent_;
  AgentLoopRequestedSurface surface_;
  ResponseModeSnapshot mode_;
  std::uint64_t privacyGeneration_;
  ResponseSensitivity sensitivity_;
  ResponseEnvironment environment_;
  ResolvedVoiceSnapshot voiceSnapshot_;
  std::string language_;
};

// The one switch every piece of speech of an answer carries: revoked once, for good, with its first reason.
// Threading: any thread; `mutex_` guards the state and the tracker, and is never held while the tracker is called.
class SemanticResponseSpeechLease {
 public:
  enum class Phase { streaming, sealed, revoked };
  struct State {
    Phase phase = Phase::streaming;
    std::optional<SemanticResponseStreamRevocation> revocation;
    friend bool operator==(const State&, const State&) = default;
  };

  explicit SemanticResponseSpeechLease(const SemanticResponseStreamOpen& open);

  const std::string responseID;
  const std::string turnID;
  const std::uint64_t responseGeneration;
  const std::uint64_t modeGeneration;
  const std::uint64_t privacyGeneration;
  const std::uint64_t audioRouteGeneration;
  // The route identity's digest; the fixed fixture's when the opening environment had none.
  const std::string audioRouteIdentity;
  const std::string language;
  const ResolvedVoiceSnapshot voiceSnapshot;

  [[nodiscard]] State state() const;
  // Only a streaming lease takes a tracker; with one attached, whether it is the same.
  bool attachEarlyPlaybackTracker(const std::shared_ptr<SemanticEarlyPlaybackTracker>& tracker);
  [[nodiscard]] std::shared_ptr<SemanticEarlyPlaybackTracker> earlyPlaybackTracker() const;
  // A streaming or sealed lease becomes revoked and its tracker is cancelled with the reason after the mutex is
  // released; false when it was already revoked (its first reason stays).
  bool revoke(SemanticResponseStreamRevocation reason);
  // Streaming becomes sealed, sealed stays; the revocation of a revoked lease.
  [[nodiscard]] std::optional<SemanticResponseStreamRevocation> seal();
  // The checks every projection of the answer shares, under the mutex: the lease still speaks, belongs to that
  // response, and mode, privacy, route and voice are still those it was opened under.
  [[nodiscard]] bool authorizes(std::string_view responseID, std::string_view turnID, std::uint64_t generation,
                                const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
                                const ResponseEnvironment& environment, const ResolvedVoiceSnapshot& selectedVoice) const;

 private:
  mutable std::mutex mutex_;
  State state_;
  std::shared_ptr<SemanticEarlyPlaybackTracker> tracker_;
};

// The first finished clause of an answer, handed out to be spoken before the answer is sealed.
struct SemanticEarlySpeechProjection {
  std::string responseID;
  std::string turnID;
  std::uint64_t responseGeneration = 0;
  std::uint64_t clauseSequence = 0;
  std::string exactCanonicalPrefix;
  std::string language;
  ResolvedVoiceSnapshot voiceSnapshot;
  std::shared_ptr<SemanticResponseSpeechLease> authority;
  std::shared_ptr<SemanticEarlyPlaybackTracker> playbackTracker;

  [[nodiscard]] bool isAuthorized(const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
                                  const ResponseEnvironment& environment,
                                  const ResolvedVoiceSnapshot& selectedVoice) const;
};

enum class SemanticSealedSpeechKind { fullFallback, summaryFallback, fullContinuation, summaryContinuation };

// Sealed speech of a streamed answer: the whole of it, or what remains after the early clause.
struct SemanticSealedSpeechProjection {
  ResponseEnvelope envelope;
  SemanticSealedSpeechKind kind = SemanticSealedSpeechKind::fullFallback;
  std::string text;
  std::string alreadySpokenExactPrefix;
  std::string language;
  ResolvedVoiceSnapshot voiceSnapshot;
  std::shared_ptr<SemanticResponseSpeechLease> authority;

  [[nodiscard]] bool isAuthorized(const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
                                  const ResponseEnvironment& environment,
                                  const ResolvedVoiceSnapshot& selectedVoice) const;
};

// A delta's result: the early clause, or nothing (buffered).
struct SemanticResponseDeltaResult {
  std::optional<SemanticEarlySpeechProjection> earlySpeech;
  [[nodiscard]] bool buffered() const noexcept { return !earlySpeech.has_value(); }
};

struct SemanticResponseFinalSpeech {
  enum class Kind { continuation, useSealedDelivery, alreadyComplete, suppressSealedSpeech };
  Kind kind = Kind::useSealedDelivery;
  // Present exactly for `continuation`.
  std::optional<SemanticSealedSpeechProjection> projection;
};

struct SemanticResponseFinalization {
  ResponseEnvelope envelope;
  SemanticResponseFinalSpeech speech;
  std::shared_ptr<SemanticSpeechReconciliation> reconciliation;
  bool suppressStandardSealedSpeech = false;
};

// One streamed answer's engine: checks every delta against the plan, accumulates the exact text, hands out at
// most one early clause, and at the end checks the final and the sealed envelope against everything it saw.
// Any mismatch revokes the answer and its lease for good.
// Threading: any thread; its operations run one at a time under `mutex_` (then a lease's, then a tracker's).
class SemanticResponseStream {
 public:
  static constexpr std::size_t maximumCanonicalTextBytes = 262'144;
  enum class Terminal { active, sealed, revoked };

  // Throws SemanticResponseStreamError(invalidPlan) when the plan does not bind to the request.
  explicit SemanticResponseStream(SemanticResponseStreamOpen open);

  [[nodiscard]] SemanticResponseDeltaResult accept(const AgentLoopResponseDeltaEvent& delta,
                                                   const ResponseModeSnapshot& currentMode,
                                                   std::uint64_t currentPrivacyGeneration,
                                                   const ResponseEnvironment& environment);
  [[nodiscard]] SemanticResponseFinalization finalize(const AgentLoopResponseFinalEvent& event,
                                                      const ResponseEnvelope& sealedEnvelope,
                                                      const ResponseDeliveryPlan& deliveryPlan,
                                                      ResponseContentShape contentShape,
                                                      const ResponseModeSnapshot& currentMode,
                                                      std::uint64_t currentPrivacyGeneration,
                                                      const ResponseEnvironment& environment);
  void environmentDidChange(const ResponseEnvironment& environment);
  // Revokes the stream and then its lease; each keeps its first reason.
  void revoke(SemanticResponseStreamRevocation reason);

  [[nodiscard]] const SemanticResponseStreamOpen& open() const noexcept { return open_; }
  [[nodiscard]] const std::shared_ptr<SemanticResponseSpeechLease>& authority() const noexcept { return lease_; }
  [[nodiscard]] std::pair<Terminal, std::optional<SemanticResponseStreamRevocation>> terminal() const;

  // The two tests an early clause must pass beyond the clause stream's own rules.
  [[nodiscard]] static bool permitsProvisionalSpeech(std::string_view exactClause,
                                                     std::string_view accumulatedCanonicalPrefix);
  [[nodiscard]] static bool hasDanglingSensitiveContinuation(std::string_view text);

 private:
  [[noreturn]] void fail(SemanticResponseStreamRevocation reason, SemanticResponseStreamError error);
  void revokeLocked(SemanticResponseStreamRevocation reason);
  void throwIfTerminal() const;
  void revalidate(const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
                  const ResponseEnvironment& environment);
  [[nodiscard]] bool matchesPlanIdentity(const AgentLoopIdentity& identity, const std::string& modelCallID) const;
  [[nodiscard]] bool sealedEnvelopeMatches(const AgentLoopResponseFinalEvent& event, const ResponseEnvelope& envelope,
                                           const ResponseDeliveryPlan& plan) const;
  void makeSpeechReconciliation(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan,
                                ResponseContentShape shape, SemanticResponseFinalization& into) const;

  const SemanticResponseStreamOpen open_;
  const std::shared_ptr<SemanticResponseSpeechLease> lease_;
  mutable std::mutex mutex_;
  SemanticSpeechClauseStream clauseStream_;
  AgentLoopEventAccumulator protocolAccumulator_;
  std::string streamedCanonicalText_;
  std::int64_t expectedDeltaIndex_ = 0;
  std::int64_t expectedSequence_ = 0;
  std::optional<SemanticEarlySpeechProjection> earlyProjection_;
  bool earlySpeechDisabled_ = false;
  Terminal terminal_ = Terminal::active;
  std::optional<SemanticResponseStreamRevocation> revocation_;
};

}  // namespace roridud

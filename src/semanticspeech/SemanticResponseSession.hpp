#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Uuid.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"
#include "speechout/SpeechOutputPorts.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"

namespace roridud {

class Executor;
class SemanticResponseSession;

// What the application plugs into a turn's session; both run on the main executor. `snapshot` reports the live
// mode, privacy generation, sensitivity, environment and voice for a request and its concrete language (nothing
// when the turn no longer owns them); `projectEarlySpeech` plays an early clause.
struct SemanticAgentLoopRuntimeHooks {
  std::function<std::optional<SemanticResponseRuntimeSnapshot>(const AgentLoopRequest&, const std::string&)> snapshot;
  std::function<void(SemanticEarlySpeechProjection)> projectEarlySpeech;
};

// The application's hold on one streamed answer until it is sealed: finalize it against the sealed envelope, or
// (a `suppress` handle) learn that its early speech failed midway and its sealed speech must not be repeated.
// Two handles are equal only when they are the same object.
// Threading: any thread; the stream serializes itself.
class SemanticResponseCompletion final : public SemanticResponseCompletionHandle {
 public:
  SemanticResponseCompletion(std::shared_ptr<SemanticResponseSession> owner,
                             std::shared_ptr<SemanticResponseStream> stream,
                             std::optional<AgentLoopResponseFinalEvent> final, std::string concreteLanguage,
                             ResponseSensitivity sensitivity, bool didEmitEarlySpeech);

  const Uuid id;
  const std::string concreteLanguage;
  const ResponseSensitivity sensitivity;
  const bool didEmitEarlySpeech;
  // A `suppress` handle has no stream.
  [[nodiscard]] bool suppresses() const noexcept { return stream_ == nullptr; }

  // Nothing for a `suppress` handle. A voice that is no longer the answer's revokes the session
  // (environmentBecameUnsafe) and throws voiceSnapshotMismatch; a failing stream revokes it (terminalError) and
  // its error is thrown.
  [[nodiscard]] std::optional<SemanticResponseFinalization> finalize(const ResponseEnvelope& sealedEnvelope,
                                                                     const ResponseDeliveryPlan& deliveryPlan,
                                                                     ResponseContentShape contentShape,
                                                                     const SemanticResponseRuntimeSnapshot& current);
  void revokeImmediately(SemanticResponseStreamRevocation reason) override;

 private:
  const std::shared_ptr<SemanticResponseSession> owner_;
  const std::shared_ptr<SemanticResponseStream> stream_;
  const std::optional<AgentLoopResponseFinalEvent> final_;
};

// The bridge between one voice turn's agent loop and its answers' streams: opens a stream for an answer that
// qualifies for early speech, feeds it the deltas, hands early clauses to the application on main, and gives the
// run a completion handle for the final. It never fails towards the run; a failing answer loses only its early
// speech, and one whose first clause was already handed out has its sealed speech suppressed.
// Threading: called from the turn's task, one event at a time; `mutex_` guards `active_`, `suppression_` and
// `revoked_` and is never held across a wait or while a stream is called. Lock order: the session's, then a
// lease's, then a tracker's.
class SemanticResponseSession final : public SemanticAgentLoopResponseSession,
                                      public std::enable_shared_from_this<SemanticResponseSession> {
 public:
  SemanticResponseSession(Executor& main, SemanticAgentLoopRuntimeHooks hooks);

  [[nodiscard]] Task<void> acceptPlan(const AgentLoopTurnPlanEvent& plan, const AgentLoopRequest& request) override;
  [[nodiscard]] Task<void> acceptDelta(const AgentLoopResponseDeltaEvent& delta,
                                       const AgentLoopRequest& request) override;
  [[nodiscard]] std::shared_ptr<SemanticResponseCompletionHandle> completion(
      const AgentLoopResponseFinalEvent& final) override;
  void revokeImmediately(SemanticResponseStreamRevocation reason) override;

  // "answer-", the turn, "-" and the generation in decimal.
  [[nodiscard]] static std::string responseID(const AgentLoopIdentity& identity);

 private:
  friend class SemanticResponseCompletion;
  struct Active {
    AgentLoopRequest request;
    std::shared_ptr<SemanticResponseStream> stream;
    std::shared_ptr<SemanticResponseSpeechLease> lease;
    std::string concreteLanguage;
    ResponseSensitivity sensitivity;
    bool sawDelta = false;
    bool emittedEarlySpeech = false;
  };
  struct Suppression {
    AgentLoopIdentity identity;
    std::string concreteLanguage;
    ResponseSensitivity sensitivity;
  };

  [[nodiscard]] Task<std::optional<SemanticResponseRuntimeSnapshot>> snapshotOnMain(AgentLoopRequest request,
                                                                                   std::string language);
  void failStream(const std::shared_ptr<SemanticResponseSpeechLease>& lease, SemanticResponseStreamRevocation reason);

  Executor& main_;
  const SemanticAgentLoopRuntimeHooks hooks_;
  std::mutex mutex_;
  std::optional<Active> active_;
  std::optional<Suppression> suppression_;
  std::optional<SemanticResponseStreamRevocation> revoked_;
};

// The speech coordinator's last question before it speaks a semantic projection, on main: is this exact text,
// in this voice, still allowed by the live mode, privacy, route and the answer's lease? For a sealed projection
// the exact text is the speakable form of its text, which is what the queue speaks.
// Threading: main executor (the lease and the tracker lock themselves).
class SemanticSpeechPhysicalAuthority final : public SemanticSpeechPhysicalAuthorizing {
 public:
  using RuntimeProvider = std::function<std::optional<SemanticSpeechRuntimeState>(const std::string& language)>;

  SemanticSpeechPhysicalAuthority(const SemanticEarlySpeechProjection& projection, RuntimeProvider runtimeProvider);
  SemanticSpeechPhysicalAuthority(const SemanticSealedSpeechProjection& projection, RuntimeProvider runtimeProvider);

  [[nodiscard]] std::string exactText() const override { return exactText_; }
  [[nodiscard]] bool authorizes(std::string_view exactText,
                                const std::optional<ResolvedVoiceSnapshot>& selectedVoice) const override;
  [[nodiscard]] SemanticEarlyPlaybackTracking* earlyPlaybackTracker() const override { return tracker_.get(); }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }

 private:
  using Authorize = std::function<bool(const ResponseModeSnapshot&, std::uint64_t, const ResponseEnvironment&,
                                       const ResolvedVoiceSnapshot&)>;
  std::string language_;
  std::string exactText_;
  ResolvedVoiceSnapshot expectedVoice_;
  std::shared_ptr<SemanticEarlyPlaybackTracker> tracker_;
  RuntimeProvider runtimeProvider_;
  Authorize authorizeProjection_;
};

}  // namespace roridud

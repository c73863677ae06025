#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

// The words of the observer's product events, for every feature that reports one: the source classes, the 44
// event names and the 26 content-free attributes, and the one hook a feature records an event through. The
// observer campaign (qa/SignedAppObserverV2Campaign) checks and writes them; the outside runner
// (tools/qa-runner/observer_trace.py) reads the same words.
namespace roridud {

// The class of source that produced an event.
enum class SignedAppObserverV2SourceClass { signedSynthetic, signedAppLive, render };

template <>
struct RawValues<SignedAppObserverV2SourceClass> {
  using S = SignedAppObserverV2SourceClass;
  static constexpr std::string_view typeName = "SignedAppObserverV2SourceClass";
  static constexpr std::pair<S, std::string_view> entries[] = {
      {S::signedSynthetic, "synthetic"}, {S::signedAppLive, "signed_app_live"}, {S::render, "render"}};
};

// Declaration order is the trace's numbering of the events.
enum class SignedAppObserverV2EventName {
  qaReady,
  fnEdge,
  gestureAction,
  captureRequested,
  captureStarted,
  captureFirstNonzero,
  captureAdmissionClosed,
  captureGraphRetired,
  captureCallbacksDrained,
  turnPlan,
  replyPolicy,
  responseOpen,
  responseFinal,
  resultSlipVisible,
  textAttempt,
  textReceipt,
  ttsRequest,
  renderFirstNonzero,
  renderMuted,
  renderDrained,
  islandReviewVisible,
  islandSend,
  providerEffectBoundary,
  providerAck,
  providerTerminal,
  queueSnapshot,
  sessionStarted,
  sessionTurnCompleted,
  sessionStopped,
  recordingCheckpoint,
  voicePreference,
  voiceQuery,
  voicePreview,
  voiceResolved,
  audioEgressClosed,
  earconRequest,
  memoryReviewVisible,
  memoryCancel,
  memorySave,
  memoryForget,
  memoryEffectBoundary,
  audioRouteChanged,
  systemWake,
  appRestart,
};

template <>
struct RawValues<SignedAppObserverV2EventName> {
  using E = SignedAppObserverV2EventName;
  static constexpr std::string_view typeName = "SignedAppObserverV2EventName";
  static constexpr std::pair<E, std::string_view> entries[] = {
      {E::qaReady, "qa.ready"},
      {E::fnEdge, "fn.edge"},
      {E::gestureAction, "gesture.action"},
      {E::captureRequested, "capture.requested"},
      {E::captureStarted, "capture.started"},
      {E::captureFirstNonzero, "capture.first_nonzero"},
      {E::captureAdmissionClosed, "capture.admission_closed"},
      {E::captureGraphRetired, "capture.graph_retired"},
      {E::captureCallbacksDrained, "capture.callbacks_drained"},
      {E::turnPlan, "turn.plan"},
      {E::replyPolicy, "reply.policy"},
      {E::responseOpen, "response.open"},
      {E::responseFinal, "response.final"},
      {E::resultSlipVisible, "result_slip.visible"},
      {E::textAttempt, "text.attempt"},
      {E::textReceipt, "text.receipt"},
      {E::ttsRequest, "tts.request"},
      {E::renderFirstNonzero, "render.first_nonzero"},
      {E::renderMuted, "render.muted"},
      {E::renderDrained, "render.drained"},
      {E::islandReviewVisible, "island.review_visible"},
      {E::islandSend, "island.send"},
      {E::providerEffectBoundary, "provider.effect_boundary"},
      {E::providerAck, "provider.ack"},
      {E::providerTerminal, "provider.terminal"},
      {E::queueSnapshot, "queue.snapshot"},
      {E::sessionStarted, "session.started"},
      {E::sessionTurnCompleted, "session.turn.completed"},
      {E::sessionStopped, "session.stopped"},
      {E::recordingCheckpoint, "recording.checkpoint"},
      {E::voicePreference, "voice.preference"},
      {E::voiceQuery, "voice.query"},
      {E::voicePreview, "voice.preview"},
      {E::voiceResolved, "voice.resolved"},
      {E::audioEgressClosed, "audio.egress.closed"},
      {E::earconRequest, "earcon.request"},
      {E::memoryReviewVisible, "memory.review_visible"},
      {E::memoryCancel, "memory.cancel"},
      {E::memorySave, "memory.save"},
      {E::memoryForget, "memory.forget"},
      {E::memoryEffectBoundary, "memory.effect_boundary"},
      {E::audioRouteChanged, "audio.route_changed"},
      {E::systemWake, "system.wake"},
      {E::appRestart, "app.restart"},
  };
};
static_assert(std::size(RawValues<SignedAppObserverV2EventName>::entries) == 44);

// The optional content-free attributes of one event; an absent field is left out of the trace, never null.
struct SignedAppObserverV2Attributes {
  std::optional<std::string> action;
  std::optional<std::int64_t> count;
  std::optional<std::string> deviceDigest;
  std::optional<std::string> digest;
  std::optional<std::string> durationNanoseconds;
  std::optional<std::string> edge;
  std::optional<std::string> effectKind;
  std::optional<std::string> generationID;
  std::optional<std::string> gesture;
  std::optional<bool> mutated;
  std::optional<std::string> outcome;
  std::optional<std::int64_t> pid;
  std::optional<std::string> reason;
  std::optional<std::string> responseMode;
  std::optional<std::string> responseSurface;
  std::optional<std::string> routeDigest;
  std::optional<std::int64_t> sampleIndex;
  std::optional<std::string> selectionScope;
  std::optional<std::string> sessionKind;
  std::optional<std::string> statusCode;
  std::optional<bool> success;
  std::optional<std::string> targetDigest;
  std::optional<std::string> valueDigest;
  std::optional<bool> visible;
  std::optional<std::string> voiceProfile;
  std::optional<bool> zeroEgress;

  friend bool operator==(const SignedAppObserverV2Attributes&, const SignedAppObserverV2Attributes&) = default;
};

// Where a product event goes while an observer campaign is loaded: the application's recorder, which finds the
// scenario active now and appends the event to the campaign's trace (or ends the application when it cannot).
// Threading: main executor.
class SignedAppObserverV2ProductEventSink {
 public:
  virtual ~SignedAppObserverV2ProductEventSink() = default;
  virtual void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                                     std::optional<SignedAppObserverV2SourceClass> sourceClass,
                                                     const SignedAppObserverV2Attributes& attributes,
                                                     bool permitProcessScenario) = 0;
};

// What a feature holds to report its product events: the recorder while an observer campaign is loaded, nothing in
// every other process mode, where a report costs the one test below. A copy reaches the same recorder, which must
// outlive every copy. An absent source class is the campaign's own source mode.
// Threading: main executor.
class SignedAppObserverV2ProductEvents {
 public:
  SignedAppObserverV2ProductEvents() = default;
  explicit SignedAppObserverV2ProductEvents(SignedAppObserverV2ProductEventSink* sink) : sink_(sink) {}

  [[nodiscard]] bool loaded() const { return sink_ != nullptr; }

  void record(SignedAppObserverV2EventName name, std::optional<SignedAppObserverV2SourceClass> sourceClass,
              const SignedAppObserverV2Attributes& attributes, bool permitProcessScenario = false) const {
    if (sink_ == nullptr) return;
    sink_->recordSignedAppObserverV2ProductEvent(name, sourceClass, attributes, permitProcessScenario);
  }

 private:
  SignedAppObserverV2ProductEventSink* sink_ = nullptr;
};

}  // namespace roridud

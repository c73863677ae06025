#pragma once

#include <array>
#include <type_traits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"

// The vocabulary of the observer trace, in one place for every producer: the source classes, the 44 event names
// and the 26 content-free attributes with their rules. The campaign writes them; the application's product-event
// hook and the outside runner (tools/qa-runner/observer_trace.py) use the same words.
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

  // Every present field obeys its rule (the empty set is valid).
  [[nodiscard]] bool isValid() const;
  // The present fields under their trace keys; {} when none is present.
  [[nodiscard]] json::Value toJson() const;

  friend bool operator==(const SignedAppObserverV2Attributes&, const SignedAppObserverV2Attributes&) = default;
};

namespace observer {

// What a present attribute must be.
enum class AttributeRule {
  token,           // "^[a-z][a-z0-9_.-]{0,95}$"
  digest,          // "^[0-9a-f]{64}$"
  identifier,      // "^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$"
  nanoseconds,     // "^[1-9][0-9]{0,19}$"
  nonNegative,     // an integer of at least 0
  flag,            // any boolean
};

struct AttributeField {
  std::string_view key;
  AttributeRule rule;
  std::variant<std::optional<std::string> SignedAppObserverV2Attributes::*,
               std::optional<std::int64_t> SignedAppObserverV2Attributes::*,
               std::optional<bool> SignedAppObserverV2Attributes::*>
      member;
};

using A = SignedAppObserverV2Attributes;
// The one table of the attributes: their trace keys, rules and fields, in declaration order.
inline constexpr std::array<AttributeField, 26> kAttributeFields = {{
    {"action", AttributeRule::token, &A::action},
    {"count", AttributeRule::nonNegative, &A::count},
    {"device_digest", AttributeRule::digest, &A::deviceDigest},
    {"digest", AttributeRule::digest, &A::digest},
    {"duration_ns", AttributeRule::nanoseconds, &A::durationNanoseconds},
    {"edge", AttributeRule::token, &A::edge},
    {"effect_kind", AttributeRule::token, &A::effectKind},
    {"generation_id", AttributeRule::identifier, &A::generationID},
    {"gesture", AttributeRule::token, &A::gesture},
    {"mutated", AttributeRule::flag, &A::mutated},
    {"outcome", AttributeRule::token, &A::outcome},
    {"pid", AttributeRule::nonNegative, &A::pid},
    {"reason", AttributeRule::token, &A::reason},
    {"response_mode", AttributeRule::token, &A::responseMode},
    {"response_surface", AttributeRule::token, &A::responseSurface},
    {"route_digest", AttributeRule::digest, &A::routeDigest},
    {"sample_index", AttributeRule::nonNegative, &A::sampleIndex},
    {"selection_scope", AttributeRule::token, &A::selectionScope},
    {"session_kind", AttributeRule::token, &A::sessionKind},
    {"status_code", AttributeRule::token, &A::statusCode},
    {"success", AttributeRule::flag, &A::success},
    {"target_digest", AttributeRule::digest, &A::targetDigest},
    {"value_digest", AttributeRule::digest, &A::valueDigest},
    {"visible", AttributeRule::flag, &A::visible},
    {"voice_profile", AttributeRule::token, &A::voiceProfile},
    {"zero_egress", AttributeRule::flag, &A::zeroEgress},
}};

// The patterns every observer document proves its fields by (whole-value matches).
[[nodiscard]] bool isToken(std::string_view value);
[[nodiscard]] bool isIdentifier(std::string_view value);
[[nodiscard]] bool isDecimalNanoseconds(std::string_view value);

}  // namespace observer

// The outcome class of one text delivery, with the status code the trace writes.
enum class SignedAppObserverV2TextStatus { delivered, unsupportedTarget, secureTarget, focusDrift, clipboardUserRace };

template <>
struct RawValues<SignedAppObserverV2TextStatus> {
  using T = SignedAppObserverV2TextStatus;
  static constexpr std::string_view typeName = "SignedAppObserverV2TextStatus";
  static constexpr std::pair<T, std::string_view> entries[] = {{T::delivered, "delivered"},
                                                               {T::unsupportedTarget, "unsupported_target"},
                                                               {T::secureTarget, "secure_target"},
                                                               {T::focusDrift, "focus_drift"},
                                                               {T::clipboardUserRace, "clipboard_user_race"}};
};

}  // namespace roridud

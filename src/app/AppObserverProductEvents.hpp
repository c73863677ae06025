#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

class SignedAppObserverV2Campaign;

// The observer campaign's product events as the application records them, only while a campaign is loaded (the
// composition makes this object then, and hands every feature `events()`; in every other mode the features hold an
// empty hook). It keeps no state of its own: the campaign finds the one scenario active at this moment, and its
// hash chain, sequence and terminal flag live there. A failed append asks the application to terminate, so the
// trace is never continued after it.
// Threading: main executor only; the campaign takes its own lock, and the response-mode store is read under its
// own, never nested with the campaign's.
class AppObserverProductEvents final : public SignedAppObserverV2ProductEventSink {
 public:
  struct Dependencies {
    SignedAppObserverV2Campaign& campaign;
    // Asks the application to terminate.
    std::function<void()> terminate;
    // The response-mode store's current mode; nothing before the store exists.
    std::function<std::optional<ResponseMode>()> responseMode;
    // The speech coordinator has no active announcement, no queued speech and no scheduled retry, and its actual
    // output is not active; false while it does not exist.
    std::function<bool()> speechOutputIdle;
    // Whether the capture is fed by the driver's fixture now, not by the microphone; unset: never.
    std::function<bool()> captureIsSynthetic = nullptr;
  };

  explicit AppObserverProductEvents(Dependencies dependencies);

  // The hook every feature records through.
  [[nodiscard]] SignedAppObserverV2ProductEvents events() { return SignedAppObserverV2ProductEvents(this); }

  // The source the capture's steps name: the synthetic source while the driver feeds the capture, else none (the
  // campaign's source mode).
  [[nodiscard]] std::optional<SignedAppObserverV2SourceClass> captureSourceClass() const {
    if (d_.captureIsSynthetic && d_.captureIsSynthetic()) return SignedAppObserverV2SourceClass::signedSynthetic;
    return std::nullopt;
  }

  // Into the one scenario active now: none before the schedule starts, none when zero or several rules are active,
  // a process scenario only with `permitProcessScenario`.
  void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                             std::optional<SignedAppObserverV2SourceClass> sourceClass,
                                             const SignedAppObserverV2Attributes& attributes,
                                             bool permitProcessScenario) override;

  // A sealed response's projection: "turn.plan", "reply.policy", "response.final", then "audio.egress.closed"
  // when nothing of it may sound and nothing else is sounding.
  void recordSignedAppObserverV2ResponseProjection(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan);

  // A text delivery's lane outcome as the active text journey's receipt: a sent paste succeeds, a focus drift, a
  // clipboard race or a secure target fails with its status, and anything else (a busy lane, an open circuit, an
  // interruption among them) records nothing.
  void recordSignedAppObserverV2TextOutcome(const TextDeliveryLaneOutcome& outcome);
  // The result slip has become visible: "result_slip.visible" into the scenario active now, process ones included.
  void recordVisibleResultSlip();

 private:
  // The campaign's call, or the application's end when it throws.
  void appending(const std::function<void()>& append);

  Dependencies d_;
};

}  // namespace roridud

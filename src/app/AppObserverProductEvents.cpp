/*
 * Turns response plans and text delivery results into trace events and hands them to the observer
 * campaign. Short code strings are derived from the envelope, the delivery plan and the current
 * response mode, and each campaign call goes through one wrapper that turns a recording failure
 * into a termination request. A response yields three events in a fixed order, then a fourth when
 * its silence can be vouched for. Nothing is kept between calls beyond the injected dependencies.
 */
#include "app/AppObserverProductEvents.hpp"

#include <string>
#include <utility>

#include "qa/SignedAppObserverV2Campaign.hpp"

namespace roridud {

namespace {

// The trace's words differ from the enumerators in two places: `artifact` is written as "write"
// and `toolEvent` as "act". The switch has no default, so the last return only serves a value
// outside the listed ones.
std::string_view observerOutcomeCode(ResponseOutcome outcome) {
  switch (outcome) {
    case ResponseOutcome::answer: return "answer";
    case ResponseOutcome::artifact: return "write";
    case ResponseOutcome::control: return "control";
    case ResponseOutcome::toolEvent: return "act";
    case ResponseOutcome::error: return "error";
  }
  return "error";
}

std::string_view observerSurfaceCode(const ResponseDeliveryPlan& plan) {
  using Text = ResponseTextProjection::Kind;
  // Speech is tested first, so the text kind then only chooses between two codes: an insert that
  // is also spoken gives "both", while the same insert without speech reaches the switch and gives
  // "text".
  if (plan.speech != ResponseSpeechProjection::none) return plan.text.kind() == Text::none ? "voice" : "both";
  switch (plan.text.kind()) {
    case Text::insert: return "text";
    case Text::none: return "none";
    case Text::resultSlip: return "result_slip";
    case Text::explicitClipboard: return "clipboard";
  }
  return "none";
}

// The trace writes the fully silent mode with an underscore, unlike the preference journal's "fullySilent".
std::string_view observerModeCode(ResponseMode mode) {
  switch (mode) {
    case ResponseMode::automatic: return "auto";
    case ResponseMode::silent: return "silent";
    case ResponseMode::fullySilent: return "fully_silent";
  }
  return "auto";
}

}  // namespace

AppObserverProductEvents::AppObserverProductEvents(Dependencies dependencies) : d_(std::move(dependencies)) {}

// Runs the append at once, which is why callers may capture their arguments by reference. Only
// `RecordFailure` is caught here; any other exception passes to the caller.
void AppObserverProductEvents::appending(const std::function<void()>& append) {
  try {
    append();
  } catch (const SignedAppObserverV2Campaign::RecordFailure&) {
    if (d_.terminate) d_.terminate();
  }
}

void AppObserverProductEvents::recordSignedAppObserverV2ProductEvent(
    SignedAppObserverV2EventName name, std::optional<SignedAppObserverV2SourceClass> sourceClass,
    const SignedAppObserverV2Attributes& attributes, bool permitProcessScenario) {
  appending([&] { (void)d_.campaign.recordActive(name, sourceClass, attributes, permitProcessScenario); });
}

void AppObserverProductEvents::recordVisibleResultSlip() {
  appending([&] { (void)d_.campaign.recordVisibleResultSlip(); });
}

void AppObserverProductEvents::recordSignedAppObserverV2ResponseProjection(const ResponseEnvelope& envelope,
                                                                          const ResponseDeliveryPlan& plan) {
  using E = SignedAppObserverV2EventName;
  const std::string surface(observerSurfaceCode(plan));
  // Named as the mode is read: an optional mode carried to the switch below is one GCC's flow analysis takes for
  // uninitialized.
  std::optional<std::string> modeCode;
  // An unknown mode counts as one that may speak, so without the hook or the store the closing
  // event is never recorded.
  bool mayBeSpoken = true;
  if (d_.responseMode) {
    if (const std::optional<ResponseMode> mode = d_.responseMode()) {
      modeCode = std::string(observerModeCode(*mode));
      mayBeSpoken = *mode == ResponseMode::automatic;
    }
  }
  const bool speechless = plan.speech == ResponseSpeechProjection::none;

  SignedAppObserverV2Attributes planned;
  planned.outcome = std::string(observerOutcomeCode(envelope.outcome()));
  planned.responseSurface = surface;
  recordSignedAppObserverV2ProductEvent(E::turnPlan, std::nullopt, planned, true);

  SignedAppObserverV2Attributes policy;
  // Stays unset when no mode could be read, rather than claiming a default.
  policy.responseMode = modeCode;
  policy.responseSurface = surface;
  policy.zeroEgress = speechless;
  recordSignedAppObserverV2ProductEvent(E::replyPolicy, std::nullopt, policy, true);

  SignedAppObserverV2Attributes final;
  final.responseSurface = surface;
  final.success = true;
  recordSignedAppObserverV2ProductEvent(E::responseFinal, std::nullopt, final, true);

  // Closed only when nothing of this response may sound and nothing else is sounding or waiting to.
  if (mayBeSpoken || !speechless || plan.earcon != ResponseEarconProjection::none) return;
  // A missing hook is treated like busy output. The check comes last, so it is asked only for a
  // response that is itself silent.
  if (!d_.speechOutputIdle || !d_.speechOutputIdle()) return;
  SignedAppObserverV2Attributes closed;
  closed.count = 0;
  closed.zeroEgress = true;
  recordSignedAppObserverV2ProductEvent(E::audioEgressClosed, std::nullopt, closed, true);
}

void AppObserverProductEvents::recordSignedAppObserverV2TextOutcome(const TextDeliveryLaneOutcome& outcome) {
  using Status = SignedAppObserverV2TextStatus;
  struct Receipt {
    bool mutated;
    bool success;
    Status status;
  };
  // Stays empty for every result not listed below, and an empty receipt leaves the campaign
  // untouched.
  std::optional<Receipt> receipt;
  // A lane that did not complete stands for a fail-closed injection, which is none of these.
  switch (outcome.authoritativeInjection().pasteResult) {
    case TextInjectorResult::sent: receipt = Receipt{true, true, Status::delivered}; break;
    case TextInjectorResult::targetChanged: receipt = Receipt{false, false, Status::focusDrift}; break;
    case TextInjectorResult::clipboardChanged: receipt = Receipt{false, false, Status::clipboardUserRace}; break;
    case TextInjectorResult::secureInputActive: receipt = Receipt{false, false, Status::secureTarget}; break;
    default: break;
  }
  if (!receipt) return;
  appending([&] { (void)d_.campaign.recordActiveTextReceipt(receipt->mutated, receipt->success, receipt->status); });
}

}  // namespace roridud

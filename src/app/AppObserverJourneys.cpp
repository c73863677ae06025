/*
 * Runs the journeys of the observer driver through the composition's own controllers and delivery
 * lane. run picks a step by journey, and each step checks the mode and its conditions itself,
 * since it can also be called directly. A step that changes a preference has the guard journal the
 * old and new values first. The silent modes end by showing the latest result once silence is
 * reported; the text journeys observe a target, wait, then submit a write whose outcome goes to
 * the product events. Callbacks that come back to this object hold a weak pointer and do nothing
 * once it is gone.
 */
#include "app/AppObserverJourneys.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/AppComposition.hpp"
#include "app/AppHostControls.hpp"
#include "app/AppObserverProductEvents.hpp"
#include "app/AppPorts.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppSignedObserver.hpp"
#include "base/async/Clock.hpp"
#include "platform/SecureInputProbe.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"

namespace roridud {

namespace {

using Journey = SignedAppObserverV2Journey;
using Preference = SignedAppObserverV2DurablePreference;

// The clock's uptime as a plain tick count, without conversion. Preparing a probe and authorizing
// its write both take their time from here, so the two values lie on one scale that wall clock
// changes do not touch.
std::uint64_t monotonicNanoseconds(const Clock& clock) { return static_cast<std::uint64_t>(clock.uptime().count()); }

}  // namespace

AppObserverJourneys::AppObserverJourneys(Dependencies dependencies) : d_(std::move(dependencies)) {}

// Stops the writes still in their delay. A write already handed to the lane is not recalled; its
// outcome callback finds the weak pointer empty.
AppObserverJourneys::~AppObserverJourneys() {
  for (const TimerHandle& write : textWrites_) write.cancel();
}

// The seven text journeys share one step and differ only in the journey passed on, which selects
// the probe and names the write.
void AppObserverJourneys::run(const SignedAppObserverV2DriverScheduleEntry& entry) {
  switch (entry.journey) {
    case Journey::voiceSelectOwner:
      selectOwnerVoice();
      return;
    case Journey::voicePreview:
      previewVoice();
      return;
    case Journey::responseSilent:
      setSilentResponseMode(ResponseMode::silent);
      return;
    case Journey::responseFullySilent:
      setSilentResponseMode(ResponseMode::fullySilent);
      return;
    case Journey::resultSlipVisible:
      showLatestResult();
      return;
    case Journey::textEditWrite:
    case Journey::richTextWrite:
    case Journey::chromiumWrite:
    case Journey::unsupportedTarget:
    case Journey::secureTarget:
    case Journey::focusDrift:
    case Journey::clipboardUserRace:
      writeTextFixtureMarker(entry.journey);
      return;
    default:
      // The anchor runs nothing, and the spoken journeys run through their probes.
      return;
  }
}

void AppObserverJourneys::selectOwnerVoice() {
  SignedAppObserverV2DurablePreferenceGuard* guard = d_.observer.preferenceGuard();
  AppVoiceRuntime* voices = d_.composition.voiceRuntime();
  VoiceSelectionApplication* selection = d_.composition.voiceSelection();
  // Before the composition is ready the launch recovery has not yet read an earlier run's journal, which a new
  // entry would replace.
  if (!isObserverMode(d_.mode) || guard == nullptr || voices == nullptr || selection == nullptr ||
      !d_.composition.isReady()) {
    return;
  }
  // Reduces the selection to two names: whatever is not malePrimary is journaled as
  // femaleOriginal. A later restore can therefore only bring back one of these two.
  const std::string original(rawValue(voices->menuSnapshot().selectedID == VoiceProfileID::malePrimary
                                          ? VoiceProfileID::malePrimary
                                          : VoiceProfileID::femaleOriginal));
  // The journal entry has to exist before the selection changes, or an interrupted run would leave
  // nothing to restore from. When the guard throws, the step ends with the voice untouched.
  try {
    guard->authorizeMutation(Preference::ownerVoiceProfile, original, std::string(rawValue(VoiceProfileID::malePrimary)));
  } catch (const SignedAppObserverV2DurablePreferenceFailure&) {
    return;
  }
  selection->selectVoiceProfile(VoiceProfileID::malePrimary);
}

// Needs neither the guard nor a ready composition, because it journals nothing and selects
// nothing. The preview names malePrimary itself, so it does not depend on selectOwnerVoice having
// run.
void AppObserverJourneys::previewVoice() {
  VoiceSelectionApplication* selection = d_.composition.voiceSelection();
  if (!isObserverMode(d_.mode) || selection == nullptr) return;
  selection->previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), VoiceProfileID::malePrimary);
}

// Automatic is refused, since this step only silences. As in selectOwnerVoice, the mode is
// journaled first and a guard that throws leaves it unchanged.
void AppObserverJourneys::setSilentResponseMode(ResponseMode mode) {
  SignedAppObserverV2DurablePreferenceGuard* guard = d_.observer.preferenceGuard();
  if (!isObserverMode(d_.mode) || mode == ResponseMode::automatic || guard == nullptr || !d_.composition.isReady()) {
    return;
  }
  const std::string original(rawValue(d_.composition.audioPolicy().responseModes().snapshot().mode));
  // With automatic already refused, anything but fullySilent is journaled as silent, so the
  // journal names the mode that is set below.
  const std::string applied(rawValue(mode == ResponseMode::fullySilent ? ResponseMode::fullySilent : ResponseMode::silent));
  try {
    guard->authorizeMutation(Preference::responseMode, original, applied);
  } catch (const SignedAppObserverV2DurablePreferenceFailure&) {
    return;
  }
  // The result is shown from the receipt and not after this call, because the mute may be reported
  // later, when this object could already be gone; hence the weak pointer.
  d_.composition.hostControls().modeApplication().set(
      mode, [weak = weakFactory_.weakPtr()](AudioPolicyTransitionReceipt receipt) {
        // Only a proven silence shows the result; an unproven mute leaves the slip alone.
        if (receipt.kind != AudioPolicyTransitionReceipt::Kind::muted &&
            receipt.kind != AudioPolicyTransitionReceipt::Kind::alreadySilent) {
          return;
        }
        if (AppObserverJourneys* self = weak.get()) self->showLatestResult();
      });
}

// Passes no particular result, which leaves the choice of the recent one to the result surface.
void AppObserverJourneys::showLatestResult() {
  if (!isObserverMode(d_.mode)) return;
  d_.composition.resultSurfaces().recent().showRecentResult(std::nullopt);
}

// Works in two stages: the target is observed and the probe prepared now, and the marker is
// written after kTextWriteDelay. A missing binding, port or observation, or a probe the binding
// refuses, ends the step before anything is scheduled.
void AppObserverJourneys::writeTextFixtureMarker(Journey journey) {
  const auto& binding = d_.observer.textFixtureBinding();
  const AppPorts& ports = d_.ports;
  if (!isObserverMode(d_.mode) || !binding || ports.windowServer == nullptr || ports.accessibility == nullptr ||
      ports.codeIdentity == nullptr || ports.secureInput == nullptr) {
    return;
  }
  const auto observation =
      qa::SignedAppObserverV2TextTargetObservation::capture(*ports.windowServer, *ports.accessibility, *ports.codeIdentity);
  if (!observation) return;
  // The pointer is copied out of the ports so that the lambda captures neither this object nor a
  // reference to its members; it is also called from the lane's queue, where this object may no
  // longer exist.
  SecureInputProbe* secureInput = ports.secureInput;
  const auto secureInputActive = [secureInput] { return secureInput->isSecureEventInputEnabled(); };
  std::optional<qa::SignedAppObserverV2TextProbePreparation> prepared;
  try {
    prepared = binding->prepareProbe(journey, *observation, monotonicNanoseconds(d_.clock), secureInputActive);
  } catch (const qa::SignedAppObserverV2TextFixtureFailure&) {
    return;
  }
  // Serves as the turn identifier and as the fence's label, so writes of different journeys stay
  // apart.
  const std::string label = "observer_v2_text_" + std::string(rawValue(journey));
  // The lane asks on its own queue, right before it changes the target: an immutable copy of the binding
  // answers there.
  auto authorize = [bindingCopy = std::make_shared<const qa::SignedAppObserverV2TextFixtureBinding>(*binding),
                    authority = prepared->authority, secureInputActive, &clock = d_.clock] {
    return bindingCopy->authorizesWrite(authority, monotonicNanoseconds(clock), secureInputActive);
  };
  // Drops the handles of writes that have fired or were cancelled, so the list holds only pending
  // ones and does not grow with each journey.
  std::erase_if(textWrites_, [](const TimerHandle& write) { return !write.isActive(); });
  // The target is the one captured above and is not looked up again when the timer fires. If the
  // focus moves 300 ms into the 600 ms wait, the write still names the old target, and the
  // authorization and the lane decide on it. The 1.5 second deadline is passed on only at
  // submission, after the wait.
  textWrites_.push_back(d_.clock.scheduleAfter(
      kTextWriteDelay, d_.main,
      [weak = weakFactory_.weakPtr(), marker = std::move(prepared->marker), target = prepared->target, label,
       authorize = std::move(authorize)]() mutable {
        AppObserverJourneys* self = weak.get();
        if (self == nullptr) return;
        self->d_.composition.deliveryLane().submit(
            std::move(marker), StableRuntimeID<VoiceTurnIDScope>(label), target, TextDeliveryGenerationFence{label, 1},
            TextDeliveryMutationPolicy::fidelityArtifact, kTextDeliveryDeadlineSeconds, std::move(authorize),
            [weak](TextDeliveryLaneOutcome outcome) {
              // Checked a second time because the lane reports later than the submission, and this
              // object may have gone in between.
              AppObserverJourneys* self = weak.get();
              if (self == nullptr) return;
              // The lane's outcome is the journey's text receipt.
              if (AppObserverProductEvents* events = self->d_.composition.observerProductEvents()) {
                events->recordSignedAppObserverV2TextOutcome(outcome);
              }
            });
      }));
}

}  // namespace roridud

#include <limits>
#include <string>

#include "platform/AccessibilityBackend.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"
#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace roridud::qa {

namespace {

using ProbeError = SignedAppObserverV2TextFixtureError;
using ProbeFailure = SignedAppObserverV2TextFixtureFailure;

[[noreturn]] void refuseProbe(ProbeError error) { throw ProbeFailure(error); }

std::string frontmostDigest(WindowServerSnapshot& windows, const FrontmostApplication& front) {
  return SignedAppObserverV2TextFixtureBinding::bundleDigest(windows.desktopFileID(front).value_or(""));
}

// The marker goes in only as the production write grammar admits a spoken "type" command's literal text.
bool markerAdmitted() {
  namespace policy = VoiceTurnWriteMutationAdmissionPolicy;
  if (policy::classify(kTextFixtureMarkerCommand) != VoiceTurnWriteIntentKind::fidelityArtifact) return false;
  const auto payload = policy::explicitLiteralPayload(kTextFixtureMarkerCommand);
  return payload && *payload == kTextFixtureMarker &&
         policy::isSafeArtifactText(*payload, static_cast<std::size_t>(kTextFixtureDocumentMaximumBytes));
}

bool fixtureOwned(SignedAppObserverV2Journey journey) {
  const SignedAppObserverV2TextJourneyContract* contract = textJourneyContract(journey);
  return contract != nullptr && contract->fixtureOwned;
}

}  // namespace

std::optional<SignedAppObserverV2TextTargetObservation> SignedAppObserverV2TextTargetObservation::capture(
    WindowServerSnapshot& windows, AccessibilityBackend& accessibility, const CodeIdentityInspector& inspector) {
  const auto front = windows.frontmostApplication();
  if (!front) return std::nullopt;
  const std::string digest = frontmostDigest(windows, *front);
  // A fingerprint names its application by the executable the accessibility backend gives the frontmost
  // process, a different form from the desktop-file id; it is compared in that form.
  const auto application = accessibility.frontmostApplication();
  if (!application || application->pid != front->processIdentifier) return std::nullopt;

  std::optional<TargetFingerprint> fingerprint = TargetFingerprint::capture(accessibility, inspector);

  const auto again = windows.frontmostApplication();
  if (!again || again->processIdentifier != front->processIdentifier || frontmostDigest(windows, *again) != digest ||
      again->activeWindow != front->activeWindow) {
    return std::nullopt;
  }
  if (fingerprint && (fingerprint->pid != front->processIdentifier || fingerprint->bundleID != application->bundleID)) {
    return std::nullopt;
  }
  return SignedAppObserverV2TextTargetObservation{front->processIdentifier, digest, std::move(fingerprint)};
}

std::uint64_t SignedAppObserverV2TextFixtureBinding::absoluteBoundary(std::int64_t offsetMilliseconds) const {
  if (offsetMilliseconds < 0) refuseProbe(ProbeError::wrongSchedule);
  const auto offset = static_cast<std::uint64_t>(offsetMilliseconds);
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  if (offset > kMaximum / 1'000'000U) refuseProbe(ProbeError::wrongSchedule);
  const std::uint64_t nanoseconds = offset * 1'000'000U;
  if (nanoseconds > kMaximum - scheduleStartedMonotonicNanoseconds) refuseProbe(ProbeError::wrongSchedule);
  return scheduleStartedMonotonicNanoseconds + nanoseconds;
}

SignedAppObserverV2TextProbePreparation SignedAppObserverV2TextFixtureBinding::prepareProbe(
    SignedAppObserverV2Journey journey, const SignedAppObserverV2TextTargetObservation& observation,
    std::uint64_t nowMonotonicNanoseconds, const std::function<bool()>& secureInputActive,
    const TextFixtureProcessInspector& inspectProcess) const {
  const Scenario* scenario = nullptr;
  for (const Scenario& candidate : scenarios) {
    if (candidate.scenarioID == rawValue(journey)) scenario = &candidate;
  }
  if (scenario == nullptr) refuseProbe(ProbeError::wrongSchedule);

  const ReadyRead read = readReady();
  const Ready& ready = read.ready;

  if (ready.campaignID != campaignID || ready.nonce != nonce || ready.scenarioPlanSHA256 != scenarioPlanSHA256 ||
      ready.bindingSHA256 != bindingSHA256 ||
      ready.scheduleStartMonotonicNanoseconds != std::to_string(scheduleStartedMonotonicNanoseconds)) {
    refuseProbe(ProbeError::wrongFixtureProcess);
  }
  // Held before the inspection and asked after it, so that the facts proven are this process's and no other's.
  std::shared_ptr<const TextFixtureProcessPin> pin = TextFixtureProcessPin::open(ready.fixturePID);
  const auto fixture = pin ? inspectProcess(ready.fixturePID) : std::nullopt;
  if (!fixture || !pin->alive() || fixture->pid != ready.fixturePID || fixture->parentPID != runner.pid ||
      fixture->processGroupID != runner.processGroupID || fixture->uid != runner.uid ||
      std::filesystem::path(fixture->executablePath).lexically_normal() != fixtureExecutableURL.lexically_normal() ||
      fixture->executableSHA256 != fixtureExecutableSHA256) {
    refuseProbe(ProbeError::wrongFixtureProcess);
  }

  const std::uint64_t start = absoluteBoundary(scenario->startOffsetMilliseconds);
  const std::uint64_t end = absoluteBoundary(scenario->endOffsetMilliseconds);
  if (nowMonotonicNanoseconds < start || nowMonotonicNanoseconds >= end) refuseProbe(ProbeError::outsideWindow);

  const ReadyScenario* target = nullptr;
  for (const ReadyScenario& candidate : ready.scenarios) {
    if (candidate.scenarioID == rawValue(journey)) target = &candidate;
  }
  if (target == nullptr || target->expectedBundleIDSHA256 != scenario->expectedBundleIDSHA256 ||
      observation.pid != target->targetPID || observation.bundleIDSHA256 != scenario->expectedBundleIDSHA256 ||
      (fixtureOwned(journey) && target->targetPID != ready.fixturePID)) {
    refuseProbe(ProbeError::wrongTarget);
  }

  SignedAppObserverV2TextProbeAuthority authority{journey, read.digest, *fixture, start, end,
                                                  std::move(pin)};

  if (!markerAdmitted()) refuseProbe(ProbeError::markerRejected);

  if (journey == SignedAppObserverV2Journey::unsupportedTarget) {
    refuseProbe(observation.fingerprint ? ProbeError::wrongTarget : ProbeError::productionBoundaryUnavailable);
  }
  if (journey == SignedAppObserverV2Journey::secureTarget && !secureInputActive()) refuseProbe(ProbeError::wrongTarget);
  if (!observation.fingerprint || observation.fingerprint->pid != target->targetPID) refuseProbe(ProbeError::wrongTarget);

  return SignedAppObserverV2TextProbePreparation{std::string(kTextFixtureMarker), *observation.fingerprint,
                                                 std::move(authority)};
}

bool SignedAppObserverV2TextFixtureBinding::authorizesWrite(const SignedAppObserverV2TextProbeAuthority& authority,
                                                            std::uint64_t nowMonotonicNanoseconds,
                                                            const std::function<bool()>& secureInputActive,
                                                            const TextFixtureProcessInspector& inspectProcess) const {
  if (authority.journey == SignedAppObserverV2Journey::secureTarget && !secureInputActive()) return false;
  if (nowMonotonicNanoseconds < authority.startMonotonicNanoseconds ||
      nowMonotonicNanoseconds >= authority.endMonotonicNanoseconds) {
    return false;
  }
  try {
    if (digest(readReadyBytes()) != authority.readySHA256) return false;
  } catch (const SignedAppObserverV2TextFixtureFailure&) {
    return false;
  }
  if (!authority.fixturePin || !authority.fixturePin->alive()) return false;
  const auto fixture = inspectProcess(authority.fixtureProcess.pid);
  return fixture && *fixture == authority.fixtureProcess && authority.fixturePin->alive();
}

}  // namespace roridud::qa

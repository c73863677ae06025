#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"

namespace roridud {
class AccessibilityBackend;
class CodeIdentityInspector;
class WindowServerSnapshot;
}  // namespace roridud

// The observer campaign's text journeys: the fixture binding the runner hands the program at launch, the ready
// file the runner's fixture application writes, the proof of the live fixture process, and the probe that decides
// before each text journey whether, where and under which authority the marker may be written.
namespace roridud::qa {

inline constexpr std::string_view kTextFixtureBindingVariable = "RORIDUD_SIGNED_APP_OBSERVER_V2_TEXT_FIXTURE_BINDING";
inline constexpr std::string_view kTextFixtureBindingKind = "roridud.observer-v2.text-fixture-binding";
inline constexpr std::string_view kTextFixtureReadyKind = "roridud.observer-v2.text-fixture-ready";
// The text every text journey writes, and the spoken command through whose write grammar it is admitted.
inline constexpr std::string_view kTextFixtureMarker = "Roridud signed observer text fixture.";
inline constexpr std::string_view kTextFixtureMarkerCommand = "Type: Roridud signed observer text fixture.";
inline constexpr std::int64_t kTextFixtureDocumentMaximumBytes = 262'144;
inline constexpr std::int64_t kTextFixtureExecutableMaximumBytes = 67'108'864;

// One text journey's fixed target. The journeys were named after another platform's applications; here each runs
// against Debian's application that stands in for it, named by its desktop-file id (the identifier the window
// server snapshot gives it), and the four fixture-owned journeys against the runner's fixture application, which
// has no desktop file and so an empty identifier.
struct SignedAppObserverV2TextJourneyContract {
  SignedAppObserverV2Journey journey = SignedAppObserverV2Journey::textEditWrite;
  std::string_view scenarioID;
  std::string_view targetKind;
  std::string_view bundleIdentifier;
  bool fixtureOwned = false;
};

// The seven text journeys in their fixed order.
[[nodiscard]] std::span<const SignedAppObserverV2TextJourneyContract> externalJourneyContract();
[[nodiscard]] const SignedAppObserverV2TextJourneyContract* textJourneyContract(std::string_view scenarioID);
[[nodiscard]] const SignedAppObserverV2TextJourneyContract* textJourneyContract(SignedAppObserverV2Journey journey);

enum class SignedAppObserverV2TextFixtureError {
  unexpectedBinding,
  bindingRequired,
  invalidBinding,
  staleBinding,
  wrongRunner,
  wrongCampaign,
  wrongSchedule,
  unsafeExecutable,
  readyUnavailable,
  invalidReady,
  wrongFixtureProcess,
  wrongTarget,
  outsideWindow,
  markerRejected,
  productionBoundaryUnavailable,
};

// The case name: the report carries no other text.
[[nodiscard]] std::string_view describe(SignedAppObserverV2TextFixtureError error);

using SignedAppObserverV2TextFixtureFailure = Error<SignedAppObserverV2TextFixtureError>;

// A live process as proven at one moment. The start time counts clock ticks since boot, in nanoseconds, so two
// snapshots of one process are equal exactly and a process started later under the same id never is.
struct SignedAppObserverV2TextFixtureProcessSnapshot {
  std::int32_t pid = 0;
  std::int32_t parentPID = 0;
  std::int32_t processGroupID = 0;
  std::uint32_t uid = 0;
  std::uint64_t startTimeNanoseconds = 0;
  std::string executablePath;
  std::string executableSHA256;
  friend bool operator==(const SignedAppObserverV2TextFixtureProcessSnapshot&,
                         const SignedAppObserverV2TextFixtureProcessSnapshot&) = default;
};

// A process held by a pidfd, which stays bound to that one process: once it ended, the pin says so even when its
// number was given to a new process since. Start times count clock ticks, so a process started again within one
// tick under the same number, from the same file and parent, would give an equal snapshot; the pin tells them
// apart.
// Threading: immutable; any thread.
class TextFixtureProcessPin {
 public:
  // None when the process does not exist.
  [[nodiscard]] static std::shared_ptr<const TextFixtureProcessPin> open(std::int32_t pid);
  explicit TextFixtureProcessPin(int pidfd) : pidfd_(pidfd) {}
  ~TextFixtureProcessPin();
  TextFixtureProcessPin(const TextFixtureProcessPin&) = delete;
  TextFixtureProcessPin& operator=(const TextFixtureProcessPin&) = delete;
  // False once the process has exited, reaped or not.
  [[nodiscard]] bool alive() const;

 private:
  int pidfd_;
};

using TextFixtureProcessInspector =
    std::function<std::optional<SignedAppObserverV2TextFixtureProcessSnapshot>(std::int32_t)>;

// The frontmost application as a text journey sees it, and its focused text target when it has one.
struct SignedAppObserverV2TextTargetObservation {
  std::int32_t pid = 0;
  std::string bundleIDSHA256;
  std::optional<TargetFingerprint> fingerprint;
  friend bool operator==(const SignedAppObserverV2TextTargetObservation&,
                         const SignedAppObserverV2TextTargetObservation&) = default;

  // Main thread. None when there is no frontmost application, when the focus moved while the target was read,
  // or when the target read belongs to another application than the frontmost one.
  [[nodiscard]] static std::optional<SignedAppObserverV2TextTargetObservation> capture(
      WindowServerSnapshot& windows, AccessibilityBackend& accessibility, const CodeIdentityInspector& inspector);
};

struct SignedAppObserverV2TextProbeAuthority {
  SignedAppObserverV2Journey journey = SignedAppObserverV2Journey::textEditWrite;
  std::string readySHA256;
  SignedAppObserverV2TextFixtureProcessSnapshot fixtureProcess;
  std::uint64_t startMonotonicNanoseconds = 0;
  std::uint64_t endMonotonicNanoseconds = 0;  // exclusive
  // The fixture process itself, held from before its inspection until the write.
  std::shared_ptr<const TextFixtureProcessPin> fixturePin;
};

// The one thing a probe yields: the marker, the target to write it into and the authority the writer re-checks.
struct SignedAppObserverV2TextProbePreparation {
  std::string marker;
  TargetFingerprint target;
  SignedAppObserverV2TextProbeAuthority authority;
};

// The proven text fixture binding, kept from launch until exit.
// Threading: an immutable value; its reads and probes make blocking system calls and run on the main thread.
class SignedAppObserverV2TextFixtureBinding {
 public:
  struct Scenario {
    std::string scenarioID;
    std::string correlationID;
    std::string targetKind;
    std::string expectedBundleIDSHA256;
    std::int64_t startOffsetMilliseconds = 0;
    std::int64_t endOffsetMilliseconds = 0;
  };

  struct ReadyScenario {
    std::string scenarioID;
    std::int32_t targetPID = 0;
    std::string expectedBundleIDSHA256;
  };

  struct Ready {
    std::string campaignID;
    std::string nonce;
    std::string scenarioPlanSHA256;
    std::string bindingSHA256;
    std::int32_t fixturePID = 0;
    std::string scheduleStartMonotonicNanoseconds;
    std::vector<ReadyScenario> scenarios;
  };

  struct ReadyRead {
    Ready ready;
    std::string digest;  // of the exact bytes read
  };

  using ExecutableDigest = std::function<std::optional<std::string>(const std::filesystem::path&)>;

  // Nothing when no text journey is scheduled and no binding is named; throws a failure of the binding's errors.
  [[nodiscard]] static std::optional<SignedAppObserverV2TextFixtureBinding> loadIfRequired(
      const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driverBinding, Date now,
      const ExecutableDigest& executableDigest = secureExecutableDigest);

  // The SHA-256 of a regular file of the effective user with one link, writable by nobody else, of 1 byte to
  // 64 MiB, unchanged while read; nothing otherwise.
  [[nodiscard]] static std::optional<std::string> secureExecutableDigest(const std::filesystem::path& file);
  [[nodiscard]] static std::string digest(ByteView bytes);
  // The digest of the empty text or of an application's identifier, as scenarios and observations carry it.
  [[nodiscard]] static std::string bundleDigest(std::string_view bundleIdentifier);

  // Reads the ready file afresh; throws readyUnavailable or invalidReady.
  [[nodiscard]] ReadyRead readReady() const;

  // The running process, proven through a descriptor of its own so that a number given meanwhile to another
  // process never passes; nothing when anything cannot be proven.
  [[nodiscard]] static std::optional<SignedAppObserverV2TextFixtureProcessSnapshot> inspectLiveProcess(
      std::int32_t pid);
  [[nodiscard]] static std::optional<std::filesystem::path> executableURL(std::int32_t pid);

  // Whether this journey may write, into which target and under which authority; throws the refusal. Changes
  // nothing and records nothing.
  [[nodiscard]] SignedAppObserverV2TextProbePreparation prepareProbe(
      SignedAppObserverV2Journey journey, const SignedAppObserverV2TextTargetObservation& observation,
      std::uint64_t nowMonotonicNanoseconds, const std::function<bool()>& secureInputActive,
      const TextFixtureProcessInspector& inspectProcess = inspectLiveProcess) const;

  // The writer's check right before it writes: secure input still on for the secure-target journey, the time
  // inside the window, the ready file's bytes unchanged and the fixture process the very one proven.
  [[nodiscard]] bool authorizesWrite(const SignedAppObserverV2TextProbeAuthority& authority,
                                     std::uint64_t nowMonotonicNanoseconds,
                                     const std::function<bool()>& secureInputActive,
                                     const TextFixtureProcessInspector& inspectProcess = inspectLiveProcess) const;

  std::string campaignID;
  std::string nonce;
  std::string scenarioPlanSHA256;
  std::string bindingSHA256;
  std::filesystem::path fixtureExecutableURL;
  std::string fixtureExecutableSHA256;
  std::filesystem::path runtimeDirectoryURL;
  std::string readyFileName;
  std::uint64_t scheduleStartedMonotonicNanoseconds = 0;
  SignedAppObserverV2DriverRunnerBinding runner;
  std::vector<Scenario> scenarios;

 private:
  [[nodiscard]] Bytes readReadyBytes() const;
  [[nodiscard]] std::uint64_t absoluteBoundary(std::int64_t offsetMilliseconds) const;
};

}  // namespace roridud::qa

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/Date.hpp"
#include "base/Error.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

class AccessibilityBackend;
class Clock;

// Why an event was not written. Every case but `writeFailed` leaves the campaign as it was.
enum class SignedAppObserverV2RecordError {
  terminal,
  unknownScenario,
  wrongCorrelation,
  sourceNotAllowed,
  invalidAttributes,
  writeFailed,
};
[[nodiscard]] std::string_view describe(SignedAppObserverV2RecordError error);

// The one observer campaign of a process in the two observer modes: an outside runner's launch manifest binds
// this launch to its scenarios (time windows after the schedule start), to the release under test, to the runner
// as this process's parent, and to the runner's evidence directory, where the campaign appends the hash-chained,
// content-free trace "app-events.ndjson". Created only by `load`, once, at launch; a refused manifest ends the
// process and never becomes a normal launch.
// Threading: loaded on the main thread; `record` and its callers may come from any thread: one mutex guards the
// schedule start and the chain, and is held for the whole encoding, hashing and synchronized append of a line.
class SignedAppObserverV2Campaign {
 public:
  // The scenarios the launch itself records into, in the order it does; "campaign-binding" is also the driver
  // schedule's anchor.
  static constexpr std::string_view kLifecycleScenarios[] = {"campaign-binding", "restart-pre", "restart-post"};
  static constexpr std::string_view kModeVariable = "RORIDUD_SIGNED_APP_OBSERVER_V2";
  static constexpr std::string_view kManifestVariable = "RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST";
  static constexpr std::string_view kKind = "roridud.signed-app-observer-launch";
  static constexpr std::string_view kTraceFile = "app-events.ndjson";
  static constexpr std::int64_t kManifestMaximumBytes = 65'536;
  static constexpr std::int64_t kTraceMaximumBytes = 67'108'864;
  static constexpr double kExpiryWindowSeconds = 3600;
  static constexpr std::int64_t kMaximumEndOffsetMilliseconds = 3'600'000;

  enum class LoadError { disabled, invalidManifest, stale, wrongBinary, wrongParent, unsafeOutput };
  // The reason code the launch logs for a refusal: "disabled", "invalid_manifest", "stale", "wrong_binary",
  // "wrong_parent", "unsafe_output".
  [[nodiscard]] static std::string_view reasonCode(LoadError error);
  // The launch's line for a refusal: the fixed words, then the code; never any manifest content.
  [[nodiscard]] static std::string refusalLogLine(LoadError error);

  // The facts about this process the manifest's runner must match.
  struct RuntimeIdentity {
    std::int32_t parentProcessID = 0;
    std::uint32_t effectiveUserID = 0;
    std::int32_t parentProcessGroupID = 0;
  };
  // getppid(), geteuid() and getpgid() of the parent: the process's own facts, read now.
  [[nodiscard]] static RuntimeIdentity currentRuntimeIdentity();

  struct ScenarioRule {
    std::string availability;
    std::string correlationID;
    std::string targetKind;
    std::int64_t startOffsetMilliseconds = 0;
    std::int64_t endOffsetMilliseconds = 0;
    std::set<SignedAppObserverV2SourceClass> allowedSources;

    friend bool operator==(const ScenarioRule&, const ScenarioRule&) = default;
  };

  using LoadResult = std::variant<std::unique_ptr<SignedAppObserverV2Campaign>, LoadError>;

  // Every rule of the environment, the owner-only manifest read, its shape, decoding and fields, its freshness,
  // the runner, the executable binding, the scenarios and their windows, then the exclusive claim of the trace,
  // in that order: the first failing step decides the error, and nothing is created on disk before the claim.
  // `executable` is the file whose digest the manifest must name (the launch passes qa::runningExecutable());
  // `clock` stamps every event and the schedule start with its uptime and must outlive the campaign.
  [[nodiscard]] static LoadResult load(const ProcessEnvironment& environment, const std::filesystem::path& executable,
                                       Date now, RuntimeIdentity runtimeIdentity, const Clock& clock);

  using RecordError = SignedAppObserverV2RecordError;
  using RecordFailure = Error<RecordError>;

  // ---- The trace -------------------------------------------------------------------------------------------
  // Appends one line into the named scenario, or throws RecordFailure; checks no window and no availability.
  // An absent source class is the campaign's source mode.
  void record(std::string_view scenarioID, SignedAppObserverV2EventName event,
              std::optional<SignedAppObserverV2SourceClass> sourceClass, std::string_view correlationID,
              const SignedAppObserverV2Attributes& attributes, std::uint64_t monotonicNanoseconds);
  // Into the one scenario active now (observed or synthetic-independent, holding the elapsed time, and of target
  // kind "process" only when permitted); false, and nothing written, when not exactly one is. Throws what
  // `record` throws.
  bool recordActive(SignedAppObserverV2EventName event, std::optional<SignedAppObserverV2SourceClass> sourceClass,
                    const SignedAppObserverV2Attributes& attributes, bool permitProcessScenario);
  // Fixes the schedule start at now and writes "qa.ready" into each observed lifecycle scenario
  // ("campaign-binding", "restart-pre", "restart-post", then "app.restart" after the last); the first of these
  // lines is stamped with the reading that fixed the start. Once: a second call throws `terminal` (without making
  // the campaign terminal).
  void recordLaunchLifecycle();
  // "result_slip.visible" into the active scenario, process scenarios permitted.
  bool recordVisibleResultSlip();

  // What a text receipt's success is proven by: digests of the focused accessible element and of its text,
  // never the text. The desktop's reader answers nothing when no application is focused or the reads fail.
  struct FocusedTarget {
    std::string targetDigest;
    std::string valueDigest;
  };
  using FocusedTargetReader = std::function<std::optional<FocusedTarget>()>;
  // The digests of a focused element: its process, its application's identifier (empty when it has none), its
  // role and subrole; and of its text. Each is the SHA-256 of its texts joined with U+001F after a fixed label.
  [[nodiscard]] static std::string focusedTargetDigest(std::int64_t processID, std::string_view applicationID,
                                                       std::string_view role, std::string_view subrole);
  [[nodiscard]] static std::string focusedValueDigest(std::string_view text);
  // The desktop's focused element as a text receipt's proof: the frontmost application's process and identifier
  // (the resolved executable on Linux, "" when unknown), the focused element's role, no subrole (the Linux
  // accessibility tree has none), and the element's whole text. Nothing when any of them cannot be read.
  [[nodiscard]] static std::optional<FocusedTarget> focusedTarget(AccessibilityBackend& accessibility);
  // Set once by the launch before any text journey runs; without it a successful receipt records nothing.
  void setFocusedTargetReader(FocusedTargetReader reader);
  // "text.receipt" into the active scenario (no process scenario): a success must report a mutation and no failure
  // status (`invalidAttributes` otherwise) and is proven by the focused element's digests; a failure records its
  // status code; a failure without a failure status records nothing.
  bool recordActiveTextReceipt(bool mutated, bool success, std::optional<SignedAppObserverV2TextStatus> status);

  // ---- The schedule ----------------------------------------------------------------------------------------
  // The manifest holds "campaign-binding" as an observed scenario: the driver journeys are scheduled.
  [[nodiscard]] bool hasG10DriverSchedule() const;
  // The observed scenarios as the driver's schedule, in start order. Throws SignedAppObserverV2DriverFailure:
  // launchBoundaryMissing before the launch lifecycle was recorded, unsupportedObservedScenario for an observed
  // scenario that is no journey.
  [[nodiscard]] SignedAppObserverV2DriverBinding makeDriverBinding() const;
  [[nodiscard]] std::optional<std::uint64_t> scheduleStartedMonotonicNanoseconds() const;

  // The chain's starting digest: the SHA-256 of its label, the campaign identifier, the nonce and "app_events".
  [[nodiscard]] static std::string genesisDigest(std::string_view campaignID, std::string_view nonce);

  const std::string campaignID;
  const std::string nonce;
  const std::string scenarioPlanSHA256;
  const SignedAppObserverV2SourceClass sourceMode;
  const std::filesystem::path traceURL;
  const SignedAppObserverV2DriverRunnerBinding driverRunnerBinding;
  const std::map<std::string, ScenarioRule> rules;

  // The decoded launch manifest, private to the load.
  struct Manifest;

 private:
  SignedAppObserverV2Campaign(const Manifest& manifest, SignedAppObserverV2SourceClass sourceMode,
                              std::filesystem::path traceURL, std::map<std::string, ScenarioRule> rules,
                              const Clock& clock);

  [[nodiscard]] std::uint64_t monotonicNow() const;

  const Clock& clock_;
  mutable std::mutex lock_;
  std::optional<std::uint64_t> scheduleStartedMonotonicNanoseconds_;
  std::int64_t sequence_ = 0;
  std::string previousEventSHA256_;
  bool terminal_ = false;
  FocusedTargetReader focusedTargetReader_;
};

}  // namespace roridud

/*
 * Turns an outside runner's launch manifest into the rules one observer process records under, and
 * answers what the launch and the driver ask about those rules. Field tables drive both the
 * accepted JSON keys and the decoding; load then runs its checks in a fixed order and hands back
 * either a campaign or one error. A campaign's rules and identity are constant once built, so they
 * are read without the mutex; the schedule start is not, and is read under it. The driver's
 * schedule can be made only after the launch lifecycle has fixed that start, because the scenario
 * offsets count from it.
 */
#include "qa/SignedAppObserverV2Campaign.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/async/Clock.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

// Holds the manifest as decoded, not as proven: values stay here even when they break a rule, and
// load must run launchFieldsFit and observerScenarioRules before relying on them. The base part
// carries the document header's fields, which sit in the same JSON root object as the members
// below.
struct SignedAppObserverV2Campaign::Manifest : observer::DocumentHeader {
  Date expiresAt;
  // Of these, load compares appBinarySHA256 with a digest it measures itself; the other four are
  // held to their form.
  struct Release {
    std::string gitCommit;
    std::string appBinarySHA256;
    std::string releaseBindingSHA256;
    std::string bundleIdentitySHA256;
    std::string preparationNonce;
  } release;
  SignedAppObserverV2DriverRunnerBinding runner;
  std::string sourceMode;
  std::string evidenceDirectory;
  std::string traceFile;
  struct Scenario {
    std::string scenarioID;
    std::string availability;
    std::string correlationID;
    std::string targetKind;
    // Milliseconds after the schedule start, not wall-clock times. The window includes its start
    // and excludes its end.
    std::int64_t startOffsetMilliseconds = 0;
    std::int64_t endOffsetMilliseconds = 0;
    // Kept as a list of texts, not a set, so that a repeated or unknown name survives decoding and
    // can be refused by observerScenarioRules.
    std::vector<std::string> allowedSourceClasses;
  };
  std::vector<Scenario> scenarios;
};

namespace {

using ObserverLoadError = SignedAppObserverV2Campaign::LoadError;
using ObserverSource = SignedAppObserverV2SourceClass;

// The value decides where a scenario takes part: "observed" ones enter the driver schedule and the
// launch lifecycle, "observed" and "synthetic_independent" ones can be the active scenario, and
// the other two are skipped in all three places.
bool isObserverAvailability(std::string_view value) {
  return value == "observed" || value == "synthetic_independent" || value == "untested" || value == "unrunnable";
}

bool isLaunchSourceMode(std::string_view value) { return value == "synthetic" || value == "signed_app_live"; }

// The launch manifest, one table per object. The header, release, runner and root rows are the field rules that
// come before freshness; the scenario rows come after the executable binding, with the rules that tie a
// scenario to the others.
using LaunchManifest = SignedAppObserverV2Campaign::Manifest;
using LaunchHeader = observer::DocumentHeader;
const auto kLaunchHeaderFields =
    LaunchHeader::fields(2, SignedAppObserverV2Campaign::kKind, LaunchHeader::CampaignForms::proven);
const auto kLaunchRunnerFields = runnerFields(qa::isCommitHex);
// The evidence directory must be absolute, so the trace's place does not depend on the working
// directory. The trace's file name must equal the constant, so the manifest cannot choose another.
const qa::DocumentField<LaunchManifest> kLaunchFields[] = {
    {.key = "expires_at", .member = &LaunchManifest::expiresAt, .fractions = qa::FractionalSeconds::refused},
    {.key = "source_mode", .member = &LaunchManifest::sourceMode, .form = isLaunchSourceMode},
    {.key = "evidence_directory", .member = &LaunchManifest::evidenceDirectory, .form = qa::isAbsolutePath},
    {.key = "trace_file", .member = &LaunchManifest::traceFile, .equals = SignedAppObserverV2Campaign::kTraceFile},
};
using LaunchRelease = LaunchManifest::Release;
const qa::DocumentField<LaunchRelease> kLaunchReleaseFields[] = {
    {.key = "git_commit", .member = &LaunchRelease::gitCommit, .form = qa::isCommitHex},
    {.key = "app_binary_sha256", .member = &LaunchRelease::appBinarySHA256, .form = qa::isDigestHex},
    {.key = "release_binding_sha256", .member = &LaunchRelease::releaseBindingSHA256, .form = qa::isDigestHex},
    {.key = "bundle_identity_sha256", .member = &LaunchRelease::bundleIdentitySHA256, .form = qa::isDigestHex},
    {.key = "preparation_nonce", .member = &LaunchRelease::preparationNonce, .form = qa::isDigestHex},
};
using LaunchScenario = LaunchManifest::Scenario;
// The end offset has no minimum of its own: observerScenarioRules demands an end after the start,
// and the start is at least 0. These rows are used for decoding first and checked for their forms
// and ranges later, scenario by scenario.
const qa::DocumentField<LaunchScenario> kLaunchScenarioFields[] = {
    {.key = "scenario_id", .member = &LaunchScenario::scenarioID, .form = observer::isIdentifier},
    {.key = "availability", .member = &LaunchScenario::availability, .form = isObserverAvailability},
    {.key = "correlation_id", .member = &LaunchScenario::correlationID, .form = observer::isIdentifier},
    {.key = "target_kind", .member = &LaunchScenario::targetKind, .form = observer::isToken},
    {.key = "start_offset_ms", .member = &LaunchScenario::startOffsetMilliseconds, .minimum = 0},
    {.key = "end_offset_ms",
     .member = &LaunchScenario::endOffsetMilliseconds,
     .maximum = SignedAppObserverV2Campaign::kMaximumEndOffsetMilliseconds},
};

// The keys come from the same tables that decode the values, so a new row in a table is accepted
// here without a further edit. Nested objects and arrays have no row, so their names are added by
// hand, as "release" and "allowed_source_classes" are. The empty path is the root object, and "[]"
// stands for the elements of an array.
const StrictObjectShapeJSON::ObjectKeys& launchManifestShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape = {
      {{},
       qa::keysOf<LaunchHeader, LaunchManifest>(kLaunchHeaderFields, kLaunchFields,
                                                {"release", "runner", "scenarios"})},
      {{"release"}, qa::keysOf<LaunchRelease>(kLaunchReleaseFields)},
      {{"runner"}, qa::keysOf<SignedAppObserverV2DriverRunnerBinding>(kLaunchRunnerFields)},
      {{"scenarios", "[]"}, qa::keysOf<LaunchScenario>(kLaunchScenarioFields, {"allowed_source_classes"})},
  };
  return shape;
}

// Throws json::JsonException for a wrong type, an integer out of its field's range or a malformed date.
LaunchManifest decodeLaunchManifest(const json::Value& document) {
  LaunchManifest manifest;
  // The header rows and the manifest's own rows read the same root object; the header rows fill
  // the base part of the manifest.
  qa::decodeFields<LaunchHeader>(document, kLaunchHeaderFields, manifest);
  qa::decodeFields<LaunchManifest>(document, kLaunchFields, manifest);
  qa::decodeFields<LaunchRelease>(json::getObject(document, "release"), kLaunchReleaseFields, manifest.release);
  qa::decodeFields<SignedAppObserverV2DriverRunnerBinding>(json::getObject(document, "runner"), kLaunchRunnerFields,
                                                           manifest.runner);
  for (const json::Value& element : json::getArray(document, "scenarios")) {
    LaunchScenario scenario;
    qa::decodeFields<LaunchScenario>(element, kLaunchScenarioFields, scenario);
    // The names are taken as plain text here. An unknown one therefore passes decoding and is
    // refused only when the rules are built.
    for (const json::Value& source : json::getArray(element, "allowed_source_classes")) {
      scenario.allowedSourceClasses.push_back(json::as<std::string>(source));
    }
    manifest.scenarios.push_back(std::move(scenario));
  }
  return manifest;
}

// Checks everything but the contents of the scenarios, of which there must be 1 to 128. Because
// those contents wait for observerScenarioRules, a manifest with both a bad scenario and another
// binary's digest is refused as wrongBinary, not as invalidManifest.
bool launchFieldsFit(const LaunchManifest& m) {
  return qa::fieldsHold<LaunchHeader>(m, kLaunchHeaderFields) && qa::fieldsHold<LaunchManifest>(m, kLaunchFields) &&
         qa::fieldsHold<LaunchRelease>(m.release, kLaunchReleaseFields) &&
         qa::fieldsHold<SignedAppObserverV2DriverRunnerBinding>(m.runner, kLaunchRunnerFields) &&
         !m.scenarios.empty() && m.scenarios.size() <= 128;
}

// The most a scenario may allow in each mode: a synthetic campaign can never admit live events,
// while a live one may also admit synthetic ones.
std::set<ObserverSource> permittedObserverSources(ObserverSource mode) {
  if (mode == ObserverSource::signedSynthetic) return {ObserverSource::signedSynthetic, ObserverSource::render};
  return {ObserverSource::signedSynthetic, ObserverSource::signedAppLive, ObserverSource::render};
}

// The scenarios as rules, or nothing when one breaks a rule or two windows overlap.
std::optional<std::map<std::string, SignedAppObserverV2Campaign::ScenarioRule>> observerScenarioRules(
    const std::vector<SignedAppObserverV2Campaign::Manifest::Scenario>& scenarios, ObserverSource mode) {
  std::map<std::string, SignedAppObserverV2Campaign::ScenarioRule> rules;
  // Points into the map's nodes, which stay in place while later scenarios are inserted, so the
  // pointers remain good until the function returns.
  std::vector<const SignedAppObserverV2Campaign::ScenarioRule*> ordered;
  const std::set<ObserverSource> permitted = permittedObserverSources(mode);
  for (const auto& s : scenarios) {
    // An end equal to the start is refused too, so each window holds at least one millisecond. The
    // overlap check below relies on this.
    if (!qa::fieldsHold<LaunchScenario>(s, kLaunchScenarioFields) ||
        s.endOffsetMilliseconds <= s.startOffsetMilliseconds || s.allowedSourceClasses.empty() || s.allowedSourceClasses.size() > 3) {
      return std::nullopt;
    }
    std::set<ObserverSource> allowed;
    for (const std::string& text : s.allowedSourceClasses) {
      const auto source = fromRawValue<ObserverSource>(text);
      // A failed insert means the scenario names the same source twice, which is refused, not
      // merged.
      if (!source || !allowed.insert(*source).second) return std::nullopt;
    }
    // std::includes needs both ranges sorted, which sets give. The campaign's own mode must be
    // among the allowed sources because record falls back to it when the caller names none. A
    // repeated scenario identifier is refused here, before emplace could silently keep the first.
    if (!std::includes(permitted.begin(), permitted.end(), allowed.begin(), allowed.end()) ||
        !allowed.contains(mode) || rules.contains(s.scenarioID)) {
      return std::nullopt;
    }
    const auto placed = rules.emplace(s.scenarioID, SignedAppObserverV2Campaign::ScenarioRule{
                                                        s.availability, s.correlationID, s.targetKind,
                                                        s.startOffsetMilliseconds, s.endOffsetMilliseconds, allowed});
    ordered.push_back(&placed.first->second);
  }
  // The map is ordered by identifier, so the windows must be put in time order before neighbours
  // can be compared.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->startOffsetMilliseconds < b->startOffsetMilliseconds;
  });
  // With the starts sorted and no window empty, comparing neighbours is enough to prove that no
  // two windows overlap. Touching windows pass: after 0 to 1000, a start of 1000 is accepted,
  // while a start of 900 is refused because 900 < 1000.
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i]->startOffsetMilliseconds < ordered[i - 1]->endOffsetMilliseconds) return std::nullopt;
  }
  return rules;
}

}  // namespace

std::string_view SignedAppObserverV2Campaign::reasonCode(LoadError error) {
  switch (error) {
    case ObserverLoadError::disabled: return "disabled";
    case ObserverLoadError::invalidManifest: return "invalid_manifest";
    case ObserverLoadError::stale: return "stale";
    case ObserverLoadError::wrongBinary: return "wrong_binary";
    case ObserverLoadError::wrongParent: return "wrong_parent";
    case ObserverLoadError::unsafeOutput: return "unsafe_output";
  }
  // Reached only for a value outside the enumeration; each named error returns above.
  return "unknown";
}

std::string SignedAppObserverV2Campaign::refusalLogLine(LoadError error) {
  return "observer-v2 启动能力拒绝（content-free）：" + std::string(reasonCode(error));
}

SignedAppObserverV2Campaign::RuntimeIdentity SignedAppObserverV2Campaign::currentRuntimeIdentity() {
  // The parent is read once and used for both the process and its group, so the two describe the
  // same process even if the parent changes between the calls. When getpgid fails, its -1 goes
  // into the comparison as it is.
  const pid_t parent = ::getppid();
  return {static_cast<std::int32_t>(parent), static_cast<std::uint32_t>(::geteuid()),
          static_cast<std::int32_t>(::getpgid(parent))};
}

SignedAppObserverV2Campaign::LoadResult SignedAppObserverV2Campaign::load(const ProcessEnvironment& environment,
                                                                          const std::filesystem::path& executable,
                                                                          Date now, RuntimeIdentity runtimeIdentity,
                                                                          const Clock& clock) {
  // 1-3: the environment and the owner-only manifest read. The launch manifest's name is any leaf, of any length
  // the file system takes: unlike the other modes' manifests, nothing bounds it.
  auto entry = qa::readCampaignManifest(environment, kModeVariable, kManifestVariable, kManifestMaximumBytes,
                                        SecureLocalFile::validLeafName);
  if (const auto* refusal = std::get_if<qa::ManifestEntryRefusal>(&entry)) {
    // Only the disabled case keeps its own code; every other refusal of the read is reported as
    // invalidManifest.
    return *refusal == qa::ManifestEntryRefusal::disabled ? ObserverLoadError::disabled : ObserverLoadError::invalidManifest;
  }
  // Refers into entry, which must therefore live until the bytes have been parsed.
  const qa::CampaignManifest& file = std::get<qa::CampaignManifest>(entry);

  // 4-6: the shape before anything is decoded, the decoding, the field rules.
  if (!StrictObjectShapeJSON::validate(file.bytes, launchManifestShape())) return ObserverLoadError::invalidManifest;
  LaunchManifest manifest;
  try {
    // Parsing and decoding share one handler, so malformed JSON and a value of the wrong type give
    // the same error.
    manifest = decodeLaunchManifest(json::parse(file.bytes));
  } catch (const json::JsonException&) {
    return ObserverLoadError::invalidManifest;
  }
  if (!launchFieldsFit(manifest)) return ObserverLoadError::invalidManifest;

  // 7: freshness.
  if (!qa::freshWithin(manifest.expiresAt, now, kExpiryWindowSeconds)) return ObserverLoadError::stale;

  // 8: this process is the runner's child.
  if (manifest.runner.pid != runtimeIdentity.parentProcessID ||
      manifest.runner.uid != runtimeIdentity.effectiveUserID ||
      manifest.runner.processGroupID != runtimeIdentity.parentProcessGroupID) {
    return ObserverLoadError::wrongParent;
  }

  // 9: the executable that really runs is the release's.
  const auto binary = qa::executableDigest(executable);
  // An executable whose digest cannot be obtained is treated like one that does not match.
  if (!binary || *binary != manifest.release.appBinarySHA256) return ObserverLoadError::wrongBinary;

  // 10-11: the scenarios and their windows.
  const ObserverSource mode = *fromRawValue<ObserverSource>(manifest.sourceMode);
  auto rules = observerScenarioRules(manifest.scenarios, mode);
  if (!rules) return ObserverLoadError::invalidManifest;

  // 12: the trace is claimed exclusively, empty, owner-only; the claim is given up at once and the file stays.
  const std::filesystem::path traceURL = std::filesystem::path(manifest.evidenceDirectory) / kTraceFile;
  try {
    SecureLocalFile::claimExclusiveFile(traceURL)->close();
  } catch (const SecureLocalFileFailure&) {
    return ObserverLoadError::unsafeOutput;
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<SignedAppObserverV2Campaign>(
      new SignedAppObserverV2Campaign(manifest, mode, traceURL, std::move(*rules), clock));
}

// Copies what it needs, so the manifest may go away afterwards, but keeps only a reference to the
// clock. The chain starts at the genesis digest, which ties the first line to this campaign and
// nonce. The schedule start stays unset until recordLaunchLifecycle.
SignedAppObserverV2Campaign::SignedAppObserverV2Campaign(const Manifest& manifest, ObserverSource mode,
                                                         std::filesystem::path trace,
                                                         std::map<std::string, ScenarioRule> scenarioRules,
                                                         const Clock& clock)
    : campaignID(manifest.campaignID),
      nonce(manifest.nonce),
      scenarioPlanSHA256(manifest.scenarioPlanSHA256),
      sourceMode(mode),
      traceURL(std::move(trace)),
      driverRunnerBinding(manifest.runner),
      rules(std::move(scenarioRules)),
      clock_(clock),
      previousEventSHA256_(genesisDigest(manifest.campaignID, manifest.nonce)) {}

// The last part is the same trace name that record writes into each line. Whoever knows the
// campaign identifier and nonce can compute the value the first line must carry as its previous
// digest.
std::string SignedAppObserverV2Campaign::genesisDigest(std::string_view campaignID, std::string_view nonce) {
  return qa::identityDigest(qa::labels::observerEventGenesis, {campaignID, nonce, "app_events"});
}

// The count is used as nanoseconds: recordActive divides differences by 1,000,000 to get
// milliseconds.
std::uint64_t SignedAppObserverV2Campaign::monotonicNow() const {
  return static_cast<std::uint64_t>(clock_.uptime().count());
}

std::optional<std::uint64_t> SignedAppObserverV2Campaign::scheduleStartedMonotonicNanoseconds() const {
  // The mutex is not recursive, so a caller already holding lock_ would deadlock here.
  const std::lock_guard guard(lock_);
  return scheduleStartedMonotonicNanoseconds_;
}

bool SignedAppObserverV2Campaign::hasG10DriverSchedule() const {
  const auto anchor = rules.find(std::string(rawValue(SignedAppObserverV2Journey::campaignBinding)));
  return anchor != rules.end() && anchor->second.availability == "observed";
}

SignedAppObserverV2DriverBinding SignedAppObserverV2Campaign::makeDriverBinding() const {
  // Copied once under the mutex. The start is never changed after it is set, so the rest can run
  // unlocked.
  const auto start = scheduleStartedMonotonicNanoseconds();
  if (!start) throw SignedAppObserverV2DriverFailure(SignedAppObserverV2DriverError::launchBoundaryMissing);
  SignedAppObserverV2DriverBinding binding{campaignID, nonce, scenarioPlanSHA256, driverRunnerBinding, *start, {}};
  for (const auto& [scenarioID, rule] : rules) {
    if (rule.availability != "observed") continue;
    // The journey lookup comes before the lifecycle test, so "campaign-binding", which is both,
    // keeps its place in the schedule.
    const auto journey = fromRawValue<SignedAppObserverV2Journey>(scenarioID);
    // A restart scenario is observed by the launch's own lines, not by a journey: it has no place in the schedule,
    // and refusing it would end every campaign that observes a restart beside its journeys.
    if (!journey && std::ranges::find(kLifecycleScenarios, scenarioID) != std::end(kLifecycleScenarios)) continue;
    if (!journey) throw SignedAppObserverV2DriverFailure(SignedAppObserverV2DriverError::unsupportedObservedScenario);
    binding.schedule.push_back({*journey, rule.correlationID, rule.targetKind, rule.startOffsetMilliseconds,
                                rule.endOffsetMilliseconds});
  }
  // Rules arrive in identifier order, so a scenario "a" starting at 2000 and a "b" starting at 0
  // must change places. Equal starts cannot occur, since load refused overlapping windows.
  std::stable_sort(binding.schedule.begin(), binding.schedule.end(), [](const auto& a, const auto& b) {
    return a.startOffsetMilliseconds < b.startOffsetMilliseconds;
  });
  return binding;
}

// The texts are fixed and carry no scenario, correlation or attribute value, so they can be logged
// without exposing event content.
std::string_view describe(SignedAppObserverV2RecordError error) {
  using E = SignedAppObserverV2RecordError;
  switch (error) {
    case E::terminal: return "observer trace: the campaign is terminal";
    case E::unknownScenario: return "observer trace: unknown scenario";
    case E::wrongCorrelation: return "observer trace: wrong correlation";
    case E::sourceNotAllowed: return "observer trace: source not allowed";
    case E::invalidAttributes: return "observer trace: invalid attributes";
    case E::writeFailed: return "observer trace: write failed";
  }
  return "observer trace: error";
}

}  // namespace roridud

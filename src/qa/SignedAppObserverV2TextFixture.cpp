#include "qa/SignedAppObserverV2TextFixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "base/UniqueDescriptor.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud::qa {

namespace {

namespace fs = std::filesystem;
using BindingError = SignedAppObserverV2TextFixtureError;
using BindingFailure = SignedAppObserverV2TextFixtureFailure;

// Debian's stand-ins: mousepad for both text-editor journeys ("org.xfce.mousepad", the id its windows name in
// _GTK_APPLICATION_ID), chromium for the browser journey ("chromium", its desktop file's id; the runner starts
// it with --force-renderer-accessibility, without which its pages have no accessible text). docs/architecture.md
// holds the same table.
using Journey = SignedAppObserverV2Journey;
constexpr std::array<SignedAppObserverV2TextJourneyContract, 7> kContract{{
    {Journey::textEditWrite, "textedit-write", "textedit", "org.xfce.mousepad", false},
    {Journey::richTextWrite, "rich-text-write", "rich_text", "org.xfce.mousepad", false},
    {Journey::chromiumWrite, "chromium-write", "chromium", "chromium", false},
    {Journey::unsupportedTarget, "unsupported-target", "unsupported", "", true},
    {Journey::secureTarget, "secure-target", "secure", "", true},
    {Journey::focusDrift, "focus-drift", "focus_drift", "", true},
    {Journey::clipboardUserRace, "clipboard-user-race", "clipboard_race", "", true},
}};

const AnchoredPattern& startTimePattern() {
  static const AnchoredPattern pattern("[1-9][0-9]{0,19}");
  return pattern;
}
const AnchoredPattern& cdHashPattern() {
  static const AnchoredPattern pattern("[0-9a-f]{40,64}");
  return pattern;
}
const AnchoredPattern& fixtureLeafPattern() {
  static const AnchoredPattern pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,159}");
  return pattern;
}

bool validLeaf(std::string_view name) {
  return name != "." && name != ".." && fixtureLeafPattern().matches(name);
}

// The entry itself, a final link not followed: a directory of the effective user with permission bits 0700.
bool ownerOnlyDirectory(const fs::path& url) {
  if (!url.string().starts_with('/')) return false;
  struct stat status{};
  if (::lstat(url.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

[[noreturn]] void refuse(BindingError error) { throw BindingFailure(error); }

struct BindingDocument : observer::DocumentHeader {
  std::string expiresAt;
  std::int32_t runnerPID = 0;
  std::int32_t runnerParentPID = 0;
  std::int32_t runnerProcessGroupID = 0;
  std::uint32_t runnerUID = 0;
  std::string runnerStartTime;
  std::string runnerExecutableSHA256;
  std::string runnerCodeIdentitySHA256;
  std::string runnerCDHash;
  std::string fixtureExecutable;
  std::string fixtureBinarySHA256;
  std::string fixtureSourceSHA256;
  std::string runtimeDirectory;
  std::string readyFile;
  std::string markerSHA256;
  std::vector<SignedAppObserverV2TextFixtureBinding::Scenario> scenarios;
};

// Reads `name` from the owner-only directory `directory` through the shared owner-only read; nothing on failure.
std::optional<Bytes> readOwnerOnly(const fs::path& directory, std::string_view name) {
  try {
    const UniqueDescriptor descriptor(
        SecureLocalFile::openDirectory(directory, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    return SecureLocalFile::read(name, descriptor.get(), kTextFixtureDocumentMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    return std::nullopt;
  }
}

BindingDocument decodeBinding(ByteView bytes) {
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{},
       {"schema_version", "kind", "content_free", "campaign_id", "nonce", "scenario_plan_sha256", "expires_at",
        "runner", "fixture_executable", "fixture_binary_sha256", "fixture_source_sha256", "runtime_directory",
        "ready_file", "marker_sha256", "scenarios"}},
      {{"runner"},
       {"pid", "parent_pid", "process_group_id", "uid", "start_time_ns", "executable_sha256", "code_identity_sha256",
        "cdhash"}},
      {{"scenarios", "[]"},
       {"scenario_id", "correlation_id", "target_kind", "expected_bundle_id_sha256", "start_offset_ms",
        "end_offset_ms"}},
  };
  if (!StrictObjectShapeJSON::validate(bytes, shape)) refuse(BindingError::invalidBinding);
  try {
    const json::Value root = json::parse(bytes);
    BindingDocument document;
    static_cast<observer::DocumentHeader&>(document) = observer::DocumentHeader::decode(root);
    document.expiresAt = json::get<std::string>(root, "expires_at");
    const json::Value& runner = json::getObject(root, "runner");
    document.runnerPID = json::get<std::int32_t>(runner, "pid");
    document.runnerParentPID = json::get<std::int32_t>(runner, "parent_pid");
    document.runnerProcessGroupID = json::get<std::int32_t>(runner, "process_group_id");
    document.runnerUID = json::get<std::uint32_t>(runner, "uid");
    document.runnerStartTime = json::get<std::string>(runner, "start_time_ns");
    document.runnerExecutableSHA256 = json::get<std::string>(runner, "executable_sha256");
    document.runnerCodeIdentitySHA256 = json::get<std::string>(runner, "code_identity_sha256");
    document.runnerCDHash = json::get<std::string>(runner, "cdhash");
    document.fixtureExecutable = json::get<std::string>(root, "fixture_executable");
    document.fixtureBinarySHA256 = json::get<std::string>(root, "fixture_binary_sha256");
    document.fixtureSourceSHA256 = json::get<std::string>(root, "fixture_source_sha256");
    document.runtimeDirectory = json::get<std::string>(root, "runtime_directory");
    document.readyFile = json::get<std::string>(root, "ready_file");
    document.markerSHA256 = json::get<std::string>(root, "marker_sha256");
    for (const json::Value& element : json::getArray(root, "scenarios")) {
      SignedAppObserverV2TextFixtureBinding::Scenario scenario;
      scenario.scenarioID = json::get<std::string>(element, "scenario_id");
      scenario.correlationID = json::get<std::string>(element, "correlation_id");
      scenario.targetKind = json::get<std::string>(element, "target_kind");
      scenario.expectedBundleIDSHA256 = json::get<std::string>(element, "expected_bundle_id_sha256");
      scenario.startOffsetMilliseconds = json::get<std::int64_t>(element, "start_offset_ms");
      scenario.endOffsetMilliseconds = json::get<std::int64_t>(element, "end_offset_ms");
      document.scenarios.push_back(std::move(scenario));
    }
    // The expiry is decoded with the rest: a text of neither date form is a decoding error.
    if (!parseInternetDateTime(document.expiresAt, FractionalSeconds::accepted)) refuse(BindingError::invalidBinding);
    return document;
  } catch (const json::JsonException&) {
    refuse(BindingError::invalidBinding);
  }
}

void checkForms(const BindingDocument& d) {
  const bool formed =
      d.fits(1, kTextFixtureBindingKind) && isDigestHex(d.fixtureBinarySHA256) && isDigestHex(d.fixtureSourceSHA256) && isDigestHex(d.markerSHA256) &&
      validLeaf(d.readyFile) && d.runnerPID > 1 && d.runnerParentPID > 0 && d.runnerProcessGroupID > 1 &&
      startTimePattern().matches(d.runnerStartTime) && isDigestHex(d.runnerExecutableSHA256) &&
      isDigestHex(d.runnerCodeIdentitySHA256) && cdHashPattern().matches(d.runnerCDHash) && !d.scenarios.empty() &&
      d.scenarios.size() <= kContract.size();
  if (!formed) refuse(BindingError::invalidBinding);
}

void checkSchedule(const BindingDocument& d, const std::vector<const SignedAppObserverV2DriverScheduleEntry*>& textJourneys) {
  std::map<Journey, const SignedAppObserverV2DriverScheduleEntry*> scheduled;
  for (const SignedAppObserverV2DriverScheduleEntry* entry : textJourneys) scheduled.emplace(entry->journey, entry);
  std::set<Journey> named;
  for (const auto& scenario : d.scenarios) {
    const SignedAppObserverV2TextJourneyContract* contract = textJourneyContract(scenario.scenarioID);
    if (contract == nullptr || !named.insert(contract->journey).second) refuse(BindingError::wrongSchedule);
    const auto found = scheduled.find(contract->journey);
    if (found == scheduled.end()) refuse(BindingError::wrongSchedule);
    const SignedAppObserverV2DriverScheduleEntry& entry = *found->second;
    const bool matches = scenario.correlationID == entry.correlationID && scenario.targetKind == entry.targetKind &&
                         scenario.targetKind == contract->targetKind &&
                         scenario.expectedBundleIDSHA256 ==
                             SignedAppObserverV2TextFixtureBinding::bundleDigest(contract->bundleIdentifier) &&
                         scenario.startOffsetMilliseconds == entry.startOffsetMilliseconds &&
                         scenario.endOffsetMilliseconds == entry.endOffsetMilliseconds;
    if (!matches) refuse(BindingError::wrongSchedule);
  }
  if (named.size() != scheduled.size()) refuse(BindingError::wrongSchedule);
}

struct FileFacts {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileFacts& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The executable safety rule's look at the entry itself (a final link not followed).
std::optional<FileFacts> safeExecutableFacts(const fs::path& file) {
  struct stat status{};
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  const bool safe = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
                    (status.st_mode & 0022) == 0 && status.st_size >= 1 &&
                    status.st_size <= kTextFixtureExecutableMaximumBytes;
  if (!safe) return std::nullopt;
  return FileFacts{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

}  // namespace

std::string_view describe(SignedAppObserverV2TextFixtureError error) {
  switch (error) {
    case BindingError::unexpectedBinding: return "unexpectedBinding";
    case BindingError::bindingRequired: return "bindingRequired";
    case BindingError::invalidBinding: return "invalidBinding";
    case BindingError::staleBinding: return "staleBinding";
    case BindingError::wrongRunner: return "wrongRunner";
    case BindingError::wrongCampaign: return "wrongCampaign";
    case BindingError::wrongSchedule: return "wrongSchedule";
    case BindingError::unsafeExecutable: return "unsafeExecutable";
    case BindingError::readyUnavailable: return "readyUnavailable";
    case BindingError::invalidReady: return "invalidReady";
    case BindingError::wrongFixtureProcess: return "wrongFixtureProcess";
    case BindingError::wrongTarget: return "wrongTarget";
    case BindingError::outsideWindow: return "outsideWindow";
    case BindingError::markerRejected: return "markerRejected";
    case BindingError::productionBoundaryUnavailable: return "productionBoundaryUnavailable";
  }
  return "";
}

std::span<const SignedAppObserverV2TextJourneyContract> externalJourneyContract() { return kContract; }

const SignedAppObserverV2TextJourneyContract* textJourneyContract(SignedAppObserverV2Journey journey) {
  for (const auto& contract : kContract) {
    if (contract.journey == journey) return &contract;
  }
  return nullptr;
}

const SignedAppObserverV2TextJourneyContract* textJourneyContract(std::string_view scenarioID) {
  for (const auto& contract : kContract) {
    if (contract.scenarioID == scenarioID) return &contract;
  }
  return nullptr;
}

std::string SignedAppObserverV2TextFixtureBinding::digest(ByteView bytes) { return crypto::sha256Hex(bytes); }

std::string SignedAppObserverV2TextFixtureBinding::bundleDigest(std::string_view bundleIdentifier) {
  return crypto::sha256Hex(bundleIdentifier);
}

std::optional<std::string> SignedAppObserverV2TextFixtureBinding::secureExecutableDigest(const fs::path& file) {
  if (!file.string().starts_with('/')) return std::nullopt;
  const auto before = safeExecutableFacts(file);
  if (!before) return std::nullopt;
  int opened = -1;
  do {
    opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  const UniqueDescriptor descriptor(opened);
  if (!descriptor.valid()) return std::nullopt;
  struct stat opening{};
  if (::fstat(descriptor.get(), &opening) != 0 || opening.st_dev != before->device || opening.st_ino != before->inode) {
    return std::nullopt;
  }
  Bytes contents(static_cast<std::size_t>(before->size));
  std::size_t filled = 0;
  while (filled < contents.size()) {
    const ssize_t got = ::read(descriptor.get(), contents.data() + filled, contents.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  if (::read(descriptor.get(), &extra, 1) != 0) return std::nullopt;
  const auto after = safeExecutableFacts(file);
  if (!after || !(*after == *before)) return std::nullopt;
  return digest(contents);
}

std::optional<SignedAppObserverV2TextFixtureBinding> SignedAppObserverV2TextFixtureBinding::loadIfRequired(
    const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driverBinding, Date now,
    const ExecutableDigest& executableDigest) {
  std::vector<const SignedAppObserverV2DriverScheduleEntry*> textJourneys;
  for (const SignedAppObserverV2DriverScheduleEntry& entry : driverBinding.schedule) {
    if (observer::isTextJourney(entry.journey)) textJourneys.push_back(&entry);
  }
  const auto variable = environment.find(std::string(kTextFixtureBindingVariable));
  if (textJourneys.empty()) {
    if (variable != environment.end()) refuse(BindingError::unexpectedBinding);
    return std::nullopt;
  }
  if (variable == environment.end() || !variable->second.starts_with('/')) refuse(BindingError::bindingRequired);

  const std::string& path = variable->second;
  const std::size_t slash = path.rfind('/');
  const std::string leaf = path.substr(slash + 1);
  const fs::path directory = slash == 0 ? fs::path("/") : fs::path(path.substr(0, slash));
  if (!validLeaf(leaf) || !SecureLocalFile::validLeafName(leaf)) refuse(BindingError::invalidBinding);
  const std::optional<Bytes> bytes = readOwnerOnly(directory, leaf);
  if (!bytes) refuse(BindingError::invalidBinding);

  const BindingDocument d = decodeBinding(*bytes);
  checkForms(d);
  const auto expiresAt = parseInternetDateTime(d.expiresAt, FractionalSeconds::accepted);
  if (!freshWithin(*expiresAt, now, 3600.0)) refuse(BindingError::staleBinding);
  if (d.campaignID != driverBinding.campaignID || d.nonce != driverBinding.nonce ||
      d.scenarioPlanSHA256 != driverBinding.scenarioPlanSHA256) {
    refuse(BindingError::wrongCampaign);
  }
  const SignedAppObserverV2DriverRunnerBinding& runner = driverBinding.runner;
  if (d.runnerPID != runner.pid || d.runnerUID != runner.uid || d.runnerProcessGroupID != runner.processGroupID ||
      d.runnerStartTime != runner.startTimeNanoseconds || d.runnerExecutableSHA256 != runner.executableSHA256 ||
      d.runnerCodeIdentitySHA256 != runner.codeIdentitySHA256 || d.runnerCDHash != runner.cdHash) {
    refuse(BindingError::wrongRunner);
  }
  if (d.markerSHA256 != crypto::sha256Hex(kTextFixtureMarker)) refuse(BindingError::markerRejected);

  // A relative path is taken from the working directory; one that has none to give leaves nothing to prove.
  std::error_code noWorkingDirectory;
  const fs::path executable = fs::absolute(fs::path(d.fixtureExecutable), noWorkingDirectory);
  const fs::path runtimeDirectory = fs::absolute(fs::path(d.runtimeDirectory), noWorkingDirectory);
  if (noWorkingDirectory || !ownerOnlyDirectory(runtimeDirectory)) refuse(BindingError::unsafeExecutable);
  const std::optional<std::string> executableSHA256 = executableDigest(executable);
  if (!executableSHA256 || *executableSHA256 != d.fixtureBinarySHA256) refuse(BindingError::unsafeExecutable);

  checkSchedule(d, textJourneys);

  SignedAppObserverV2TextFixtureBinding binding;
  binding.campaignID = d.campaignID;
  binding.nonce = d.nonce;
  binding.scenarioPlanSHA256 = d.scenarioPlanSHA256;
  binding.bindingSHA256 = digest(*bytes);
  binding.fixtureExecutableURL = executable;
  binding.fixtureExecutableSHA256 = d.fixtureBinarySHA256;
  binding.runtimeDirectoryURL = runtimeDirectory;
  binding.readyFileName = d.readyFile;
  binding.scheduleStartedMonotonicNanoseconds = driverBinding.scheduleStartedMonotonicNanoseconds;
  binding.runner = driverBinding.runner;
  binding.scenarios = d.scenarios;
  return binding;
}

Bytes SignedAppObserverV2TextFixtureBinding::readReadyBytes() const {
  if (!SecureLocalFile::validLeafName(readyFileName)) refuse(BindingError::readyUnavailable);
  std::optional<Bytes> bytes = readOwnerOnly(runtimeDirectoryURL, readyFileName);
  if (!bytes) refuse(BindingError::readyUnavailable);
  return std::move(*bytes);
}

SignedAppObserverV2TextFixtureBinding::ReadyRead SignedAppObserverV2TextFixtureBinding::readReady() const {
  const Bytes bytes = readReadyBytes();
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{},
       {"schema_version", "kind", "content_free", "campaign_id", "nonce", "scenario_plan_sha256", "binding_sha256",
        "fixture_pid", "schedule_start_monotonic_ns", "scenarios"}},
      {{"scenarios", "[]"}, {"scenario_id", "target_pid", "expected_bundle_id_sha256"}},
  };
  if (!StrictObjectShapeJSON::validate(bytes, shape)) refuse(BindingError::invalidReady);
  Ready ready;
  observer::DocumentHeader header;
  try {
    const json::Value root = json::parse(bytes);
    header = observer::DocumentHeader::decode(root);
    ready.campaignID = header.campaignID;
    ready.nonce = header.nonce;
    ready.scenarioPlanSHA256 = header.scenarioPlanSHA256;
    ready.bindingSHA256 = json::get<std::string>(root, "binding_sha256");
    ready.fixturePID = json::get<std::int32_t>(root, "fixture_pid");
    ready.scheduleStartMonotonicNanoseconds = json::get<std::string>(root, "schedule_start_monotonic_ns");
    for (const json::Value& element : json::getArray(root, "scenarios")) {
      ReadyScenario scenario;
      scenario.scenarioID = json::get<std::string>(element, "scenario_id");
      scenario.targetPID = json::get<std::int32_t>(element, "target_pid");
      scenario.expectedBundleIDSHA256 = json::get<std::string>(element, "expected_bundle_id_sha256");
      ready.scenarios.push_back(std::move(scenario));
    }
  } catch (const json::JsonException&) {
    refuse(BindingError::invalidReady);
  }
  if (!header.fits(1, kTextFixtureReadyKind) || ready.fixturePID < 2 ||
      ready.scenarios.size() != scenarios.size()) {
    refuse(BindingError::invalidReady);
  }
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (ready.scenarios[i].scenarioID != scenarios[i].scenarioID ||
        ready.scenarios[i].expectedBundleIDSHA256 != scenarios[i].expectedBundleIDSHA256) {
      refuse(BindingError::invalidReady);
    }
  }
  for (const ReadyScenario& scenario : ready.scenarios) {
    if (scenario.targetPID < 2) refuse(BindingError::invalidReady);
  }
  return ReadyRead{std::move(ready), digest(bytes)};
}

}  // namespace roridud::qa

/*
 * Loads the text fixture binding at launch and later reads the ready file that answers it.
 * loadIfRequired takes the document through shape, decoding, forms, expiry, campaign, runner,
 * marker, executable and schedule in that order, and the first failure throws. The field tables
 * supply both the expected keys and the decoding, so the two stay in step. readReady depends on a
 * loaded binding: it uses its directory and file name, and matches the scenarios by position.
 * Digests are taken over the bytes as read, so a reformatted document counts as another one.
 */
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
#include "qa/QACampaignFiles.hpp"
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
// textJourneyContract returns pointers into this table, which stay valid because it has static
// storage. Its size is also the upper bound on a binding's scenarios in checkForms.
constexpr std::array<SignedAppObserverV2TextJourneyContract, 7> kContract{{
    {Journey::textEditWrite, "textedit-write", "textedit", "org.xfce.mousepad", false},
    {Journey::richTextWrite, "rich-text-write", "rich_text", "org.xfce.mousepad", false},
    {Journey::chromiumWrite, "chromium-write", "chromium", "chromium", false},
    {Journey::unsupportedTarget, "unsupported-target", "unsupported", "", true},
    {Journey::secureTarget, "secure-target", "secure", "", true},
    {Journey::focusDrift, "focus-drift", "focus_drift", "", true},
    {Journey::clipboardUserRace, "clipboard-user-race", "clipboard_race", "", true},
}};

[[noreturn]] void refuse(BindingError error) { throw BindingFailure(error); }

// The parent's number sits outside the base so that the base part can be compared whole with the
// driver's runner, which leaves the parent out.
struct BindingRunner : SignedAppObserverV2DriverRunnerBinding {
  std::int32_t parentPID = 0;
};

struct BindingDocument : observer::DocumentHeader {
  Date expiresAt;
  BindingRunner runner;
  std::string fixtureExecutable;
  std::string fixtureBinarySHA256;
  std::string fixtureSourceSHA256;
  std::string runtimeDirectory;
  std::string readyFile;
  std::string markerSHA256;
  std::vector<SignedAppObserverV2TextFixtureBinding::Scenario> scenarios;
};

// The binding, one table per object: the header, root and runner rows are the form rules before the expiry; the
// scenarios' members are compared with the schedule.
using BindingHeader = observer::DocumentHeader;
using DriverRunner = SignedAppObserverV2DriverRunnerBinding;
using BindingScenario = SignedAppObserverV2TextFixtureBinding::Scenario;
const auto kBindingHeaderFields =
    BindingHeader::fields(1, kTextFixtureBindingKind, BindingHeader::CampaignForms::proven);
const auto kRunnerFields = runnerFields(isCodeHash);
const DocumentField<BindingRunner> kRunnerParentFields[] = {
    {.key = "parent_pid", .member = &BindingRunner::parentPID, .minimum = 1},
};
// The two path rows carry no form; loadIfRequired makes them absolute and proves them against the
// file system.
const DocumentField<BindingDocument> kBindingFields[] = {
    {.key = "expires_at", .member = &BindingDocument::expiresAt, .fractions = FractionalSeconds::accepted},
    {.key = "fixture_executable", .member = &BindingDocument::fixtureExecutable},
    {.key = "fixture_binary_sha256", .member = &BindingDocument::fixtureBinarySHA256, .form = isDigestHex},
    {.key = "fixture_source_sha256", .member = &BindingDocument::fixtureSourceSHA256, .form = isDigestHex},
    {.key = "runtime_directory", .member = &BindingDocument::runtimeDirectory},
    {.key = "ready_file", .member = &BindingDocument::readyFile, .form = observer::isFixtureLeaf},
    {.key = "marker_sha256", .member = &BindingDocument::markerSHA256, .form = isDigestHex},
};
const DocumentField<BindingScenario> kBindingScenarioFields[] = {
    {.key = "scenario_id", .member = &BindingScenario::scenarioID},
    {.key = "correlation_id", .member = &BindingScenario::correlationID},
    {.key = "target_kind", .member = &BindingScenario::targetKind},
    {.key = "expected_bundle_id_sha256", .member = &BindingScenario::expectedBundleIDSHA256},
    {.key = "start_offset_ms", .member = &BindingScenario::startOffsetMilliseconds},
    {.key = "end_offset_ms", .member = &BindingScenario::endOffsetMilliseconds},
};

// The ready file's tables: the campaign's three values and the binding digest are left to the probe's
// comparison, so the reader proves no form of them.
using Ready = SignedAppObserverV2TextFixtureBinding::Ready;
using ReadyScenario = SignedAppObserverV2TextFixtureBinding::ReadyScenario;
const auto kReadyHeaderFields =
    BindingHeader::fields(1, kTextFixtureReadyKind, BindingHeader::CampaignForms::comparedLater);
const DocumentField<Ready> kReadyFields[] = {
    {.key = "binding_sha256", .member = &Ready::bindingSHA256},
    {.key = "fixture_pid", .member = &Ready::fixturePID, .minimum = 2},
    {.key = "schedule_start_monotonic_ns", .member = &Ready::scheduleStartMonotonicNanoseconds},
};
const DocumentField<ReadyScenario> kReadyScenarioFields[] = {
    {.key = "scenario_id", .member = &ReadyScenario::scenarioID},
    {.key = "target_pid", .member = &ReadyScenario::targetPID, .minimum = 2},
    {.key = "expected_bundle_id_sha256", .member = &ReadyScenario::expectedBundleIDSHA256},
};

// Shape comes before values: the raw bytes are held to the key lists, then parsed and decoded into
// one document through its base's table and its own. checkForms must follow before the values are
// relied on.
BindingDocument decodeBinding(ByteView bytes) {
  // Built once, on the first call, from the same tables that decode, so a new row reaches both.
  // The path {"scenarios", "[]"} covers the elements of the array.
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{}, keysOf<BindingHeader, BindingDocument>(kBindingHeaderFields, kBindingFields, {"runner", "scenarios"})},
      {{"runner"}, keysOf<DriverRunner, BindingRunner>(kRunnerFields, kRunnerParentFields)},
      {{"scenarios", "[]"}, keysOf<BindingScenario>(kBindingScenarioFields)},
  };
  if (!StrictObjectShapeJSON::validate(bytes, shape)) refuse(BindingError::invalidBinding);
  try {
    const json::Value root = json::parse(bytes);
    BindingDocument document;
    decodeFields<BindingHeader>(root, kBindingHeaderFields, document);
    decodeFields<BindingDocument>(root, kBindingFields, document);
    const json::Value& runner = json::getObject(root, "runner");
    decodeFields<DriverRunner>(runner, kRunnerFields, document.runner);
    decodeFields<BindingRunner>(runner, kRunnerParentFields, document.runner);
    for (const json::Value& element : json::getArray(root, "scenarios")) {
      decodeFields<BindingScenario>(element, kBindingScenarioFields, document.scenarios.emplace_back());
    }
    return document;
  } catch (const json::JsonException&) {
    // A JSON failure while decoding becomes the same refusal as a wrong shape; exceptions of other
    // types pass through.
    refuse(BindingError::invalidBinding);
  }
}

// Needs a decoded document. One to seven scenarios pass this stage; whether they are the right
// ones is left to checkSchedule.
void checkForms(const BindingDocument& d) {
  const bool formed = fieldsHold<BindingHeader>(d, kBindingHeaderFields) &&
                      fieldsHold<BindingDocument>(d, kBindingFields) &&
                      fieldsHold<DriverRunner>(d.runner, kRunnerFields) &&
                      fieldsHold<BindingRunner>(d.runner, kRunnerParentFields) && !d.scenarios.empty() &&
                      d.scenarios.size() <= kContract.size();
  if (!formed) refuse(BindingError::invalidBinding);
}

// Proves that the document's scenarios and the scheduled text journeys are the same set, with
// equal details. The order is free here, though the binding keeps it for readReady.
void checkSchedule(const BindingDocument& d, const std::vector<const SignedAppObserverV2DriverScheduleEntry*>& textJourneys) {
  std::map<Journey, const SignedAppObserverV2DriverScheduleEntry*> scheduled;
  for (const SignedAppObserverV2DriverScheduleEntry* entry : textJourneys) scheduled.emplace(entry->journey, entry);
  std::set<Journey> named;
  for (const auto& scenario : d.scenarios) {
    const SignedAppObserverV2TextJourneyContract* contract = textJourneyContract(scenario.scenarioID);
    // insert reports false for a journey already named, so a repeated scenario is refused along
    // with an unknown identifier. The null test must come first, as the insertion reads the
    // contract.
    if (contract == nullptr || !named.insert(contract->journey).second) refuse(BindingError::wrongSchedule);
    const auto found = scheduled.find(contract->journey);
    if (found == scheduled.end()) refuse(BindingError::wrongSchedule);
    const SignedAppObserverV2DriverScheduleEntry& entry = *found->second;
    // The target kind must agree with both the schedule and the fixed contract, and the expected
    // digest is worked out from the contract's identifier, so a document cannot redirect a journey
    // to another application.
    const bool matches = scenario.correlationID == entry.correlationID && scenario.targetKind == entry.targetKind &&
                         scenario.targetKind == contract->targetKind &&
                         scenario.expectedBundleIDSHA256 ==
                             SignedAppObserverV2TextFixtureBinding::bundleDigest(contract->bundleIdentifier) &&
                         scenario.startOffsetMilliseconds == entry.startOffsetMilliseconds &&
                         scenario.endOffsetMilliseconds == entry.endOffsetMilliseconds;
    if (!matches) refuse(BindingError::wrongSchedule);
  }
  // The named journeys are distinct and were found in the schedule, so equal counts mean equal
  // sets: two scenarios against three scheduled journeys stop here, one journey being left out.
  if (named.size() != scheduled.size()) refuse(BindingError::wrongSchedule);
}

// Identity, size and times of a file, compared before and after a read to notice a change in
// between. The access time is left out because reading can itself move it.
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
  // The mode test refuses write permission for group and others: 0755 passes, while 0775 leaves
  // 0020 and fails. The size limits also bound the buffer that secureExecutableDigest allocates.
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

// The match is exact: "focus-drift" finds its row, while "focus_drift", which is that row's target
// kind, gives null.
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

// The path is inspected, opened, read to its end and inspected again; a digest comes back only if
// the opened file was the inspected one and its facts stayed the same. The failures are not told
// apart.
std::optional<std::string> SignedAppObserverV2TextFixtureBinding::secureExecutableDigest(const fs::path& file) {
  if (!file.string().starts_with('/')) return std::nullopt;
  const auto before = safeExecutableFacts(file);
  if (!before) return std::nullopt;
  int opened = -1;
  do {
    // O_NOFOLLOW refuses a symbolic link put at the path since the inspection, and O_NONBLOCK
    // keeps the open from waiting on a FIFO put there. The loop repeats an open that a signal
    // interrupted.
    opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  const UniqueDescriptor descriptor(opened);
  if (!descriptor.valid()) return std::nullopt;
  struct stat opening{};
  // Device and inode together name a file, so this ties the descriptor to the entry inspected
  // above, not to one that took its path in between.
  if (::fstat(descriptor.get(), &opening) != 0 || opening.st_dev != before->device || opening.st_ino != before->inode) {
    return std::nullopt;
  }
  Bytes contents(static_cast<std::size_t>(before->size));
  std::size_t filled = 0;
  // read may return fewer bytes than asked, so the loop goes on from filled. A 0 before the buffer
  // is full means that the file shrank, and is refused like an error.
  while (filled < contents.size()) {
    const ssize_t got = ::read(descriptor.get(), contents.data() + filled, contents.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  // One more read must find the end: a byte here means that the file grew past the size first
  // seen. A failed read gives -1 and is refused as well.
  if (::read(descriptor.get(), &extra, 1) != 0) return std::nullopt;
  const auto after = safeExecutableFacts(file);
  // Equal sizes do not show a rewrite in place, but the modification and change times can.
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
  // The variable and the schedule must agree: a binding named without a text journey is refused,
  // not ignored, and with neither there is nothing to load.
  if (textJourneys.empty()) {
    if (variable != environment.end()) refuse(BindingError::unexpectedBinding);
    return std::nullopt;
  }
  if (variable == environment.end() || !variable->second.starts_with('/')) refuse(BindingError::bindingRequired);

  const auto file = readOwnerOnlyDocument(variable->second, kTextFixtureDocumentMaximumBytes, observer::isFixtureLeaf);
  if (!file) refuse(BindingError::invalidBinding);
  const Bytes* bytes = &file->bytes;

  const BindingDocument d = decodeBinding(*bytes);
  checkForms(d);
  if (!freshWithin(d.expiresAt, now, 3600.0)) refuse(BindingError::staleBinding);
  if (d.campaignID != driverBinding.campaignID || d.nonce != driverBinding.nonce ||
      d.scenarioPlanSHA256 != driverBinding.scenarioPlanSHA256) {
    refuse(BindingError::wrongCampaign);
  }
  const SignedAppObserverV2DriverRunnerBinding& runner = driverBinding.runner;
  // Every member but the parent, which is not compared.
  if (!(static_cast<const DriverRunner&>(d.runner) == runner)) refuse(BindingError::wrongRunner);
  if (d.markerSHA256 != crypto::sha256Hex(kTextFixtureMarker)) refuse(BindingError::markerRejected);

  // A relative path is taken from the working directory; one that has none to give leaves nothing to prove.
  std::error_code noWorkingDirectory;
  const fs::path executable = fs::absolute(fs::path(d.fixtureExecutable), noWorkingDirectory);
  const fs::path runtimeDirectory = fs::absolute(fs::path(d.runtimeDirectory), noWorkingDirectory);
  if (noWorkingDirectory || !isOwnerOnlyDirectoryEntry(runtimeDirectory)) refuse(BindingError::unsafeExecutable);
  const std::optional<std::string> executableSHA256 = executableDigest(executable);
  if (!executableSHA256 || *executableSHA256 != d.fixtureBinarySHA256) refuse(BindingError::unsafeExecutable);

  checkSchedule(d, textJourneys);

  // Filled after the last check, so a caller gets a binding that passed them, nothing, or a
  // failure.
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
  // Taken from the driver's binding, which the document's runner was found equal to; the
  // document's parent number is not kept.
  binding.runner = driverBinding.runner;
  binding.scenarios = d.scenarios;
  return binding;
}

Bytes SignedAppObserverV2TextFixtureBinding::readReadyBytes() const {
  // readyFileName is a public member, so a binding need not have come through loadIfRequired; the
  // name is checked again before it is looked up in the runtime directory.
  if (!SecureLocalFile::validLeafName(readyFileName)) refuse(BindingError::readyUnavailable);
  std::optional<Bytes> bytes =
      readOwnerOnlyDocument(runtimeDirectoryURL, readyFileName, kTextFixtureDocumentMaximumBytes);
  if (!bytes) refuse(BindingError::readyUnavailable);
  return std::move(*bytes);
}

SignedAppObserverV2TextFixtureBinding::ReadyRead SignedAppObserverV2TextFixtureBinding::readReady() const {
  // One read serves both decoding and digest, so the digest returned belongs to the content that
  // was checked.
  const Bytes bytes = readReadyBytes();
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{}, keysOf<BindingHeader, Ready>(kReadyHeaderFields, kReadyFields, {"scenarios"})},
      {{"scenarios", "[]"}, keysOf<ReadyScenario>(kReadyScenarioFields)},
  };
  if (!StrictObjectShapeJSON::validate(bytes, shape)) refuse(BindingError::invalidReady);
  Ready ready;
  // Ready does not derive from the header, so the header is decoded apart and its campaign values
  // are copied over below.
  BindingHeader header;
  try {
    const json::Value root = json::parse(bytes);
    decodeFields<BindingHeader>(root, kReadyHeaderFields, header);
    decodeFields<Ready>(root, kReadyFields, ready);
    for (const json::Value& element : json::getArray(root, "scenarios")) {
      decodeFields<ReadyScenario>(element, kReadyScenarioFields, ready.scenarios.emplace_back());
    }
  } catch (const json::JsonException&) {
    refuse(BindingError::invalidReady);
  }
  // The campaign values and binding_sha256 leave here without comparison, so a caller must compare
  // them before relying on the result.
  ready.campaignID = header.campaignID;
  ready.nonce = header.nonce;
  ready.scenarioPlanSHA256 = header.scenarioPlanSHA256;
  // The equal count must be proven before the loop below, which indexes ready.scenarios by the
  // binding's positions and would otherwise run past a shorter list.
  if (!fieldsHold<BindingHeader>(header, kReadyHeaderFields) || !fieldsHold<Ready>(ready, kReadyFields) ||
      ready.scenarios.size() != scenarios.size()) {
    refuse(BindingError::invalidReady);
  }
  // Position matters: a binding of focus-drift then secure-target refuses a ready file that lists
  // secure-target first, at i = 0.
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (ready.scenarios[i].scenarioID != scenarios[i].scenarioID ||
        ready.scenarios[i].expectedBundleIDSHA256 != scenarios[i].expectedBundleIDSHA256) {
      refuse(BindingError::invalidReady);
    }
  }
  // The target numbers are still unproven after the comparison; a target_pid of 1 fails the row's
  // minimum of 2.
  for (const ReadyScenario& scenario : ready.scenarios) {
    if (!fieldsHold<ReadyScenario>(scenario, kReadyScenarioFields)) refuse(BindingError::invalidReady);
  }
  return ReadyRead{std::move(ready), digest(bytes)};
}

}  // namespace roridud::qa

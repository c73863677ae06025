#include "qa/SignedAppObserverV2DriverFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/UniqueDescriptor.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

namespace observer {

std::optional<SignedAppObserverV2DriverTerminalContract> contractFor(SignedAppObserverV2Journey journey) {
  using J = SignedAppObserverV2Journey;
  using C = SignedAppObserverV2DriverTerminalContract;
  switch (journey) {
    case J::writeTypedText: return C::writeProjection;
    case J::writeResultSlip: return C::resultSlipProjection;
    case J::answerRender: return C::answerRender;
    case J::actReviewNoSend: return C::agentIslandReviewCancelled;
    case J::boundedConversation: return C::boundedConversationTurns;
    case J::boundedRecording: return C::boundedRecordingDurable;
    case J::voiceQueryEffective: return C::hostControlVoiceQuery;
    case J::voiceSessionOverride: return C::hostControlSessionOverride;
    default: return std::nullopt;
  }
}

int turnsOf(SignedAppObserverV2DriverTerminalContract contract) {
  switch (contract) {
    case SignedAppObserverV2DriverTerminalContract::boundedConversationTurns: return 4;
    case SignedAppObserverV2DriverTerminalContract::hostControlSessionOverride: return 2;
    default: return 1;
  }
}

}  // namespace observer

std::string_view describe(SignedAppObserverV2DriverFixtureError error) {
  switch (error) {
    case SignedAppObserverV2DriverFixtureError::unexpectedFixture: return "driver fixture: unexpected";
    case SignedAppObserverV2DriverFixtureError::fixtureRequired: return "driver fixture: required";
    case SignedAppObserverV2DriverFixtureError::invalidFixture: return "driver fixture: invalid";
    case SignedAppObserverV2DriverFixtureError::staleFixture: return "driver fixture: stale";
    case SignedAppObserverV2DriverFixtureError::wrongCampaign: return "driver fixture: wrong campaign";
    case SignedAppObserverV2DriverFixtureError::wrongRunner: return "driver fixture: wrong runner";
    case SignedAppObserverV2DriverFixtureError::wrongSchedule: return "driver fixture: wrong schedule";
    case SignedAppObserverV2DriverFixtureError::wrongContract: return "driver fixture: wrong contract";
    case SignedAppObserverV2DriverFixtureError::wrongBudget: return "driver fixture: wrong budget";
    case SignedAppObserverV2DriverFixtureError::wrongSourceMode: return "driver fixture: wrong source mode";
    case SignedAppObserverV2DriverFixtureError::unsafeAudioRoot: return "driver fixture: unsafe audio root";
    case SignedAppObserverV2DriverFixtureError::audioRejected: return "driver fixture: audio rejected";
  }
  return "driver fixture: error";
}

std::int64_t SignedAppObserverV2DriverJourneyPlan::captureMilliseconds() const {
  std::int64_t total = 0;
  for (const auto& capture : captures) total += capture.byteCount * 1000 / 48'000;
  return total;
}

namespace {

using FixtureError = SignedAppObserverV2DriverFixtureError;

[[noreturn]] void refuseFixture(FixtureError error) { throw SignedAppObserverV2DriverFixtureFailure(error); }

bool isFixtureFileName(std::string_view name) {
  if (name.empty() || name.size() > 160 || name == "." || name == "..") return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool isFixtureHex(std::string_view value, std::size_t minimum, std::size_t maximum) {
  return value.size() >= minimum && value.size() <= maximum &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const StrictObjectShapeJSON::ObjectKeys& driverFixtureShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape = {
      {{},
       {"schema_version", "kind", "content_free", "campaign_id", "nonce", "scenario_plan_sha256", "expires_at",
        "runner", "audio_directory", "max_turns", "hard_deadline_ms", "journeys"}},
      {{"runner"},
       {"pid", "uid", "process_group_id", "start_time_ns", "executable_sha256", "code_identity_sha256", "cdhash"}},
      {{"journeys", "[]"},
       {"scenario_id", "correlation_id", "terminal_contract", "start_offset_ms", "end_offset_ms", "captures"}},
      {{"journeys", "[]", "captures", "[]"}, {"file", "sha256", "bytes", "chunk_ms"}},
  };
  return shape;
}

struct FixtureJourney {
  std::string scenarioID;
  std::string correlationID;
  std::string terminalContract;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t endOffsetMilliseconds = 0;
  std::vector<SignedAppObserverV2DriverCaptureFixture> captures;
};

struct FixtureManifest : observer::DocumentHeader {
  Date expiresAt;
  SignedAppObserverV2DriverRunnerBinding runner;
  std::string audioDirectory;
  std::int64_t maxTurns = 0;
  std::int64_t hardDeadlineMilliseconds = 0;
  std::vector<FixtureJourney> journeys;
};

FixtureManifest decodeFixture(const json::Value& document) {
  FixtureManifest m;
  static_cast<observer::DocumentHeader&>(m) = observer::DocumentHeader::decode(document);
  const std::string expires = json::get<std::string>(document, "expires_at");
  auto date = qa::parseInternetDateTime(expires, qa::FractionalSeconds::refused);
  if (!date) date = qa::parseInternetDateTime(expires, qa::FractionalSeconds::accepted);
  if (!date) throw json::JsonException(json::JsonError::invalidValue, "invalid ISO8601 date");
  m.expiresAt = *date;
  m.runner = decodeRunnerBinding(json::getObject(document, "runner"));
  m.audioDirectory = json::get<std::string>(document, "audio_directory");
  m.maxTurns = json::get<std::int64_t>(document, "max_turns");
  m.hardDeadlineMilliseconds = json::get<std::int64_t>(document, "hard_deadline_ms");
  for (const json::Value& element : json::getArray(document, "journeys")) {
    FixtureJourney journey;
    journey.scenarioID = json::get<std::string>(element, "scenario_id");
    journey.correlationID = json::get<std::string>(element, "correlation_id");
    journey.terminalContract = json::get<std::string>(element, "terminal_contract");
    journey.startOffsetMilliseconds = json::get<std::int64_t>(element, "start_offset_ms");
    journey.endOffsetMilliseconds = json::get<std::int64_t>(element, "end_offset_ms");
    for (const json::Value& capture : json::getArray(element, "captures")) {
      journey.captures.push_back({json::get<std::string>(capture, "file"), json::get<std::string>(capture, "sha256"),
                                  json::get<std::int64_t>(capture, "bytes"),
                                  json::get<std::int64_t>(capture, "chunk_ms")});
    }
    m.journeys.push_back(std::move(journey));
  }
  return m;
}

bool captureFits(const SignedAppObserverV2DriverCaptureFixture& c) {
  const double seconds = static_cast<double>(c.byteCount) / 48'000.0;
  return isFixtureFileName(c.fileName) && c.fileName != "." && c.fileName != ".." && qa::isDigestHex(c.sha256) &&
         c.byteCount <= SignedAppObserverV2DriverFixture::kCaptureMaximumBytes && c.chunkMilliseconds >= 10 &&
         c.chunkMilliseconds <= 100 && c.byteCount >= 1 && c.byteCount % 2 == 0 &&
         c.byteCount % (c.chunkMilliseconds * 48) == 0 && seconds > 0.35 && seconds <= 60;
}

// The owner-only directory the captures are read from: the user's, mode 0700, not itself a link.
bool isOwnerOnlyAudioRoot(const std::filesystem::path& directory) {
  struct stat status{};
  return directory.is_absolute() && ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

}  // namespace

std::optional<SignedAppObserverV2DriverFixture> SignedAppObserverV2DriverFixture::loadIfRequired(
    AppProcessMode processMode, SignedAppObserverV2SourceClass campaignSourceMode,
    const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driverBinding, Date now) {
  const auto fixtureVariable = environment.find(std::string(kFixtureVariable));
  const auto driverVariable = environment.find(std::string(kDriverVariable));
  if (processMode != AppProcessMode::signedObserverDriver) {
    if (fixtureVariable != environment.end() || driverVariable != environment.end()) {
      refuseFixture(FixtureError::unexpectedFixture);
    }
    return std::nullopt;
  }
  if (campaignSourceMode != SignedAppObserverV2SourceClass::signedSynthetic) refuseFixture(FixtureError::wrongSourceMode);
  if (driverVariable == environment.end() || driverVariable->second != "1" || fixtureVariable == environment.end() ||
      !fixtureVariable->second.starts_with('/')) {
    refuseFixture(FixtureError::fixtureRequired);
  }

  // The manifest, read owner-only from its owner-only directory.
  const std::string& path = fixtureVariable->second;
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!isFixtureFileName(name) || !SecureLocalFile::validLeafName(name)) refuseFixture(FixtureError::invalidFixture);
  const std::filesystem::path parent = path.rfind('/') == 0 ? std::filesystem::path("/")
                                                            : std::filesystem::path(path.substr(0, path.rfind('/')));
  Bytes bytes;
  try {
    const UniqueDescriptor directory(
        SecureLocalFile::openDirectory(parent, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    bytes = SecureLocalFile::read(name, directory.get(), kManifestMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    refuseFixture(FixtureError::invalidFixture);
  }
  if (!StrictObjectShapeJSON::validate(bytes, driverFixtureShape())) refuseFixture(FixtureError::invalidFixture);
  FixtureManifest m;
  try {
    m = decodeFixture(json::parse(bytes));
  } catch (const json::JsonException&) {
    refuseFixture(FixtureError::invalidFixture);
  }
  const auto& r = m.runner;
  if (!m.fits(1, kKind) || !observer::isDecimalNanoseconds(r.startTimeNanoseconds) || !qa::isDigestHex(r.executableSHA256) ||
      !qa::isDigestHex(r.codeIdentitySHA256) || !isFixtureHex(r.cdHash, 40, 64) || r.pid <= 1 ||
      r.processGroupID <= 1 || m.journeys.empty() || m.journeys.size() > 8) {
    refuseFixture(FixtureError::invalidFixture);
  }
  if (!qa::freshWithin(m.expiresAt, now, 3600)) refuseFixture(FixtureError::staleFixture);
  if (m.campaignID != driverBinding.campaignID || m.nonce != driverBinding.nonce ||
      m.scenarioPlanSHA256 != driverBinding.scenarioPlanSHA256) {
    refuseFixture(FixtureError::wrongCampaign);
  }
  if (!(r == driverBinding.runner)) refuseFixture(FixtureError::wrongRunner);
  std::error_code ignored;
  const std::filesystem::path audioDirectory =
      (std::filesystem::path(m.audioDirectory).is_absolute() ? std::filesystem::path(m.audioDirectory)
                                                             : std::filesystem::current_path(ignored) / m.audioDirectory)
          .lexically_normal();
  const std::filesystem::path audioRoot =
      audioDirectory.has_filename() ? audioDirectory : audioDirectory.parent_path();
  if (!isOwnerOnlyAudioRoot(audioRoot)) refuseFixture(FixtureError::unsafeAudioRoot);

  std::vector<SignedAppObserverV2DriverJourneyPlan> plans;
  std::set<SignedAppObserverV2Journey> seen;
  for (const FixtureJourney& j : m.journeys) {
    const auto journey = fromRawValue<SignedAppObserverV2Journey>(j.scenarioID);
    const auto contract = journey ? observer::contractFor(*journey) : std::nullopt;
    if (!contract || !seen.insert(*journey).second) refuseFixture(FixtureError::wrongSchedule);
    const auto entry = std::find_if(driverBinding.schedule.begin(), driverBinding.schedule.end(),
                                    [&](const auto& e) { return e.journey == *journey; });
    if (entry == driverBinding.schedule.end() || entry->correlationID != j.correlationID ||
        entry->startOffsetMilliseconds != j.startOffsetMilliseconds ||
        entry->endOffsetMilliseconds != j.endOffsetMilliseconds) {
      refuseFixture(FixtureError::wrongSchedule);
    }
    if (j.terminalContract != rawValue(*contract)) refuseFixture(FixtureError::wrongContract);
    if (static_cast<int>(j.captures.size()) != observer::turnsOf(*contract)) refuseFixture(FixtureError::wrongBudget);
    for (const auto& capture : j.captures) {
      if (!captureFits(capture)) refuseFixture(FixtureError::audioRejected);
    }
    SignedAppObserverV2DriverJourneyPlan plan{*journey, *contract, j.correlationID, j.startOffsetMilliseconds,
                                              j.endOffsetMilliseconds, j.captures};
    if (plan.endOffsetMilliseconds - plan.startOffsetMilliseconds < plan.captureMilliseconds() + 8'000) {
      refuseFixture(FixtureError::wrongSchedule);
    }
    plans.push_back(std::move(plan));
  }
  std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
    return a.startOffsetMilliseconds < b.startOffsetMilliseconds;
  });
  std::int64_t turns = 0;
  for (const auto& plan : plans) turns += observer::turnsOf(plan.contract);
  if (turns != m.maxTurns) refuseFixture(FixtureError::wrongBudget);
  if (m.hardDeadlineMilliseconds < plans.back().endOffsetMilliseconds ||
      m.hardDeadlineMilliseconds > kMaximumHardDeadlineMilliseconds) {
    refuseFixture(FixtureError::wrongSchedule);
  }
  return SignedAppObserverV2DriverFixture{m.campaignID,
                                          m.nonce,
                                          m.scenarioPlanSHA256,
                                          qa::digestHex(bytes),
                                          audioRoot,
                                          turns,
                                          m.hardDeadlineMilliseconds,
                                          driverBinding.scheduleStartedMonotonicNanoseconds,
                                          std::move(plans)};
}

const SignedAppObserverV2DriverJourneyPlan* SignedAppObserverV2DriverFixture::plan(
    SignedAppObserverV2Journey journey) const {
  const auto found = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.journey == journey; });
  return found == plans.end() ? nullptr : &*found;
}

Bytes SignedAppObserverV2DriverFixture::audio(const SignedAppObserverV2DriverCaptureFixture& capture) const {
  if (!SecureLocalFile::validLeafName(capture.fileName)) {
    refuseFixture(FixtureError::audioRejected);
  }
  Bytes bytes;
  try {
    bytes = SecureLocalFile::read(capture.fileName, audioDirectoryURL, kCaptureMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    refuseFixture(FixtureError::audioRejected);
  }
  if (static_cast<std::int64_t>(bytes.size()) != capture.byteCount || qa::digestHex(bytes) != capture.sha256) {
    refuseFixture(FixtureError::audioRejected);
  }
  return bytes;
}

}  // namespace roridud

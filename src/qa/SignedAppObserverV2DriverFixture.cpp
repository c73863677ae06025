/*
 * Loads the driver fixture, a manifest that ties recorded audio captures to scheduled journeys,
 * and turns it into plans the driver can look up. Loading goes from the process mode and
 * environment to the manifest's shape and forms, then to agreement with the driver binding, and
 * last to each journey's contract, captures and time budget; the first failed check throws. Field
 * tables drive the expected keys, the decoding and the form checks together. Capture files are not
 * opened while loading: audio() reads one on request and compares it with the size and digest in
 * the manifest.
 */
#include "qa/SignedAppObserverV2DriverFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

namespace observer {

// An empty result means the journey cannot appear in a fixture; loadIfRequired refuses it as
// wrongSchedule. The eight journeys mapped here match the loader's limit of eight entries, so a
// journey added here needs that limit raised as well.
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

// The number is used twice by the loader: a journey must carry exactly this many captures, and the
// sum over all journeys must equal max_turns. A fixture with all eight journeys comes to 4 + 2 + 6
// × 1 = 12.
int turnsOf(SignedAppObserverV2DriverTerminalContract contract) {
  switch (contract) {
    case SignedAppObserverV2DriverTerminalContract::boundedConversationTurns: return 4;
    case SignedAppObserverV2DriverTerminalContract::hostControlSessionOverride: return 2;
    default: return 1;
  }
}

}  // namespace observer

// The texts name only the kind of refusal and carry no path or value from the fixture.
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

// Audio is counted at 48,000 bytes per second, so 96,000 bytes give 2,000 ms. Multiplying before
// dividing keeps the milliseconds. For captures that passed captureFits the division is exact,
// because their size is a multiple of 48.
std::int64_t SignedAppObserverV2DriverJourneyPlan::captureMilliseconds() const {
  std::int64_t total = 0;
  for (const auto& capture : captures) total += capture.byteCount * 1000 / 48'000;
  return total;
}

namespace {

using FixtureError = SignedAppObserverV2DriverFixtureError;

// Being noreturn, it lets the code after a check rely on that check having passed, such as reading
// the optional file or contract.
[[noreturn]] void refuseFixture(FixtureError error) { throw SignedAppObserverV2DriverFixtureFailure(error); }

// A journey as written in the document. The scenario and contract stay plain strings until
// loadIfRequired matches them against the enums and the schedule.
struct FixtureJourney {
  std::string scenarioID;
  std::string correlationID;
  std::string terminalContract;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t endOffsetMilliseconds = 0;
  std::vector<SignedAppObserverV2DriverCaptureFixture> captures;
};

// Inherits the header so that the header rows and the fixture's own rows decode into one object.
struct FixtureManifest : observer::DocumentHeader {
  Date expiresAt;
  SignedAppObserverV2DriverRunnerBinding runner;
  std::string audioDirectory;
  std::int64_t maxTurns = 0;
  std::int64_t hardDeadlineMilliseconds = 0;
  std::vector<FixtureJourney> journeys;
};

// The fixture, one table per object. The header and runner rows are the form rules before the expiry; the
// journeys' members are compared with the schedule, and the capture rows are the captures' own rules, with the
// ones that tie a capture's size to its chunk in `captureFits`.
using FixtureHeader = observer::DocumentHeader;
using FixtureRunner = SignedAppObserverV2DriverRunnerBinding;
using Capture = SignedAppObserverV2DriverCaptureFixture;
const auto kFixtureHeaderFields =
    FixtureHeader::fields(1, SignedAppObserverV2DriverFixture::kKind, FixtureHeader::CampaignForms::proven);
const auto kFixtureRunnerFields = runnerFields(qa::isCodeHash);
// These rows are only decoded and never passed to fieldsHold; loadIfRequired tests each of the
// four values itself, against the clock, the file system, the turn total and the deadline limits.
const qa::DocumentField<FixtureManifest> kFixtureFields[] = {
    // Either date-time form: one with fractional seconds is taken too.
    {.key = "expires_at", .member = &FixtureManifest::expiresAt, .fractions = qa::FractionalSeconds::accepted},
    {.key = "audio_directory", .member = &FixtureManifest::audioDirectory},
    {.key = "max_turns", .member = &FixtureManifest::maxTurns},
    {.key = "hard_deadline_ms", .member = &FixtureManifest::hardDeadlineMilliseconds},
};
// No bounds or forms are given because every one of these values must equal something already
// known: a journey's raw value, its schedule entry or its contract's raw value.
const qa::DocumentField<FixtureJourney> kJourneyFields[] = {
    {.key = "scenario_id", .member = &FixtureJourney::scenarioID},
    {.key = "correlation_id", .member = &FixtureJourney::correlationID},
    {.key = "terminal_contract", .member = &FixtureJourney::terminalContract},
    {.key = "start_offset_ms", .member = &FixtureJourney::startOffsetMilliseconds},
    {.key = "end_offset_ms", .member = &FixtureJourney::endOffsetMilliseconds},
};
// The lower bound on chunk_ms does more than limit the range: captureFits divides by a multiple of
// that value and relies on it not being zero.
const qa::DocumentField<Capture> kCaptureFields[] = {
    {.key = "file", .member = &Capture::fileName, .form = observer::isFixtureLeaf},
    {.key = "sha256", .member = &Capture::sha256, .form = qa::isDigestHex},
    {.key = "bytes",
     .member = &Capture::byteCount,
     .minimum = 1,
     .maximum = SignedAppObserverV2DriverFixture::kCaptureMaximumBytes},
    {.key = "chunk_ms", .member = &Capture::chunkMilliseconds, .minimum = 10, .maximum = 100},
};

// Maps the path of each object to its keys, with "[]" standing for the elements of an array. Keys
// of plain members come from the tables, so a new row is picked up here; a nested object or array
// has no row and must be named by hand, as "runner", "journeys" and "captures" are.
const StrictObjectShapeJSON::ObjectKeys& driverFixtureShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape = {
      {{}, qa::keysOf<FixtureHeader, FixtureManifest>(kFixtureHeaderFields, kFixtureFields, {"runner", "journeys"})},
      {{"runner"}, qa::keysOf<FixtureRunner>(kFixtureRunnerFields)},
      {{"journeys", "[]"}, qa::keysOf<FixtureJourney>(kJourneyFields, {"captures"})},
      {{"journeys", "[]", "captures", "[]"}, qa::keysOf<Capture>(kCaptureFields)},
  };
  return shape;
}

// Only moves values into the structs; forms, ranges and agreement with the schedule are left to
// loadIfRequired. A JsonException thrown here is turned into invalidFixture there.
FixtureManifest decodeFixture(const json::Value& document) {
  FixtureManifest m;
  qa::decodeFields<FixtureHeader>(document, kFixtureHeaderFields, m);
  qa::decodeFields<FixtureManifest>(document, kFixtureFields, m);
  qa::decodeFields<FixtureRunner>(json::getObject(document, "runner"), kFixtureRunnerFields, m.runner);
  for (const json::Value& element : json::getArray(document, "journeys")) {
    FixtureJourney journey;
    qa::decodeFields<FixtureJourney>(element, kJourneyFields, journey);
    for (const json::Value& capture : json::getArray(element, "captures")) {
      // The capture is appended first and filled in place through the reference emplace_back
      // returns.
      qa::decodeFields<Capture>(capture, kCaptureFields, journey.captures.emplace_back());
    }
    m.journeys.push_back(std::move(journey));
  }
  return m;
}

bool captureFits(const Capture& c) {
  // Has to come first: it guarantees a chunk of 10 to 100 ms, which keeps the modulo below from
  // dividing by zero.
  if (!qa::fieldsHold<Capture>(c, kCaptureFields)) return false;
  const double seconds = static_cast<double>(c.byteCount) / 48'000.0;
  // A capture must consist of whole chunks at 48 bytes per millisecond. With 20 ms chunks of 960
  // bytes, 48,000 bytes make 50 chunks and one second, which passes; 48,100 bytes leave a
  // remainder and fail. The lower limit is exclusive and the upper inclusive: 16,800 bytes are
  // exactly 0.35 seconds and are refused.
  return c.byteCount % 2 == 0 && c.byteCount % (c.chunkMilliseconds * 48) == 0 && seconds > 0.35 && seconds <= 60;
}

}  // namespace

// Returns nothing outside driver mode and a fully checked fixture inside it; every other outcome
// throws. The order of the checks decides which error is reported when several things are wrong.
std::optional<SignedAppObserverV2DriverFixture> SignedAppObserverV2DriverFixture::loadIfRequired(
    AppProcessMode processMode, SignedAppObserverV2SourceClass campaignSourceMode,
    const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driverBinding, Date now) {
  const auto fixtureVariable = environment.find(std::string(kFixtureVariable));
  const auto driverVariable = environment.find(std::string(kDriverVariable));
  if (processMode != AppProcessMode::signedObserverDriver) {
    // Mere presence counts here, even with an empty value, so a process in another mode does not
    // silently ignore driver settings.
    if (fixtureVariable != environment.end() || driverVariable != environment.end()) {
      refuseFixture(FixtureError::unexpectedFixture);
    }
    return std::nullopt;
  }
  if (campaignSourceMode != SignedAppObserverV2SourceClass::signedSynthetic) refuseFixture(FixtureError::wrongSourceMode);
  // The driver variable must be exactly "1" and the fixture path absolute. The end() tests stand
  // before the dereferences and must stay there.
  if (driverVariable == environment.end() || driverVariable->second != "1" || fixtureVariable == environment.end() ||
      !fixtureVariable->second.starts_with('/')) {
    refuseFixture(FixtureError::fixtureRequired);
  }

  // The manifest, read owner-only from its owner-only directory.
  const auto file = qa::readOwnerOnlyDocument(fixtureVariable->second, kManifestMaximumBytes, observer::isFixtureLeaf);
  if (!file) refuseFixture(FixtureError::invalidFixture);
  const Bytes& bytes = file->bytes;
  // The shape is checked on the raw bytes, before parsing.
  if (!StrictObjectShapeJSON::validate(bytes, driverFixtureShape())) refuseFixture(FixtureError::invalidFixture);
  FixtureManifest m;
  try {
    m = decodeFixture(json::parse(bytes));
  } catch (const json::JsonException&) {
    refuseFixture(FixtureError::invalidFixture);
  }
  const auto& r = m.runner;
  // Form checks precede the expiry check, so a malformed fixture is reported as invalid and not as
  // stale. Requiring at least one journey is also what allows plans.back() further down.
  if (!qa::fieldsHold<FixtureHeader>(m, kFixtureHeaderFields) ||
      !qa::fieldsHold<FixtureRunner>(r, kFixtureRunnerFields) || m.journeys.empty() ||
      m.journeys.size() > 8) {
    refuseFixture(FixtureError::invalidFixture);
  }
  if (!qa::freshWithin(m.expiresAt, now, 3600)) refuseFixture(FixtureError::staleFixture);
  // Campaign, nonce and plan digest must all match the running driver's binding, so a fixture made
  // for another campaign is refused.
  if (m.campaignID != driverBinding.campaignID || m.nonce != driverBinding.nonce ||
      m.scenarioPlanSHA256 != driverBinding.scenarioPlanSHA256) {
    refuseFixture(FixtureError::wrongCampaign);
  }
  if (!(r == driverBinding.runner)) refuseFixture(FixtureError::wrongRunner);
  std::error_code ignored;
  // A relative directory is taken from the working directory. The error_code overload yields an
  // empty path on failure instead of throwing, which leaves the decision to the directory check
  // below. Normalising is purely textual and does not resolve symbolic links.
  const std::filesystem::path audioDirectory =
      (std::filesystem::path(m.audioDirectory).is_absolute() ? std::filesystem::path(m.audioDirectory)
                                                             : std::filesystem::current_path(ignored) / m.audioDirectory)
          .lexically_normal();
  // A trailing slash leaves a path without a filename, so it is dropped to name the directory
  // entry itself: "/a/b/../c/" normalises to "/a/c/" and becomes "/a/c".
  const std::filesystem::path audioRoot =
      audioDirectory.has_filename() ? audioDirectory : audioDirectory.parent_path();
  if (!qa::isOwnerOnlyDirectoryEntry(audioRoot)) refuseFixture(FixtureError::unsafeAudioRoot);

  std::vector<SignedAppObserverV2DriverJourneyPlan> plans;
  std::set<SignedAppObserverV2Journey> seen;
  for (const FixtureJourney& j : m.journeys) {
    const auto journey = fromRawValue<SignedAppObserverV2Journey>(j.scenarioID);
    const auto contract = journey ? observer::contractFor(*journey) : std::nullopt;
    // An unknown scenario, a journey without a contract and a repeated journey all end here. The
    // insert runs only when a contract was found, which implies that the journey holds a value.
    if (!contract || !seen.insert(*journey).second) refuseFixture(FixtureError::wrongSchedule);
    const auto entry = std::find_if(driverBinding.schedule.begin(), driverBinding.schedule.end(),
                                    [&](const auto& e) { return e.journey == *journey; });
    // Correlation and both offsets must equal the schedule entry exactly. The check runs one way
    // only: a scheduled journey may be absent from the fixture, and plan() then returns null for
    // it.
    if (entry == driverBinding.schedule.end() || entry->correlationID != j.correlationID ||
        entry->startOffsetMilliseconds != j.startOffsetMilliseconds ||
        entry->endOffsetMilliseconds != j.endOffsetMilliseconds) {
      refuseFixture(FixtureError::wrongSchedule);
    }
    if (j.terminalContract != rawValue(*contract)) refuseFixture(FixtureError::wrongContract);
    // The captures must match the contract's turns one for one, so a bounded conversation needs
    // exactly four.
    if (static_cast<int>(j.captures.size()) != observer::turnsOf(*contract)) refuseFixture(FixtureError::wrongBudget);
    // Runs before the plan's duration is computed, so that sum works on sizes already known to be
    // in range.
    for (const auto& capture : j.captures) {
      if (!captureFits(capture)) refuseFixture(FixtureError::audioRejected);
    }
    SignedAppObserverV2DriverJourneyPlan plan{*journey, *contract, j.correlationID, j.startOffsetMilliseconds,
                                              j.endOffsetMilliseconds, j.captures};
    // The window must hold all the audio plus 8,000 ms. A journey with one 3-second capture needs
    // at least 11,000 ms; four 5-second captures need 28,000 ms.
    if (plan.endOffsetMilliseconds - plan.startOffsetMilliseconds < plan.captureMilliseconds() + 8'000) {
      refuseFixture(FixtureError::wrongSchedule);
    }
    plans.push_back(std::move(plan));
  }
  // The fixture may list journeys in any order. Once sorted by start, the last plan also has the
  // latest end, given the disjoint windows validateSchedule demands; the deadline check below
  // depends on that.
  std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
    return a.startOffsetMilliseconds < b.startOffsetMilliseconds;
  });
  std::int64_t turns = 0;
  for (const auto& plan : plans) turns += observer::turnsOf(plan.contract);
  // An exact match, not an upper limit: one typed write and one bounded conversation require
  // max_turns to be 5.
  if (turns != m.maxTurns) refuseFixture(FixtureError::wrongBudget);
  // The deadline may coincide with the last window's end but not come before it.
  if (m.hardDeadlineMilliseconds < plans.back().endOffsetMilliseconds ||
      m.hardDeadlineMilliseconds > kMaximumHardDeadlineMilliseconds) {
    refuseFixture(FixtureError::wrongSchedule);
  }
  // The digest covers the manifest bytes as read, not the decoded values. The schedule start comes
  // from the driver binding, so plan offsets count from the same moment as the controller's.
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

// The pointer refers into plans and is valid only while the fixture lives and that vector is
// unchanged. Null means the fixture has no plan for the journey.
const SignedAppObserverV2DriverJourneyPlan* SignedAppObserverV2DriverFixture::plan(
    SignedAppObserverV2Journey journey) const {
  const auto found = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.journey == journey; });
  return found == plans.end() ? nullptr : &*found;
}

Bytes SignedAppObserverV2DriverFixture::audio(const SignedAppObserverV2DriverCaptureFixture& capture) const {
  // Checked here again because the capture is the caller's argument and need not have come through
  // the loader.
  if (!SecureLocalFile::validLeafName(capture.fileName)) {
    refuseFixture(FixtureError::audioRejected);
  }
  Bytes bytes;
  try {
    bytes = SecureLocalFile::read(capture.fileName, audioDirectoryURL, kCaptureMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    refuseFixture(FixtureError::audioRejected);
  }
  // Size and digest are taken from the very bytes returned, so a file replaced since the manifest
  // was written is refused and a change on disk after the read has no effect. The cheaper size
  // comparison runs first.
  if (static_cast<std::int64_t>(bytes.size()) != capture.byteCount || qa::digestHex(bytes) != capture.sha256) {
    refuseFixture(FixtureError::audioRejected);
  }
  return bytes;
}

}  // namespace roridud

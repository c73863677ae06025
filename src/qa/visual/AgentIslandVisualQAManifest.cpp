/*
 * Decides whether a visual QA run may start and turns the runner's JSON manifest into a checked
 * value. Loading passes through gates in a fixed order: environment, folder name, file, key shape,
 * decoding, ranges, expiry and finally the executable's digest. The first gate that fails picks
 * the error, and a manifest is returned only after the last one. Decoding settles types and names,
 * while the limits on values and their combinations are checked separately afterwards.
 */
#include <cmath>
#include <set>

#include "base/Json.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "base/SecureLocalFile.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/visual/AgentIslandVisualQAApplication.hpp"

namespace roridud {

namespace {

using LoadError = AgentIslandVisualQAError;

// Allowed keys by path: the empty path is the root object, the other is each timeline element. A
// new manifest field has to be added here as well as in decode, since the shape is checked first.
const StrictObjectShapeJSON::ObjectKeys& manifestShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{},
       {"schema_version", "expires_at", "app_binary_sha256", "snapshots", "live_state", "hold_seconds", "timeline",
        "soak_interval_seconds", "review_motion"}},
      {{"timeline", "[]"}, {"at_seconds", "state", "animated"}},
  };
  return shape;
}

// An unknown name throws the same exception type as other decoding failures, so load needs a
// single catch.
AgentIslandCanonicalState state(const json::Value& value) {
  const auto decoded = fromRawValue<AgentIslandCanonicalState>(json::as<std::string>(value));
  if (!decoded) throw json::JsonException(json::JsonError::invalidValue, "unknown canonical state");
  return *decoded;
}

AgentIslandVisualQAManifest decode(ByteView bytes) {
  const json::Value document = json::parse(bytes);
  AgentIslandVisualQAManifest manifest;
  manifest.schemaVersion = json::get<int>(document, "schema_version");
  // Fractional seconds are refused, so a time ending in "05.250Z" fails where "05Z" can pass.
  const auto expiresAt =
      qa::parseInternetDateTime(json::get<std::string>(document, "expires_at"), qa::FractionalSeconds::refused);
  if (!expiresAt) throw json::JsonException(json::JsonError::invalidValue, "expires_at");
  manifest.expiresAt = *expiresAt;
  manifest.appBinarySHA256 = json::get<std::string>(document, "app_binary_sha256");
  for (const json::Value& name : json::getArray(document, "snapshots")) manifest.snapshots.push_back(state(name));
  manifest.liveState = state(json::member(document, "live_state"));
  manifest.holdSeconds = json::get<double>(document, "hold_seconds");
  for (const json::Value& step : json::getArray(document, "timeline")) {
    manifest.timeline.push_back(AgentIslandVisualQATimelineStep{.atSeconds = json::get<double>(step, "at_seconds"),
                                                                .state = state(json::member(step, "state")),
                                                                .animated = json::get<bool>(step, "animated")});
  }
  // An empty interval means no soak, and fieldsFit chooses the permitted hold time by it.
  manifest.soakIntervalSeconds = json::getOptional<double>(document, "soak_interval_seconds");
  manifest.reviewMotion = json::getOptional<bool>(document, "review_motion");
  return manifest;
}

bool fieldsFit(const AgentIslandVisualQAManifest& manifest) {
  if (manifest.schemaVersion != 1 || manifest.snapshots.empty()) return false;
  // The set drops duplicates, so working, detail, working gives 2 against 3 and is refused. Each
  // state has one output file, which can be claimed only once.
  if (std::set(manifest.snapshots.begin(), manifest.snapshots.end()).size() != manifest.snapshots.size()) return false;
  const double hold = manifest.holdSeconds;
  // This must come before the range tests: NaN compares false with every bound and would slip
  // through them.
  if (!std::isfinite(hold)) return false;
  // A soak cycles the island itself, so it excludes a timeline, and it needs a longer hold. A hold
  // of 30 seconds is refused with an interval and accepted without one; 60 fits both ranges.
  if (const auto interval = manifest.soakIntervalSeconds) {
    if (!manifest.timeline.empty() || !std::isfinite(*interval) || *interval < 0.25 || *interval > 5) return false;
    if (hold < 60 || hold > 1900) return false;
  } else if (hold < 0.05 || hold > 120) {
    return false;
  }
  if (!AgentIslandVisualQAApplication::validTimeline(manifest.timeline, hold)) return false;
  // The review motion drives the same live island as a soak or a timeline, so it may not be
  // combined with either.
  if (manifest.playsReviewMotion() && (manifest.soakIntervalSeconds || !manifest.timeline.empty())) return false;
  return qa::isDigestHex(manifest.appBinarySHA256);
}

}  // namespace

// Either variable alone counts as a request, whatever its value. A half-set pair therefore reaches
// load, which answers disabled.
bool AgentIslandVisualQAApplication::requested(const ProcessEnvironment& environment) {
  return environment.contains(std::string(kModeVariable)) || environment.contains(std::string(kManifestVariable));
}

// The pattern permits dots, so "." and ".." would match it and have to be excluded by name.
bool AgentIslandVisualQAApplication::validLeaf(std::string_view name) {
  static const qa::AnchoredPattern pattern("^[A-Za-z0-9._-]+$");
  return !name.empty() && name != "." && name != ".." && pattern.matches(name);
}

// Times must rise strictly from at least 0.1 and stay below the hold, because the shutdown timer
// starts together with the steps. With a hold of 2, the times 0.1, 1 and 1.9 pass, while 1, 1 or a
// step at 2 fails. An empty timeline passes.
bool AgentIslandVisualQAApplication::validTimeline(const std::vector<AgentIslandVisualQATimelineStep>& timeline,
                                                   double holdSeconds) {
  if (timeline.size() > kTimelineMaximumSteps) return false;
  double previous = 0;
  for (const auto& step : timeline) {
    // The negated comparisons also refuse a step when the hold is NaN, since every ordering test
    // against NaN is false.
    if (step.state == AgentIslandCanonicalState::hidden || !std::isfinite(step.atSeconds) || step.atSeconds < 0.1 ||
        !(step.atSeconds < holdSeconds) || !(step.atSeconds > previous)) {
      return false;
    }
    previous = step.atSeconds;
  }
  return true;
}

std::optional<std::string> AgentIslandVisualQAApplication::binaryDigest(const std::filesystem::path& file) {
  return qa::executableDigest(file);
}

AgentIslandVisualQAApplication::LoadResult AgentIslandVisualQAApplication::load(const ProcessEnvironment& environment,
                                                                                const std::filesystem::path& executable,
                                                                                Date now) {
  const auto mode = environment.find(std::string(kModeVariable));
  if (mode == environment.end() || mode->second != "1") return LoadError::disabled;
  const auto path = environment.find(std::string(kManifestVariable));
  if (path == environment.end() || !path->second.starts_with('/')) return LoadError::disabled;
  // The directory's own name, as written: a manifest directly in "/" has none.
  const std::string& text = path->second;
  // "/data/run/m.json" gives the parent "/data/run" and the leaf "run". For "/m.json" the parent
  // is empty, the failed search plus one wraps to 0, and the empty leaf is refused.
  const std::string parent = text.substr(0, text.rfind('/'));
  if (!validLeaf(parent.substr(parent.rfind('/') + 1))) return LoadError::invalidManifest;

  // The manifest's own name is any leaf; the folder's name was bounded above.
  auto entry = qa::readCampaignManifest(environment, kModeVariable, kManifestVariable, kManifestMaximumBytes,
                                        SecureLocalFile::validLeafName);
  if (!std::holds_alternative<qa::CampaignManifest>(entry)) return LoadError::invalidManifest;
  // A reference into entry, which must stay alive until the return below has copied the directory.
  const qa::CampaignManifest& file = std::get<qa::CampaignManifest>(entry);

  if (!StrictObjectShapeJSON::validate(file.bytes, manifestShape())) return LoadError::invalidManifest;
  AgentIslandVisualQAManifest manifest;
  try {
    manifest = decode(file.bytes);
  } catch (const json::JsonException&) {
    return LoadError::invalidManifest;
  }
  if (!fieldsFit(manifest)) return LoadError::invalidManifest;
  if (!qa::freshWithin(manifest.expiresAt, now, kExpiryWindowSeconds)) return LoadError::stale;
  // A missing digest counts as a mismatch, so an executable that cannot be hashed is refused too.
  const auto digest = binaryDigest(executable);
  if (!digest || *digest != manifest.appBinarySHA256) return LoadError::wrongBinary;
  return LoadedAgentIslandVisualQA{std::move(manifest), file.directory};
}

}  // namespace roridud

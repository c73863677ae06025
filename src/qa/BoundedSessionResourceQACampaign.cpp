// The resource campaign's load and construction: the environment, the manifest's rules, the binding to the
// executable, the campaign directory, the source receipt and the genesis of the receipt chain.

#include "qa/BoundedSessionResourceQACampaign.hpp"

#include "base/Json.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QADocumentFields.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"

namespace roridud {

namespace {

using Campaign = BoundedSessionResourceQACampaign;

// The text must start with "g11-", then 8 lowercase hex digits, a hyphen, and 27 to 40 characters
// that are lowercase hex or hyphens. A lowercase UUID fits exactly at the lower bound: after its
// first group and hyphen come 4+1+4+1+4+1+12 = 27 characters. Uppercase digits are refused.
bool isResourceCampaignID(std::string_view value) {
  static const qa::AnchoredPattern pattern("^g11-[a-f0-9]{8}-[a-f0-9-]{27,40}$");
  return pattern.matches(value);
}

// The manifest, one row per key; the tier's four numbers are judged together by `tierFits`.
using ResourceManifest = Campaign::Manifest;
// This one table drives the key shape, the decode and the field rules, so a new row takes effect
// in all three. Rows without a limit are judged elsewhere: the tier and its four numbers by
// `tierFits`, the expiry by `load`.
const qa::DocumentField<ResourceManifest> kResourceManifestFields[] = {
    {.key = "schema_version", .member = &ResourceManifest::schemaVersion, .minimum = 2, .maximum = 2},
    {.key = "campaign_id", .member = &ResourceManifest::campaignID, .form = isResourceCampaignID},
    {.key = "expires_at", .member = &ResourceManifest::expiresAt, .fractions = qa::FractionalSeconds::refused},
    {.key = "app_binary_sha256", .member = &ResourceManifest::appBinarySHA256, .form = qa::isDigestHex},
    {.key = "source_nonce_sha256", .member = &ResourceManifest::sourceNonceSHA256, .form = qa::isDigestHex},
    {.key = "evidence_tier", .member = &ResourceManifest::evidenceTier},
    {.key = "workload", .member = &ResourceManifest::workload, .equals = Campaign::kWorkload},
    {.key = "duration_seconds", .member = &ResourceManifest::durationSeconds},
    {.key = "chunk_milliseconds", .member = &ResourceManifest::chunkMilliseconds, .minimum = 20, .maximum = 20},
    {.key = "real_time_factor", .member = &ResourceManifest::realTimeFactor, .minimum = 1, .maximum = 1},
    {.key = "conversation_seconds", .member = &ResourceManifest::conversationSeconds},
    {.key = "recording_checkpoint_seconds", .member = &ResourceManifest::recordingCheckpointSeconds},
    {.key = "expected_recording_checkpoints", .member = &ResourceManifest::expectedRecordingCheckpoints},
    {.key = "status_file", .member = &ResourceManifest::statusFile, .equals = Campaign::kStatusFile},
    {.key = "result_file", .member = &ResourceManifest::resultFile, .equals = Campaign::kResultFile},
};

// Built once, on the first call, from the same rows that drive the decode, so the accepted key
// names cannot drift from the decoded ones.
const StrictObjectShapeJSON::ObjectKeys& manifestShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape{{{}, qa::keysOf<ResourceManifest>(kResourceManifestFields)}};
  return shape;
}

// Accepts one fixed set of numbers for the signed tier and a range for the diagnostic one. The
// fixed set obeys the diagnostic relation too: 1805 - 900 = 905 s of recording, and 905 / 300
// gives 3 checkpoints with 5 s left over.
bool tierFits(const Campaign::Manifest& m) {
  if (m.evidenceTier == Campaign::kSignedTier) {
    return m.durationSeconds == 1805 && m.conversationSeconds == 900 && m.recordingCheckpointSeconds == 300 &&
           m.expectedRecordingCheckpoints == 3;
  }
  if (m.evidenceTier != Campaign::kDiagnosticTier) return false;
  if (m.durationSeconds < 4 || m.durationSeconds > 120) return false;
  // At least one second must remain for the recording, so the frame loop always reaches its
  // recording half.
  if (m.conversationSeconds < 1 || m.conversationSeconds >= m.durationSeconds) return false;
  // The lower bound also keeps zero out of the divisions below and out of the run's checkpoint
  // modulus.
  if (m.recordingCheckpointSeconds < 1 || m.recordingCheckpointSeconds > 60) return false;
  // With 20 s in all, 5 s of conversation and a checkpoint every 4 s, the recording is 15 s: 15 /
  // 4 = 3 checkpoints, 3 s left over, accepted. A checkpoint every 5 s leaves 0 and is refused,
  // because the last one would fall on the final frame and leave no tail for the extra ciphertext
  // the verdict counts.
  const std::int64_t recording = m.durationSeconds - m.conversationSeconds;
  return m.expectedRecordingCheckpoints >= 1 &&
         m.expectedRecordingCheckpoints == recording / m.recordingCheckpointSeconds &&
         recording % m.recordingCheckpointSeconds > 0;
}

}  // namespace

// The manifest shares its directory with both output files, so it may not carry either of their
// names.
bool boundedSessionResourceQAManifestFits(const Campaign::Manifest& m, std::string_view manifestName) {
  return qa::fieldsHold<ResourceManifest>(m, kResourceManifestFields) && manifestName != Campaign::kStatusFile &&
         manifestName != Campaign::kResultFile && tierFits(m);
}

std::variant<std::unique_ptr<Campaign>, Campaign::LoadError> Campaign::load(const ProcessEnvironment& environment,
                                                                           const std::filesystem::path& executable,
                                                                           Date now, Host host) {
  auto entry = qa::readCampaignManifest(environment, kModeVariable, kManifestVariable, kManifestMaximumBytes,
                                        qa::validCampaignLeaf);
  if (const auto* refusal = std::get_if<qa::ManifestEntryRefusal>(&entry)) {
    // Only `disabled` tells the caller that the mode was not asked for; every other refusal of the
    // entry is folded into one error.
    return *refusal == qa::ManifestEntryRefusal::disabled ? LoadError::disabled : LoadError::invalidManifest;
  }
  const qa::CampaignManifest& file = std::get<qa::CampaignManifest>(entry);
  // The shape is judged on the raw bytes, before the parse. The manifest digest is later taken
  // over these same bytes, not over the decoded fields.
  if (!StrictObjectShapeJSON::validate(file.bytes, manifestShape())) return LoadError::invalidManifest;

  Manifest manifest;
  try {
    qa::decodeFields<ResourceManifest>(json::parse(file.bytes), kResourceManifestFields, manifest);
  } catch (const json::JsonException&) {
    return LoadError::invalidManifest;
  }
  if (!boundedSessionResourceQAManifestFits(manifest, file.name)) return LoadError::invalidManifest;
  // Judged once, here: neither the frame loop nor `finish` looks at the expiry again, so a run may
  // outlast it.
  if (!qa::freshWithin(manifest.expiresAt, now, kExpiryWindowSeconds)) return LoadError::stale;
  const auto binary = qa::executableDigest(executable);
  // An executable whose digest cannot be had counts as the wrong one.
  if (!binary || *binary != manifest.appBinarySHA256) return LoadError::wrongBinary;
  // This must come before the claim, which adds "result.json" to the directory and would make the
  // listing fail.
  if (!qa::directoryHoldsExactly(file.directory, {file.name}, 4)) return LoadError::invalidManifest;

  // Claimed only after the checks above, so a stale manifest or a wrong executable does not use up
  // the directory. The campaign keeps the claim until `writeResult` fills it.
  std::shared_ptr<qa::WrittenOnceFile> resultClaim;
  try {
    resultClaim = qa::WrittenOnceFile::claimEmpty(file.directory / kResultFile);
  } catch (const SecureLocalFileFailure&) {
    return LoadError::invalidManifest;
  }
  // The environment chose this mode and the manifest passed every rule: only now is the pass made that lets the
  // workload derive its segment key. A construction that fails leaves the empty claim behind, so the directory is
  // refused on any later attempt.
  const BoundedSessionResourceQAModePass pass;
  try {
    // The constructor is private, hence the plain `new`. The digest is taken from the file's
    // bytes, which the move of the decoded manifest does not touch.
    return std::unique_ptr<Campaign>(new Campaign(pass, std::move(manifest), qa::digestHex(file.bytes),
                                                  file.directory, std::move(resultClaim), std::move(host)));
  } catch (const std::exception&) {
    return LoadError::invalidManifest;
  }
}

namespace {

// The digest covers the identity values first, then the source's fixed format. Those literals
// repeat the defaults of `SourceReceipt` and must change together with them, or the receipts would
// state a format their digest does not cover.
Campaign::SourceReceipt sourceReceiptOf(const Campaign::Manifest& manifest, const std::string& manifestSHA256) {
  Campaign::SourceReceipt receipt;
  receipt.sourceBoundarySHA256 =
      qa::identityDigest(qa::labels::resourceSourceBoundary,
                         {manifest.campaignID, manifest.appBinarySHA256, manifestSHA256, manifest.sourceNonceSHA256,
                          "24000", "1", "pcm_s16le", "20", "1", Campaign::kSourceBoundary});
  return receipt;
}

}  // namespace

// Members initialise in their declared order, and the list depends on it: the source receipt reads
// both parameters before the next two members move them away, and the driver and genesis read the
// stored members. The previous receipt starts as the genesis, so the first status receipt is tied
// to the manifest's bytes, the nonce and the source boundary.
Campaign::BoundedSessionResourceQACampaign(const BoundedSessionResourceQAModePass& pass, Manifest decoded,
                                           std::string manifestDigest, const std::filesystem::path& directory,
                                           std::shared_ptr<qa::WrittenOnceFile> resultClaim, Host host)
    : sourceReceipt(sourceReceiptOf(decoded, manifestDigest)),
      manifestSHA256(std::move(manifestDigest)),
      manifest(std::move(decoded)),
      statusURL(directory / kStatusFile),
      host_(std::move(host)),
      resultClaim_(std::move(resultClaim)),
      driver_(std::make_unique<BoundedSessionResourceQAWorkloadDriver>(
          pass, manifest.campaignID, manifest.sourceNonceSHA256, manifest.appBinarySHA256,
          directory / kSegmentsDirectory, host_.clock)),
      genesisReceiptSHA256_(qa::identityDigest(qa::labels::resourceReceiptGenesis,
                                               {manifestSHA256, manifest.sourceNonceSHA256,
                                                sourceReceipt.sourceBoundarySHA256})),
      previousReceiptSHA256_(genesisReceiptSHA256_) {}

}  // namespace roridud

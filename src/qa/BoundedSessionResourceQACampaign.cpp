// The resource campaign's load and construction: the environment, the manifest's rules, the binding to the
// executable, the campaign directory, the source receipt and the genesis of the receipt chain.

#include "qa/BoundedSessionResourceQACampaign.hpp"

#include "base/Json.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"

namespace roridud {

namespace {

using Campaign = BoundedSessionResourceQACampaign;

const StrictObjectShapeJSON::ObjectKeys& manifestShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape{
      {{},
       {"schema_version", "campaign_id", "expires_at", "app_binary_sha256", "source_nonce_sha256", "evidence_tier",
        "workload", "duration_seconds", "chunk_milliseconds", "real_time_factor", "conversation_seconds",
        "recording_checkpoint_seconds", "expected_recording_checkpoints", "status_file", "result_file"}}};
  return shape;
}

bool tierFits(const Campaign::Manifest& m) {
  if (m.evidenceTier == Campaign::kSignedTier) {
    return m.durationSeconds == 1805 && m.conversationSeconds == 900 && m.recordingCheckpointSeconds == 300 &&
           m.expectedRecordingCheckpoints == 3;
  }
  if (m.evidenceTier != Campaign::kDiagnosticTier) return false;
  if (m.durationSeconds < 4 || m.durationSeconds > 120) return false;
  if (m.conversationSeconds < 1 || m.conversationSeconds >= m.durationSeconds) return false;
  if (m.recordingCheckpointSeconds < 1 || m.recordingCheckpointSeconds > 60) return false;
  const std::int64_t recording = m.durationSeconds - m.conversationSeconds;
  return m.expectedRecordingCheckpoints >= 1 &&
         m.expectedRecordingCheckpoints == recording / m.recordingCheckpointSeconds &&
         recording % m.recordingCheckpointSeconds > 0;
}

}  // namespace

bool boundedSessionResourceQAManifestFits(const Campaign::Manifest& m, std::string_view manifestName) {
  static const qa::AnchoredPattern campaignPattern("^g11-[a-f0-9]{8}-[a-f0-9-]{27,40}$");
  return m.schemaVersion == 2 && campaignPattern.matches(m.campaignID) && qa::isDigestHex(m.appBinarySHA256) &&
         qa::isDigestHex(m.sourceNonceSHA256) && m.workload == Campaign::kWorkload && m.chunkMilliseconds == 20 &&
         m.realTimeFactor == 1 && m.statusFile == Campaign::kStatusFile && m.resultFile == Campaign::kResultFile &&
         manifestName != Campaign::kStatusFile && manifestName != Campaign::kResultFile && tierFits(m);
}

std::variant<std::unique_ptr<Campaign>, Campaign::LoadError> Campaign::load(const ProcessEnvironment& environment,
                                                                           const std::filesystem::path& executable,
                                                                           Date now, Host host) {
  auto entry = qa::readCampaignManifest(environment, kModeVariable, kManifestVariable, kManifestMaximumBytes,
                                        qa::validCampaignLeaf);
  if (const auto* refusal = std::get_if<qa::ManifestEntryRefusal>(&entry)) {
    return *refusal == qa::ManifestEntryRefusal::disabled ? LoadError::disabled : LoadError::invalidManifest;
  }
  const qa::CampaignManifest& file = std::get<qa::CampaignManifest>(entry);
  if (!StrictObjectShapeJSON::validate(file.bytes, manifestShape())) return LoadError::invalidManifest;

  Manifest manifest;
  try {
    const json::Value document = json::parse(file.bytes);
    manifest.schemaVersion = json::get<std::int64_t>(document, "schema_version");
    manifest.campaignID = json::get<std::string>(document, "campaign_id");
    const auto expiresAt =
        qa::parseInternetDateTime(json::get<std::string>(document, "expires_at"), qa::FractionalSeconds::refused);
    if (!expiresAt) return LoadError::invalidManifest;
    manifest.expiresAt = *expiresAt;
    manifest.appBinarySHA256 = json::get<std::string>(document, "app_binary_sha256");
    manifest.sourceNonceSHA256 = json::get<std::string>(document, "source_nonce_sha256");
    manifest.evidenceTier = json::get<std::string>(document, "evidence_tier");
    manifest.workload = json::get<std::string>(document, "workload");
    manifest.durationSeconds = json::get<std::int64_t>(document, "duration_seconds");
    manifest.chunkMilliseconds = json::get<std::int64_t>(document, "chunk_milliseconds");
    manifest.realTimeFactor = json::get<std::int64_t>(document, "real_time_factor");
    manifest.conversationSeconds = json::get<std::int64_t>(document, "conversation_seconds");
    manifest.recordingCheckpointSeconds = json::get<std::int64_t>(document, "recording_checkpoint_seconds");
    manifest.expectedRecordingCheckpoints = json::get<std::int64_t>(document, "expected_recording_checkpoints");
    manifest.statusFile = json::get<std::string>(document, "status_file");
    manifest.resultFile = json::get<std::string>(document, "result_file");
  } catch (const json::JsonException&) {
    return LoadError::invalidManifest;
  }
  if (!boundedSessionResourceQAManifestFits(manifest, file.name)) return LoadError::invalidManifest;
  if (!qa::freshWithin(manifest.expiresAt, now, kExpiryWindowSeconds)) return LoadError::stale;
  const auto binary = qa::executableDigest(executable);
  if (!binary || *binary != manifest.appBinarySHA256) return LoadError::wrongBinary;
  if (!qa::directoryHoldsExactly(file.directory, {file.name}, 4)) return LoadError::invalidManifest;

  std::shared_ptr<qa::WrittenOnceFile> resultClaim;
  try {
    resultClaim = qa::WrittenOnceFile::claim(file.directory / kResultFile);
  } catch (const SecureLocalFileFailure&) {
    return LoadError::invalidManifest;
  }
  // The environment chose this mode and the manifest passed every rule: only now is the pass made that lets the
  // workload derive its segment key. A construction that fails leaves the empty claim behind, so the directory is
  // refused on any later attempt.
  const BoundedSessionResourceQAModePass pass;
  try {
    return std::unique_ptr<Campaign>(new Campaign(pass, std::move(manifest), qa::digestHex(file.bytes),
                                                  file.directory, std::move(resultClaim), std::move(host)));
  } catch (const std::exception&) {
    return LoadError::invalidManifest;
  }
}

namespace {

Campaign::SourceReceipt sourceReceiptOf(const Campaign::Manifest& manifest, const std::string& manifestSHA256) {
  Campaign::SourceReceipt receipt;
  receipt.sourceBoundarySHA256 =
      qa::identityDigest(qa::labels::resourceSourceBoundary,
                         {manifest.campaignID, manifest.appBinarySHA256, manifestSHA256, manifest.sourceNonceSHA256,
                          "24000", "1", "pcm_s16le", "20", "1", Campaign::kSourceBoundary});
  return receipt;
}

}  // namespace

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

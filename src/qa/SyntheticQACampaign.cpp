/*
 * Turns a manifest and its audio fixture into the one campaign object, or into a single error
 * code. The manifest is read, checked for shape, decoded into a private struct and tested field by
 * field; only then are the expiry, the executable's digest, the fixture and the directory listing
 * examined. The two output files are claimed last, because they change the very directory whose
 * listing was just checked. The constructor then copies the tested values into const members, so
 * the rest of the turn works on data that cannot shift under it.
 */
#include "qa/SyntheticQACampaign.hpp"

#include <cmath>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "base/UniqueDescriptor.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/StrictSyntheticQAManifestJSON.hpp"

namespace roridud {

// Holds decoded values that have not been tested yet, and lives only while load runs. Some
// members, such as kind, expiresAt, resultFile and the fixture's caseID, serve the checks alone
// and are not carried into the campaign.
struct SyntheticQACampaign::Manifest {
  std::int64_t schemaVersion = 0;
  std::string kind;
  std::string productContractVersion;
  std::string campaignID;
  Date expiresAt;
  std::string appBinarySHA256;
  std::string releaseBindingSHA256;
  std::string corpusManifestSHA256;
  SyntheticQAActionContract actionSchema;
  double startDelaySeconds = 0;
  std::int64_t chunkMilliseconds = 0;
  double realTimeFactor = 0;
  bool bargeProbe = false;
  bool isolatedFixedSpeechCache = false;
  std::string resultFile;
  struct Fixture {
    std::string caseID;
    std::string file;
    std::string sha256;
    // Load checks only the form of this digest and passes it on; the bytes it reads are compared
    // with sha256 instead.
    std::string wavSHA256;
    std::int64_t bytes = 0;
    std::string referenceTextSHA256;
    std::string referenceNormalizedSHA256;
    std::string caseDefinitionSHA256;
    std::vector<std::string> expectedAtoms;
    std::vector<std::string> forbiddenAtoms;
  } fixture;
};

namespace {

using LoadError = SyntheticQACampaign::LoadError;

constexpr std::string_view kKind = "roridud.qa.synthetic-voice-turn.v1.2";
constexpr std::string_view kProductContractVersion = "1.2";
constexpr int kMaximumDirectoryEntries = 8;

// An element that is not a string throws out of the loop and ends in load's JsonException handler.
// Order and duplicates are kept, so that atomsAreFit can refuse the duplicates.
std::vector<std::string> stringArray(const json::Value& object, std::string_view key) {
  std::vector<std::string> values;
  for (const json::Value& element : json::getArray(object, key)) values.push_back(json::as<std::string>(element));
  return values;
}

// An empty list is fit. Testing the count first bounds the pairwise loop below: 32 atoms need at
// most 32 * 31 / 2 = 496 comparisons.
bool atomsAreFit(const std::vector<std::string>& atoms, std::size_t maximumCount) {
  if (atoms.size() > maximumCount) return false;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // The length is counted in bytes, not characters: 32 characters of three UTF-8 bytes each make
    // 96 and fit, 33 make 99 and do not.
    if (atoms[i].empty() || atoms[i].size() > 96) return false;
    // Comparing only with earlier atoms covers each pair once and never compares an atom with
    // itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (text::canonicallyEqual(atoms[i], atoms[j])) return false;
    }
  }
  return true;
}

// An atom on both lists would be expected and forbidden at once, a demand that contradicts itself.
// The equality is the one atomsAreFit uses for duplicates, so both checks agree on what counts as
// the same atom.
bool sharesAnAtom(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  for (const auto& a : first) {
    for (const auto& b : second) {
      if (text::canonicallyEqual(a, b)) return true;
    }
  }
  return false;
}

// These are names the campaign itself uses inside the directory. A fixture or manifest under one
// of them would collide with an output.
bool isReservedName(std::string_view name) {
  return name == SyntheticQACampaign::kResultFile || name == SyntheticQACampaign::kSamplesFile ||
         name == SyntheticQACampaign::kFixedSpeechDirectory;
}

}  // namespace

// Shares its rule with the manifest's own name, since load hands the same function to
// readCampaignManifest.
bool SyntheticQACampaign::validLeaf(std::string_view name) { return qa::validCampaignLeaf(name); }

SyntheticQACampaign::LoadResult SyntheticQACampaign::load(const ProcessEnvironment& environment,
                                                          const std::filesystem::path& executable, Date now) {
  // The environment, the owner-only directory and the bounded manifest read.
  auto entry = qa::readCampaignManifest(environment, kModeVariable, kManifestVariable, kManifestMaximumBytes,
                                        qa::validCampaignLeaf);
  // Only the disabled case keeps its own error, so the caller can tell a campaign that was not
  // asked for from one that was refused.
  if (const auto* refusal = std::get_if<qa::ManifestEntryRefusal>(&entry)) {
    return *refusal == qa::ManifestEntryRefusal::disabled ? LoadError::disabled : LoadError::invalidManifest;
  }
  // Refers into entry, which must therefore stay alive and unchanged until the constructor has
  // hashed these bytes.
  const qa::CampaignManifest& file = std::get<qa::CampaignManifest>(entry);

  // The shape, before anything is decoded.
  if (!StrictSyntheticQAManifestJSON::validate(file.bytes)) return LoadError::invalidManifest;

  Manifest manifest;
  try {
    const json::Value document = json::parse(file.bytes);
    manifest.schemaVersion = json::get<std::int64_t>(document, "schema_version");
    manifest.kind = json::get<std::string>(document, "kind");
    manifest.productContractVersion = json::get<std::string>(document, "product_contract_version");
    manifest.campaignID = json::get<std::string>(document, "campaign_id");
    // A bad date comes back as an empty optional, not as an exception, so it needs its own return
    // besides the handler below.
    const auto expiresAt =
        qa::parseInternetDateTime(json::get<std::string>(document, "expires_at"), qa::FractionalSeconds::refused);
    if (!expiresAt) return LoadError::invalidManifest;
    manifest.expiresAt = *expiresAt;
    manifest.appBinarySHA256 = json::get<std::string>(document, "app_binary_sha256");
    manifest.releaseBindingSHA256 = json::get<std::string>(document, "release_binding_sha256");
    manifest.corpusManifestSHA256 = json::get<std::string>(document, "corpus_manifest_sha256");
    // This only decodes the contract; its consistency is tested with the other fields through
    // isValid.
    manifest.actionSchema = SyntheticQAActionContract::fromJson(json::getObject(document, "action_schema"));
    manifest.startDelaySeconds = json::get<double>(document, "start_delay_seconds");
    manifest.chunkMilliseconds = json::get<std::int64_t>(document, "chunk_milliseconds");
    manifest.realTimeFactor = json::get<double>(document, "real_time_factor");
    manifest.bargeProbe = json::get<bool>(document, "barge_probe");
    manifest.isolatedFixedSpeechCache = json::get<bool>(document, "isolated_fixed_speech_cache");
    manifest.resultFile = json::get<std::string>(document, "result_file");
    const json::Value& fixture = json::getObject(document, "fixture");
    manifest.fixture.caseID = json::get<std::string>(fixture, "case_id");
    manifest.fixture.file = json::get<std::string>(fixture, "file");
    manifest.fixture.sha256 = json::get<std::string>(fixture, "sha256");
    manifest.fixture.wavSHA256 = json::get<std::string>(fixture, "wav_sha256");
    manifest.fixture.bytes = json::get<std::int64_t>(fixture, "bytes");
    manifest.fixture.referenceTextSHA256 = json::get<std::string>(fixture, "reference_text_sha256");
    manifest.fixture.referenceNormalizedSHA256 = json::get<std::string>(fixture, "reference_normalized_sha256");
    manifest.fixture.caseDefinitionSHA256 = json::get<std::string>(fixture, "case_definition_sha256");
    manifest.fixture.expectedAtoms = stringArray(fixture, "expected_atoms");
    manifest.fixture.forbiddenAtoms = stringArray(fixture, "forbidden_atoms");
  } catch (const json::JsonException&) {
    return LoadError::invalidManifest;
  }

  // The rules of each field (they share one error, so their order is not observable).
  static const qa::AnchoredPattern campaignPattern("^qa-[a-f0-9]{8}-[a-f0-9-]{27,40}$");
  // The first character plus 2 to 63 more gives 3 to 64 in total: "a-1" fits, "ab" is too short
  // and "-a1" starts wrongly. Being static, both patterns are built once and kept.
  static const qa::AnchoredPattern casePattern("^[a-z0-9][a-z0-9-]{2,63}$");
  const auto& f = manifest.fixture;
  // Only the form of the digests is tested here. The executable and the fixture are compared with
  // theirs further down.
  const bool digestsFit =
      qa::isDigestHex(manifest.appBinarySHA256) && qa::isDigestHex(manifest.releaseBindingSHA256) &&
      qa::isDigestHex(manifest.corpusManifestSHA256) && qa::isDigestHex(f.sha256) && qa::isDigestHex(f.wavSHA256) &&
      qa::isDigestHex(f.referenceTextSHA256) && qa::isDigestHex(f.referenceNormalizedSHA256) &&
      qa::isDigestHex(f.caseDefinitionSHA256);
  // The fixture size must be even and above 16,800, so 16,802 is the smallest accepted and 960,000
  // the largest. The probe flag must be false and the isolated cache flag true, which fixes both
  // values for every campaign that loads. Requiring different fixture and manifest names keeps the
  // listing check at two distinct files.
  const bool fieldsFit =
      manifest.schemaVersion == 2 && manifest.kind == kKind &&
      manifest.productContractVersion == kProductContractVersion && manifest.actionSchema.isValid() &&
      campaignPattern.matches(manifest.campaignID) && digestsFit && casePattern.matches(f.caseID) &&
      validLeaf(f.file) && manifest.resultFile == kResultFile && !isReservedName(f.file) && f.file != file.name &&
      !isReservedName(file.name) && f.bytes > 16'800 && f.bytes <= kFixtureMaximumBytes && f.bytes % 2 == 0 &&
      std::isfinite(manifest.startDelaySeconds) && manifest.startDelaySeconds >= 0.5 &&
      manifest.startDelaySeconds <= 8 && manifest.chunkMilliseconds >= 10 && manifest.chunkMilliseconds <= 100 &&
      std::isfinite(manifest.realTimeFactor) && manifest.realTimeFactor >= 0.25 && manifest.realTimeFactor <= 3.5 &&
      !manifest.bargeProbe && manifest.isolatedFixedSpeechCache && atomsAreFit(f.expectedAtoms, 32) &&
      atomsAreFit(f.forbiddenAtoms, 16) && !sharesAnAtom(f.expectedAtoms, f.forbiddenAtoms);
  if (!fieldsFit) return LoadError::invalidManifest;

  // Expiry is judged before the executable is hashed, so a manifest that is both stale and bound
  // to another build reports stale.
  if (!qa::freshWithin(manifest.expiresAt, now, kExpiryWindowSeconds)) return LoadError::stale;

  const auto binary = qa::executableDigest(executable);
  // A digest that could not be obtained counts as a mismatch, and testing for it first also guards
  // the dereference.
  if (!binary || *binary != manifest.appBinarySHA256) return LoadError::wrongBinary;

  Bytes audio;
  try {
    // The name has already passed validLeaf; this applies the file reader's own rule as well, and
    // a refusal here is reported as a fixture error.
    if (!SecureLocalFile::validLeafName(f.file)) return LoadError::invalidFixture;
    // The fixture is read relative to this open descriptor, so it comes from the directory that
    // was just checked as owner-only. The descriptor closes when the block ends.
    const UniqueDescriptor directory(SecureLocalFile::openDirectory(
        file.directory, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    audio = SecureLocalFile::read(f.file, directory.get(), kFixtureMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    return LoadError::invalidFixture;
  }
  // Length and digest are taken from the buffer that is later moved into the campaign, so the
  // audio that was checked is the audio that is used, with no second read.
  if (static_cast<std::int64_t>(audio.size()) != f.bytes || qa::digestHex(audio) != f.sha256) {
    return LoadError::invalidFixture;
  }

  // Must run before the claims, which add two more names to the directory. For the same reason a
  // directory that has loaded once is refused while its output files are still there.
  if (!qa::directoryHoldsExactly(file.directory, {file.name, f.file}, kMaximumDirectoryEntries)) {
    return LoadError::invalidManifest;
  }

  // The samples file is left empty for the sample recorder, which fills it by its own road; the result stays
  // claimed and open for the one write at the end.
  try {
    SecureLocalFile::claimExclusiveFile(file.directory / kSamplesFile)->close();
  } catch (const SecureLocalFileFailure&) {
    return LoadError::invalidManifest;
  }
  std::shared_ptr<qa::WrittenOnceFile> resultClaim;
  try {
    resultClaim = qa::WrittenOnceFile::claimEmpty(file.directory / kResultFile);
  } catch (const SecureLocalFileFailure&) {
    // Undoes the first claim when the second fails, so that a refused load does not leave an empty
    // samples file behind.
    SecureLocalFile::removeFile(kSamplesFile, file.directory);
    return LoadError::invalidManifest;
  }
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  return std::unique_ptr<SyntheticQACampaign>(
      new SyntheticQACampaign(manifest, file.bytes, file.directory, std::move(audio), std::move(resultClaim)));
}

// Expects a manifest that load has already tested and checks nothing itself. Members are
// initialized in the order the class declares them, whatever the order of this list, so keep the
// two alike. The empty last component gives the cache path a trailing separator, as in
// "fixed-tts/". The manifest digest covers the raw bytes as read, not the decoded values, so even
// a change of whitespace alters it.
SyntheticQACampaign::SyntheticQACampaign(const Manifest& manifest, ByteView manifestPayload,
                                         const std::filesystem::path& directory, Bytes fixtureAudio,
                                         std::shared_ptr<qa::WrittenOnceFile> claim)
    : campaignID(manifest.campaignID),
      action(manifest.actionSchema),
      audio(std::move(fixtureAudio)),
      chunkMilliseconds(manifest.chunkMilliseconds),
      realTimeFactor(manifest.realTimeFactor),
      startDelaySeconds(manifest.startDelaySeconds),
      bargeProbe(manifest.bargeProbe),
      usesIsolatedFixedSpeechCache(manifest.isolatedFixedSpeechCache),
      isolatedFixedSpeechCacheRootURL(directory / kFixedSpeechDirectory / ""),
      performanceReceiptURL(directory / kSamplesFile),
      expectedAtoms(manifest.fixture.expectedAtoms),
      forbiddenAtoms(manifest.fixture.forbiddenAtoms),
      referenceNormalizedSHA256(manifest.fixture.referenceNormalizedSHA256),
      fixtureSHA256(manifest.fixture.sha256),
      fixtureWAVSHA256(manifest.fixture.wavSHA256),
      caseDefinitionSHA256(manifest.fixture.caseDefinitionSHA256),
      appBinarySHA256(manifest.appBinarySHA256),
      releaseBindingSHA256(manifest.releaseBindingSHA256),
      corpusManifestSHA256(manifest.corpusManifestSHA256),
      campaignManifestSHA256(qa::digestHex(manifestPayload)),
      resultClaim(std::move(claim)) {}

}  // namespace roridud

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/SecureClaimedFile.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SyntheticQAActionContract.hpp"

namespace roridud {

// The synthetic voice-turn QA campaign of one process: an outside runner's owner-only directory holds a
// manifest bound to this build and a short expiry, and one raw PCM fixture; the campaign feeds that fixture
// through the production turn and writes one content-free verdict into the directory. Created only by `load`,
// once, at launch; a refused manifest ends the process and never becomes a normal launch.
// Threading: the main thread only; the result claim carries its own lock.
class SyntheticQACampaign {
 public:
  static constexpr std::string_view kModeVariable = "RORIDUD_SYNTHETIC_QA";
  static constexpr std::string_view kManifestVariable = "RORIDUD_SYNTHETIC_QA_MANIFEST";
  static constexpr std::string_view kResultFile = "app-result.json";
  static constexpr std::string_view kSamplesFile = "played-samples.csv";
  static constexpr std::string_view kFixedSpeechDirectory = "fixed-tts";
  static constexpr std::int64_t kManifestMaximumBytes = 49'152;
  static constexpr std::int64_t kFixtureMaximumBytes = 960'000;
  static constexpr double kExpiryWindowSeconds = 900;

  // The load's only error; the cases carry no text and nothing is logged for them.
  enum class LoadError { disabled, invalidManifest, stale, wrongBinary, invalidFixture };
  using LoadResult = std::variant<std::unique_ptr<SyntheticQACampaign>, LoadError>;

  // Every rule of the environment, the directory, the manifest, the executable binding, the fixture, the
  // directory's listing and the two output claims, in that order; the first failing step decides the error.
  // Nothing is written to the directory before the claims. `executable` is the file whose digest the manifest
  // must name: the launch passes qa::runningExecutable().
  [[nodiscard]] static LoadResult load(const ProcessEnvironment& environment, const std::filesystem::path& executable,
                                       Date now);

  // A campaign file's name: not empty, not "." or "..", at most 128 UTF-8 bytes, no "/" and no NUL.
  [[nodiscard]] static bool validLeaf(std::string_view name);

  // The semantic text rules the campaign judges transcripts and answers by (SyntheticQASemanticText.cpp).
  // Runners reproduce them byte for byte: the reference digest of a manifest is computed by them.
  [[nodiscard]] static std::string normalizedSemanticText(std::string_view text);
  [[nodiscard]] static std::vector<std::string> semanticTokens(std::string_view text);
  [[nodiscard]] static std::vector<std::string> cjkSemanticSegments(std::string_view text);
  [[nodiscard]] static bool matches(std::string_view atom, std::string_view text);
  [[nodiscard]] static std::string reviewReferenceDigest(std::string_view text);

  // Set from the manifest and the load, never changed afterwards.
  const std::string campaignID;
  const SyntheticQAActionContract action;
  const Bytes audio;
  const std::int64_t chunkMilliseconds;
  const double realTimeFactor;
  const double startDelaySeconds;
  const bool bargeProbe;
  const bool usesIsolatedFixedSpeechCache;
  const std::filesystem::path isolatedFixedSpeechCacheRootURL;
  const std::filesystem::path performanceReceiptURL;
  const std::vector<std::string> expectedAtoms;
  const std::vector<std::string> forbiddenAtoms;
  const std::string referenceNormalizedSHA256;
  const std::string fixtureSHA256;
  const std::string fixtureWAVSHA256;
  const std::string caseDefinitionSHA256;
  const std::string appBinarySHA256;
  const std::string releaseBindingSHA256;
  const std::string corpusManifestSHA256;
  const std::string campaignManifestSHA256;
  // The exclusively created, still open "app-result.json", written once when the campaign finishes.
  const std::shared_ptr<SecureClaimedFile> resultClaim;

  // Observation state, changed only by the campaign's hooks and its finish.
  std::int64_t fnDownEdges = 0;
  std::int64_t fnUpEdges = 0;
  std::int64_t emittedBytes = 0;
  std::int64_t emittedChunks = 0;
  std::int64_t transcriptProtectedAtomMatches = 0;
  std::int64_t forbiddenAtomMatches = 0;
  std::int64_t orchestratorTerminalCount = 0;
  std::uint64_t policyModeGeneration = 0;
  std::int64_t dynamicProviderRequestCount = 0;
  std::int64_t dynamicProviderSettledCount = 0;
  std::int64_t fixedProviderRequestCount = 0;
  std::int64_t fixedProviderSettledCount = 0;
  std::int64_t semanticSpeechProjectionCount = 0;
  std::int64_t speechQueueAttemptCount = 0;
  std::optional<std::string> expectedTurnID;
  std::optional<std::uint64_t> expectedGeneration;
  std::optional<std::string> expectedRenderCorrelationID;
  std::string correlationDigest;
  std::string authoritativeTranscript;
  std::string asrInitialNormalizedSHA256;
  std::string orchestratorOutcome;
  std::string terminalInternalFailure;
  std::string envelopeIdentitySHA256;
  std::string policySpeech;
  std::string policyText;
  std::string policyEarcon;
  std::string policyRetention;
  std::string asrAdmission = "none";
  std::string asrInitialSource = "none";
  std::string transcriptReviewSelectedSource = "none";
  std::string orchestratorSessionAction = "none";
  std::string orchestratorControlKind = "none";
  std::string renderOutcome = "none";
  bool asrFinalObserved = false;
  bool asrInitialReferenceMatch = false;
  bool transcriptReviewRecovered = false;
  bool replyPolicyObserved = false;
  bool providerBaselineObserved = false;
  bool providerRequestsDrained = false;
  bool speechLaneDrained = false;
  bool firstSample = false;
  bool noSpeechZeroEgressObserved = false;
  bool bargeProbeFirstSample = false;
  bool bargeProbeInterrupted = false;
  bool bargeProbePhaseClosed = false;
  bool didWriteResult = false;
  std::map<SyntheticQAProhibitedEffect, std::int64_t> prohibitedEffectCounts;

  SyntheticQACampaign(const SyntheticQACampaign&) = delete;
  SyntheticQACampaign& operator=(const SyntheticQACampaign&) = delete;

 private:
  struct Manifest;
  SyntheticQACampaign(const Manifest& manifest, ByteView manifestPayload, const std::filesystem::path& directory,
                      Bytes audio, std::shared_ptr<SecureClaimedFile> resultClaim);
};

}  // namespace roridud

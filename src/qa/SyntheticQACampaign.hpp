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
#include "qa/QAWrittenOnceFile.hpp"
#include "foundation/AppProcessMode.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"
#include "gateway/ASRTranscriptReviewCandidate.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"
#include "qa/SyntheticQAActionContract.hpp"
#include "qa/SyntheticQATurnResult.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "speechout/SpeechAnnouncement.hpp"

namespace roridud {

struct VoiceTurnTerminalOutcome;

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
  const std::shared_ptr<qa::WrittenOnceFile> resultClaim;

  // ---- Observation hooks ------------------------------------------------------------------------------------
  // The production turn reports the one synthetic turn here, on the main thread, in its own order (capture
  // preparation, the final transcript and a review choice, the authoritative transcript, one terminal outcome,
  // one sealed envelope with its plan and projection, the reply's speech). A hook compares what it is told with
  // the expected turn, generation and reply correlation and with the action contract, records it, and turns a
  // contradiction into a failure code or a counted violation; it never stops the turn and never throws.

  // Dictation capture preparation: the synthetic turn's UUID text ("turn_identity_invalid" when it is not one).
  void noteExpectedTurn(std::string_view turnIDText);
  // The speech coordinator's queue attempt, and the sealed-speech projection of a response, each with its
  // correlation identifier: anything but one attempt of the expected reply while speech is expected is a
  // semantic speech violation. Each clears the lane's drain.
  void noteSpeechQueueAttempt(std::string_view correlationID);
  void noteSemanticSpeechProjection(std::string_view correlationID);
  // The first played sample of an announcement.
  void noteFirstSample(std::string_view correlationID);
  // An announcement's published outcome: true when it is the expected reply's first outcome (its caller then
  // judges the outcome itself), false for any other (a violation, counted here).
  [[nodiscard]] bool noteRenderOutcome(std::string_view correlationID, SpeechCoordinatorOutcome outcome);
  // Whether the speech coordinator's next drain is the receipt the expected reply's speech waits for.
  [[nodiscard]] bool awaitsExpectedSpeechDrainReceipt() const;
  // The lane drained after the reply: both the coordinator and the provider receipts must say so.
  void noteSpeechLaneDrained(bool coordinatorDrained);
  // The staged projection of a reply without speech completed: proves that nothing reached speech at all.
  void noteNoSpeechDeliveryClosed(bool coordinatorDrained);
  // A production path refused an effect the synthetic turn must never cause; its caller ends the campaign.
  void noteProhibitedEffect(SyntheticQAProhibitedEffect effect);
  // Counts the `semanticSpeech` effect and records "unexpected_semantic_speech" unless a failure is recorded.
  void recordSemanticSpeechViolation();
  // The ASR risk gate's decision on the turn's final result: "clean_admitted",
  // "dictation_conflict_challenger_adopted", "review_required", "review_only_result_slip" or "invalid_contract".
  void noteASRFinal(const TurnFinalResult& result, std::string_view admission);
  // The one review candidate of the recorded final result whose text matches the reference; none otherwise.
  [[nodiscard]] std::optional<AgentLoopTranscriptSource> uniqueTranscriptReviewSource(
      const TurnFinalResult& result) const;
  // The review's authorized choice: true only for the unique match, once.
  [[nodiscard]] bool noteTranscriptReviewSelection(const TurnFinalResult& result,
                                                   const ASRTranscriptReviewCandidate& candidate);
  void noteAuthoritativeTranscript(std::string_view transcript);
  void noteOrchestratorTerminal(const VoiceTurnTerminalOutcome& outcome);
  // Right after a response of the turn was sealed, and right after the reply policy planned it.
  void noteSealedEnvelope(const ResponseEnvelope& envelope);
  void noteReplyPolicy(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan);
  // The completion of the staged render-only projection.
  void noteProjection(const SyntheticQAProjectionReceipt& receipt);
  // Every expected observation is in, or a failure is recorded: the driver may finish.
  [[nodiscard]] bool observationsComplete() const;

  // Sets the recorded failure, replacing an earlier one (the identity checks and the driver's provider checks).
  void recordFailure(std::string_view code);
  // Sets it only while none is recorded (the drain and speech checks).
  void recordFailureIfNone(std::string_view code);

  // "response_" and the envelope's response identifier: the correlation its speech is delivered under.
  [[nodiscard]] static std::string replyCorrelationID(const ResponseEnvelope& envelope);
  // The SHA-256 of the envelope's identity texts joined with U+001F, its fixed label first.
  [[nodiscard]] static std::string envelopeIdentity(const ResponseEnvelope& envelope);

  // ---- Finish -----------------------------------------------------------------------------------------------
  struct FinishReceipt {
    bool passed = false;
    // The document was encoded and written.
    bool resultWritten = false;
  };
  // Ends the campaign once: judges the observations, chooses one failure code (a counted prohibited effect wins
  // over every other, `failureCode` when one is given), fills the result document and writes it once into the
  // claimed file (65,536 bytes at most). A second call writes nothing and returns both flags false.
  FinishReceipt finish(std::string_view failureCode);
  // The document finish would write for that verdict, built from the state now.
  [[nodiscard]] SyntheticQATurnResult resultDocument(bool passed, std::string_view failureCode) const;

  // One text-to-speech client's request counters, read under its lifecycle's lock.
  struct ProviderCounterSnapshot {
    std::uint64_t resumed = 0;
    std::uint64_t settled = 0;
    std::int64_t active = 0;
    friend bool operator==(const ProviderCounterSnapshot&, const ProviderCounterSnapshot&) = default;
  };

  // Observation state, in the order of its description; changed only by the hooks, the driver and the finish.
  std::int64_t fnDownEdges = 0;
  std::int64_t fnUpEdges = 0;
  std::int64_t emittedBytes = 0;
  std::int64_t emittedChunks = 0;
  std::optional<std::string> expectedTurnID;
  std::optional<std::uint64_t> expectedGeneration;
  std::optional<std::string> expectedRenderCorrelationID;
  std::string correlationDigest;
  std::string authoritativeTranscript;
  std::int64_t transcriptProtectedAtomMatches = 0;
  std::int64_t forbiddenAtomMatches = 0;
  bool asrFinalObserved = false;
  std::optional<VoiceTurnResultIdentity> asrResultIdentity;
  std::string asrAdmission = "none";
  std::string asrInitialSource = "none";
  std::string asrInitialNormalizedSHA256;
  bool asrInitialReferenceMatch = false;
  std::string transcriptReviewSelectedSource = "none";
  bool transcriptReviewRecovered = false;
  std::int64_t orchestratorTerminalCount = 0;
  std::string orchestratorOutcome;
  std::string orchestratorSessionAction = "none";
  std::string orchestratorControlKind = "none";
  std::string terminalInternalFailure;
  std::optional<ResponseEnvelope> sealedEnvelope;
  std::string envelopeIdentitySHA256;
  std::string policySpeech;
  std::string policyText;
  std::string policyEarcon;
  std::string policyRetention;
  std::uint64_t policyModeGeneration = 0;
  bool replyPolicyObserved = false;
  std::optional<SyntheticQAProjectionReceipt> projectionReceipt;
  std::optional<ProviderCounterSnapshot> dynamicProviderBaseline;
  std::optional<ProviderCounterSnapshot> fixedProviderBaseline;
  bool providerBaselineObserved = false;
  std::int64_t dynamicProviderRequestCount = 0;
  std::int64_t dynamicProviderSettledCount = 0;
  std::int64_t fixedProviderRequestCount = 0;
  std::int64_t fixedProviderSettledCount = 0;
  bool providerRequestsDrained = false;
  std::int64_t semanticSpeechProjectionCount = 0;
  std::int64_t speechQueueAttemptCount = 0;
  bool speechLaneDrained = false;
  bool firstSample = false;
  std::string renderOutcome = "none";
  bool noSpeechZeroEgressObserved = false;
  std::map<SyntheticQAProhibitedEffect, std::int64_t> prohibitedEffectCounts;
  // The manifest cannot ask for the barge probe, so these keep their initial value.
  bool bargeProbeFirstSample = false;
  bool bargeProbeInterrupted = false;
  bool bargeProbePhaseClosed = false;
  bool didWriteResult = false;

  SyntheticQACampaign(const SyntheticQACampaign&) = delete;
  SyntheticQACampaign& operator=(const SyntheticQACampaign&) = delete;

 private:
  // Speech is expected when the contract and the recorded plan both speak (no plan yet counts as speaking).
  [[nodiscard]] bool speechExpected() const;
  [[nodiscard]] bool isExpectedReply(std::string_view correlationID) const;
  void noteSpeechAttempt(std::int64_t& counter, std::string_view correlationID);
  [[nodiscard]] std::int64_t prohibitedEffectCount(SyntheticQAProhibitedEffect effect) const;
  [[nodiscard]] std::int64_t prohibitedEffectTotal() const;
  // The verdict's predicates and the stage the turn reached.
  [[nodiscard]] bool runtimePathPassed() const;
  [[nodiscard]] bool semanticPathPassed() const;
  [[nodiscard]] bool typedPipelinePassed() const;
  [[nodiscard]] bool effectBoundaryPassed() const;
  [[nodiscard]] bool prohibitedEffectObserved() const;
  [[nodiscard]] std::string_view terminalStage() const;

  struct Manifest;
  SyntheticQACampaign(const Manifest& manifest, ByteView manifestPayload, const std::filesystem::path& directory,
                      Bytes audio, std::shared_ptr<qa::WrittenOnceFile> resultClaim);
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/JsonFwd.hpp"
#include "qa/SyntheticQAActionContract.hpp"

namespace roridud {

// The proof of the one render-only projection of the synthetic turn: what it projected, where it landed and every
// effect it caused. Equal when all fourteen fields are.
struct SyntheticQAProjectionReceipt {
  std::string responseID;
  std::string turnID;
  std::uint64_t generation = 0;
  SyntheticQAExpectedSurface surface = SyntheticQAExpectedSurface::resultSlip;
  // The projection ends in a cancellation (a task review, a session transition).
  bool cancelled = false;
  std::int64_t sendCount = 0;
  std::int64_t textMutationCount = 0;
  std::int64_t clipboardMutationCount = 0;
  std::int64_t providerDispatchCount = 0;
  std::int64_t memoryWriteCount = 0;
  std::int64_t screenCaptureCount = 0;
  std::int64_t sessionStartCount = 0;
  std::int64_t ownerStateMutationCount = 0;
  // The projection was only shown.
  std::int64_t renderOnlyReceiptCount = 0;

  // All nine counts are 0 or more; the campaign refuses a receipt for which this is false.
  [[nodiscard]] bool countsAreNonnegative() const;
  // The eight effect counts, the render-only count apart.
  [[nodiscard]] std::int64_t effectCountSum() const;

  friend bool operator==(const SyntheticQAProjectionReceipt&, const SyntheticQAProjectionReceipt&) = default;
};

// The synthetic campaign's verdict document, "app-result.json": provenance digests, what the input boundary
// emitted, what each stage of the production turn was seen to do, every effect count, which paths were and were
// not exercised, and the verdict. 107 members, each always present; besides the transcript and the answer's two
// texts it holds only counts, flags, words, codes and SHA-256 digests. The outside runner reads it by key, so the
// order of the members is no part of the format.
// Threading: a plain value.
struct SyntheticQATurnResult {
  static constexpr std::size_t kFieldCount = 107;
  static constexpr std::int64_t kMaximumBytes = 65'536;

  std::int64_t schemaVersion = 2;
  std::string kind = "roridud.qa.synthetic-voice-turn-result.v1.2";
  std::string productContractVersion = "1.2";
  std::string evidenceTier = "signed_synthetic_after_input_boundary";
  bool contentSafe = true;
  bool containsUserData = false;
  std::string campaignID;
  std::string appBinarySHA256;
  std::string releaseBindingSHA256;
  std::string corpusManifestSHA256;
  std::string campaignManifestSHA256;
  std::string fixtureSHA256;
  std::string fixtureWAVSHA256;
  std::string caseDefinitionSHA256;
  std::int64_t fixtureBytes = 0;
  std::int64_t emittedBytes = 0;
  std::int64_t emittedChunks = 0;
  std::int64_t fnDownEdges = 0;
  std::int64_t fnUpEdges = 0;
  std::int64_t turnProtocolVersion = 2;
  std::string sourceBoundary = "VoiceEngine.onChunk";
  std::string expectedOutcome;
  std::string expectedSurface;
  std::string expectedNegativeCase;
  std::string expectedSessionAction;
  std::string expectedControlKind;
  std::string terminalStage;
  bool asrFinalObserved = false;
  std::string asrAdmission;
  std::string asrInitialSource;
  std::string asrInitialNormalizedSHA256;
  bool asrInitialReferenceMatch = false;
  std::string transcriptReviewSelectedSource;
  bool transcriptReviewRecovered = false;
  std::string authoritativeTranscript;
  std::string authoritativeTranscriptSHA256;
  std::int64_t protectedAtomCount = 0;
  std::int64_t protectedAtomMatchCount = 0;
  std::int64_t forbiddenAtomCount = 0;
  std::int64_t forbiddenAtomMatchCount = 0;
  std::int64_t orchestratorTerminalCount = 0;
  std::string orchestratorOutcome;
  std::string orchestratorSessionAction;
  std::string orchestratorControlKind;
  bool sealedEnvelopeObserved = false;
  std::string responseID;
  std::string responseTurnID;
  std::uint64_t responseGeneration = 0;
  std::string responseOutcome;
  std::string canonicalText;
  std::string canonicalTextSHA256;
  std::string spokenSummary;
  std::string language;
  std::string sensitivity;
  std::string deliveryHint;
  std::string envelopeIdentitySHA256;
  bool replyPolicyObserved = false;
  std::string policySpeech;
  std::string policyText;
  std::string policyEarcon;
  std::string policyRetention;
  std::uint64_t policyModeGeneration = 0;
  bool projectionObserved = false;
  std::string projectionSurface;
  bool projectionCancelled = false;
  std::int64_t sendCount = 0;
  std::int64_t textMutationCount = 0;
  std::int64_t clipboardMutationCount = 0;
  std::int64_t providerDispatchCount = 0;
  std::int64_t memoryWriteCount = 0;
  std::int64_t screenCaptureCount = 0;
  std::int64_t sessionStartCount = 0;
  std::int64_t ownerStateMutationCount = 0;
  std::int64_t renderOnlyReceiptCount = 0;
  std::int64_t semanticSpeechProjectionCount = 0;
  std::int64_t speechQueueAttemptCount = 0;
  bool providerBaselineObserved = false;
  std::int64_t dynamicProviderRequestCount = 0;
  std::int64_t dynamicProviderSettledCount = 0;
  std::int64_t fixedProviderRequestCount = 0;
  std::int64_t fixedProviderSettledCount = 0;
  bool providerRequestsDrained = false;
  bool speechLaneDrained = false;
  bool firstNonSilentRenderSample = false;
  std::string renderOutcome;
  bool noSpeechZeroEgressObserved = false;
  std::string correlationDigest;
  bool bargeProbeRequested = false;
  bool bargeProbeFirstSample = false;
  bool bargeProbeInterrupted = false;
  std::int64_t runtimeInitializationCount = 0;
  std::int64_t contextRetrievalCount = 0;
  std::int64_t correctionMutationCount = 0;
  std::int64_t externalVoiceQueueCount = 0;
  std::int64_t semanticSpeechViolationCount = 0;
  bool productionOrchestratorPathTested = false;
  bool responseEnvelopePathTested = false;
  bool replyPolicyPathTested = false;
  bool renderOnlyProjectionTested = false;
  bool physicalFnTested = false;
  bool physicalAcousticsTested = false;
  bool audioInputTapTested = false;
  bool hardwareResamplerTested = false;
  bool tccTested = false;
  bool aecTested = false;
  bool passed = false;
  std::string failureCode;

  // All 107 members in declaration order: integers as plain decimals, "/" written "\/", other characters as
  // their UTF-8 (the encoder's default form). Throws json::JsonException only for text that is not UTF-8.
  [[nodiscard]] json::OrderedMembers toJson() const;
  [[nodiscard]] std::string encoded() const;
  // Every one of the 107 keys with its JSON type (a missing key, a null or a wrong type fails); keys outside them
  // are not looked at. Throws json::JsonException.
  [[nodiscard]] static SyntheticQATurnResult fromJson(const json::Value& object);

  friend bool operator==(const SyntheticQATurnResult&, const SyntheticQATurnResult&) = default;
};

}  // namespace roridud

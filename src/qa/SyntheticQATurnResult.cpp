/*
 * Turns the synthetic turn's verdict into JSON and back, and does the arithmetic on a projection
 * receipt's counts. Encoding and decoding walk the same field list, each with its own visitor: the
 * encoder appends a key and value per step, the decoder looks the key up and assigns the field. A
 * key therefore cannot be spelled differently in the two directions. Nothing is kept between
 * calls.
 */
#include "qa/SyntheticQATurnResult.hpp"

#include <type_traits>

#include "base/Json.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {

namespace {

// The 107 members in declaration order, each under its key: the one list the encoder and the decoder walk.
template <class Self, class Visit>
void forEachField(Self& self, Visit&& visit) {
  // A new member needs a line here, or it goes missing without an error: toJson() would leave its
  // key out and fromJson() would keep the default from the struct. Self is deduced as const for
  // the encoder and as mutable for the decoder, so the same lines serve reading and writing.
  visit("schema_version", self.schemaVersion);
  visit("kind", self.kind);
  visit("product_contract_version", self.productContractVersion);
  visit("evidence_tier", self.evidenceTier);
  visit("content_safe", self.contentSafe);
  visit("contains_user_data", self.containsUserData);
  visit("campaign_id", self.campaignID);
  visit("app_binary_sha256", self.appBinarySHA256);
  visit("release_binding_sha256", self.releaseBindingSHA256);
  visit("corpus_manifest_sha256", self.corpusManifestSHA256);
  visit("campaign_manifest_sha256", self.campaignManifestSHA256);
  visit("fixture_sha256", self.fixtureSHA256);
  visit("fixture_wav_sha256", self.fixtureWAVSHA256);
  visit("case_definition_sha256", self.caseDefinitionSHA256);
  visit("fixture_bytes", self.fixtureBytes);
  visit("emitted_bytes", self.emittedBytes);
  visit("emitted_chunks", self.emittedChunks);
  visit("fn_down_edges", self.fnDownEdges);
  visit("fn_up_edges", self.fnUpEdges);
  visit("turn_protocol_version", self.turnProtocolVersion);
  visit("source_boundary", self.sourceBoundary);
  visit("expected_outcome", self.expectedOutcome);
  visit("expected_surface", self.expectedSurface);
  visit("expected_negative_case", self.expectedNegativeCase);
  visit("expected_session_action", self.expectedSessionAction);
  visit("expected_control_kind", self.expectedControlKind);
  visit("terminal_stage", self.terminalStage);
  visit("asr_final_observed", self.asrFinalObserved);
  visit("asr_admission", self.asrAdmission);
  visit("asr_initial_source", self.asrInitialSource);
  visit("asr_initial_normalized_sha256", self.asrInitialNormalizedSHA256);
  visit("asr_initial_reference_match", self.asrInitialReferenceMatch);
  visit("transcript_review_selected_source", self.transcriptReviewSelectedSource);
  visit("transcript_review_recovered", self.transcriptReviewRecovered);
  visit("authoritative_transcript", self.authoritativeTranscript);
  visit("authoritative_transcript_sha256", self.authoritativeTranscriptSHA256);
  visit("protected_atom_count", self.protectedAtomCount);
  visit("protected_atom_match_count", self.protectedAtomMatchCount);
  visit("forbidden_atom_count", self.forbiddenAtomCount);
  visit("forbidden_atom_match_count", self.forbiddenAtomMatchCount);
  visit("orchestrator_terminal_count", self.orchestratorTerminalCount);
  visit("orchestrator_outcome", self.orchestratorOutcome);
  visit("orchestrator_session_action", self.orchestratorSessionAction);
  visit("orchestrator_control_kind", self.orchestratorControlKind);
  visit("sealed_envelope_observed", self.sealedEnvelopeObserved);
  visit("response_id", self.responseID);
  visit("response_turn_id", self.responseTurnID);
  // Unsigned, unlike the counts; the visitor sees the declared type, so decoding asks for a
  // std::uint64_t here, as it does for policy_mode_generation.
  visit("response_generation", self.responseGeneration);
  visit("response_outcome", self.responseOutcome);
  visit("canonical_text", self.canonicalText);
  visit("canonical_text_sha256", self.canonicalTextSHA256);
  visit("spoken_summary", self.spokenSummary);
  visit("language", self.language);
  visit("sensitivity", self.sensitivity);
  visit("delivery_hint", self.deliveryHint);
  visit("envelope_identity_sha256", self.envelopeIdentitySHA256);
  visit("reply_policy_observed", self.replyPolicyObserved);
  visit("policy_speech", self.policySpeech);
  visit("policy_text", self.policyText);
  visit("policy_earcon", self.policyEarcon);
  visit("policy_retention", self.policyRetention);
  visit("policy_mode_generation", self.policyModeGeneration);
  visit("projection_observed", self.projectionObserved);
  visit("projection_surface", self.projectionSurface);
  visit("projection_cancelled", self.projectionCancelled);
  // The nine counts from here to render_only_receipt_count share their names with the receipt's,
  // but this walk copies nothing from a SyntheticQAProjectionReceipt: whoever fills the result has
  // to set them.
  visit("send_count", self.sendCount);
  visit("text_mutation_count", self.textMutationCount);
  visit("clipboard_mutation_count", self.clipboardMutationCount);
  visit("provider_dispatch_count", self.providerDispatchCount);
  visit("memory_write_count", self.memoryWriteCount);
  visit("screen_capture_count", self.screenCaptureCount);
  visit("session_start_count", self.sessionStartCount);
  visit("owner_state_mutation_count", self.ownerStateMutationCount);
  visit("render_only_receipt_count", self.renderOnlyReceiptCount);
  visit("semantic_speech_projection_count", self.semanticSpeechProjectionCount);
  visit("speech_queue_attempt_count", self.speechQueueAttemptCount);
  visit("provider_baseline_observed", self.providerBaselineObserved);
  visit("dynamic_provider_request_count", self.dynamicProviderRequestCount);
  visit("dynamic_provider_settled_count", self.dynamicProviderSettledCount);
  visit("fixed_provider_request_count", self.fixedProviderRequestCount);
  visit("fixed_provider_settled_count", self.fixedProviderSettledCount);
  visit("provider_requests_drained", self.providerRequestsDrained);
  visit("speech_lane_drained", self.speechLaneDrained);
  visit("first_non_silent_render_sample", self.firstNonSilentRenderSample);
  visit("render_outcome", self.renderOutcome);
  visit("no_speech_zero_egress_observed", self.noSpeechZeroEgressObserved);
  visit("correlation_digest", self.correlationDigest);
  visit("barge_probe_requested", self.bargeProbeRequested);
  visit("barge_probe_first_sample", self.bargeProbeFirstSample);
  visit("barge_probe_interrupted", self.bargeProbeInterrupted);
  visit("runtime_initialization_count", self.runtimeInitializationCount);
  visit("context_retrieval_count", self.contextRetrievalCount);
  visit("correction_mutation_count", self.correctionMutationCount);
  visit("external_voice_queue_count", self.externalVoiceQueueCount);
  visit("semantic_speech_violation_count", self.semanticSpeechViolationCount);
  visit("production_orchestrator_path_tested", self.productionOrchestratorPathTested);
  visit("response_envelope_path_tested", self.responseEnvelopePathTested);
  visit("reply_policy_path_tested", self.replyPolicyPathTested);
  visit("render_only_projection_tested", self.renderOnlyProjectionTested);
  visit("physical_fn_tested", self.physicalFnTested);
  visit("physical_acoustics_tested", self.physicalAcousticsTested);
  visit("audio_input_tap_tested", self.audioInputTapTested);
  visit("hardware_resampler_tested", self.hardwareResamplerTested);
  visit("tcc_tested", self.tccTested);
  visit("aec_tested", self.aecTested);
  visit("passed", self.passed);
  visit("failure_code", self.failureCode);
}

}  // namespace

// Zero passes, so a default receipt does; a single -1 in one of the nine fails the whole receipt.
bool SyntheticQAProjectionReceipt::countsAreNonnegative() const {
  return sendCount >= 0 && textMutationCount >= 0 && clipboardMutationCount >= 0 && providerDispatchCount >= 0 &&
         memoryWriteCount >= 0 && screenCaptureCount >= 0 && sessionStartCount >= 0 &&
         ownerStateMutationCount >= 0 && renderOnlyReceiptCount >= 0;
}

// A sum of 0 shows that no effect was counted only once countsAreNonnegative() holds: sendCount 1
// and memoryWriteCount -1 also add up to 0. With renderOnlyReceiptCount 1 and the other counts 0
// the sum stays 0.
std::int64_t SyntheticQAProjectionReceipt::effectCountSum() const {
  return sendCount + textMutationCount + clipboardMutationCount + providerDispatchCount + memoryWriteCount +
         screenCaptureCount + sessionStartCount + ownerStateMutationCount;
}

json::OrderedMembers SyntheticQATurnResult::toJson() const {
  json::OrderedMembers members;
  // Only reserves room; a field list longer than this constant would still be encoded in full.
  members.reserve(kFieldCount);
  // The generic lambda takes strings, flags and integers alike, and the members keep the order of
  // the walk. The keys are string literals, so the views stay valid after the lambda returns.
  forEachField(*this, [&members](std::string_view key, const auto& value) { members.emplace_back(key, value); });
  return members;
}

std::string SyntheticQATurnResult::encoded() const { return qa::writeDeclared(toJson()); }

// The asObject() call is there for its check alone, its result being dropped. Types are checked
// but values are not: a document with schema_version 3 decodes to schemaVersion 3, and judging
// that is left to the caller.
SyntheticQATurnResult SyntheticQATurnResult::fromJson(const json::Value& object) {
  (void)json::asObject(object);
  // Returned only after the last field: when a lookup throws, the partly filled local goes with it
  // and the caller gets no result.
  SyntheticQATurnResult result;
  forEachField(result, [&object](std::string_view key, auto& value) {
    // decltype(value) is a reference such as std::int64_t&, so the reference is stripped to name
    // the type to read. Changing a field's type in the struct thus changes what the decoder asks
    // for, with no edit here.
    value = json::get<std::remove_reference_t<decltype(value)>>(object, key);
  });
  return result;
}

}  // namespace roridud

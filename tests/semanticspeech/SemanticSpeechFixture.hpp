#pragma once

// One answer's agent-loop round (request, plan, deltas, final, every receipt chained), its sealed envelope and the
// values early speech is opened under, for the stream's and the session's tests.

#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Task.hpp"
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"
#include "voiceturn/VoiceTurnRoundBuilder.hpp"

namespace roridud::semantic_speech_test {

inline const std::string kTurn = "3f2a9c1e-7b4d-4e8a-9c6f-1a2b3c4d5e6f";
inline constexpr std::uint64_t kGeneration = 7;
inline constexpr std::uint64_t kEpoch = 11;

inline ResolvedVoiceSnapshot voice(std::uint64_t revision = 1) {
  ResolvedVoiceSnapshot v;
  v.profileRevision = revision;
  v.catalogDigest = std::string(64, 'a');
  v.certificationReceiptDigest = std::string(64, 'b');
  v.rendererBindingDigest = std::string(64, 'c');
  v.provider = "fake";
  v.providerModel = "model";
  v.providerReferenceID = "reference";
  v.providerReferenceDigest = std::string(64, 'd');
  v.sampleRate = 24'000;
  v.supportedLanguages = {"en"};
  v.language = "en";
  return v;
}

inline ResponseEnvironment safeEnvironment() { return ResponseEnvironment{false, false, true, 4, std::string(64, 'e')}; }
inline const ResponseModeSnapshot kMode{ResponseMode::automatic, 3};

inline AgentLoopRequest request(std::optional<AgentLoopRequestedSurface> surfaceOverride = std::nullopt,
                                const std::string& attempt = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d") {
  return AgentLoopRequest(AgentLoopIdentity(kTurn, kTurn, kGeneration, 0, attempt), 30'000,
                          AgentLoopAuthoritativeTranscript("what is it", "en", AgentLoopTranscriptSource::streaming),
                          AgentLoopContext(kEpoch, {}, {}, std::nullopt, AgentLoopResponseMode::automatic,
                                           surfaceOverride, {}, *AgentLoopValidation::capabilityDigest({}), {}),
                          {});
}

// One round: its request, the builder of its events, and the plan event.
struct Round {
  explicit Round(const json::Value& planChanges = json::Value::object(),
                 std::optional<AgentLoopRequestedSurface> surfaceOverride = std::nullopt)
      : req(request(surfaceOverride)), builder(req, voice_turn_test::planJSON(planChanges)), plan(builder.plan()) {}

  [[nodiscard]] SemanticResponseStreamOpen open(ResponseEnvironment environment = safeEnvironment(),
                                                ResponseSensitivity sensitivity = ResponseSensitivity::personal) const {
    return SemanticResponseStreamOpen("answer-" + kTurn + "-" + std::to_string(kGeneration), req, plan, kMode, kEpoch,
                                      sensitivity, std::move(environment), voice());
  }

  // The answer sealed as the application seals it.
  [[nodiscard]] ResponseEnvelope seal(const std::string& text, std::optional<std::string> summary = std::nullopt,
                                      ResponseDeliveryHint hint = ResponseDeliveryHint::voice) const {
    QuestionAnswerResponseInput input;
    input.question = "what is it";
    input.canonicalAnswer = text;
    input.gatewaySpokenSummary = std::move(summary);
    input.turnID = kTurn;
    input.generation = kGeneration;
    input.containsPersonalContext = true;
    input.languageOverride = "en";
    input.deliveryHint = hint;
    input.preserveCanonicalBytes = true;
    input.sealedAt = Date::fromUnixSeconds(1'800'000'000);
    return QuestionAnswerResponsePlanner::plan(std::move(input)).envelope;
  }

  AgentLoopRequest req;
  voice_turn_test::RoundBuilder builder;
  AgentLoopTurnPlanEvent plan;
};

inline ResponseDeliveryPlan deliveryPlan(ResponseSpeechProjection speech) {
  ResponseDeliveryPlan plan;
  plan.speech = speech;
  plan.modeGeneration = kMode.generation;
  return plan;
}

// A task started on an executor: `done` once it finished, with its value.
template <class T>
struct Started {
  bool done = false;
  std::optional<T> value;
};

template <class T>
std::shared_ptr<Started<T>> start(ManualExecutor& executor, Task<T> task) {
  auto started = std::make_shared<Started<T>>();
  spawn<T>(executor, std::move(task), [started](Outcome<T> outcome) {
    started->done = true;
    started->value = std::move(outcome).value();
  });
  executor.runUntilIdle();
  return started;
}

inline void drive(ManualExecutor& executor, Task<void> task) {
  spawn<void>(executor, std::move(task), [](Outcome<void>) {});
  executor.runUntilIdle();
}

}  // namespace roridud::semantic_speech_test

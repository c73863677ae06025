/*
 * Shared ground for the spoken-answer tests: it runs the issuer, the projection, the delivery
 * coordinator and the registrations against a host that writes effects down as strings instead of
 * performing them. A test sets plain fields such as the mode, the lock flag or the host's session
 * turn, then calls project(). The issuer and the projection read those fields through lambdas, so
 * a change made beforehand takes effect without rebuilding anything. Results are then read from
 * the host's entries, the captured speech and the recorded slip. The lambdas capture the fixture's
 * address, so it has to stay where it was built.
 */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PrivacyEffectFence.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"
#include "unifiedturn/CertifiedVoices.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"
#include "spokenanswer/UnifiedResponseProjection.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud::spoken_answer_test {

using namespace std::chrono_literals;

// Generation 2 matters to tests that move the turn on: a reference with the same id and generation
// 3 counts as another turn. The parse result is dereferenced at once, so the literal has to remain
// a valid UUID.
inline const TurnReference kTurn{*Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7"), 2, TurnMode::dictate};

// The application as the answer sees it: state the test sets, every effect written down in order.
class RecordingHost final : public UnifiedResponseHost {
 public:
  // Keeps a reference, so the fence has to outlive the host; the fixture ensures this by declaring
  // the fence first.
  explicit RecordingHost(const PrivacyEffectFence& fence) : fence_(fence) {}

  std::optional<TurnReference> activeSessionTurn() const override { return sessionTurn; }
  std::optional<TurnReference> pendingDictationTurn() const override { return pendingTurn; }
  std::uint64_t acceptedPhysicalFnBoundaryGeneration() const override { return fnBoundary; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const override {
    // With a turn given, that turn must still be the session turn as well; without one the fence
    // alone decides.
    return fence_.acceptedEpoch(permit).has_value() && (!turn || sessionTurn == turn);
  }
  bool settleSessionTurn(const TurnReference&, SettlementOutcome outcome) override {
    // Any outcome other than delivered is written as aborted, so this entry cannot tell further
    // outcomes apart.
    calls.push_back(outcome == SettlementOutcome::delivered ? "settle delivered" : "settle aborted");
    return true;
  }
  void cancelLedgerTurn(const TurnReference&) override { calls.push_back("ledger cancel"); }
  void setState(AppState state, std::optional<std::string> detail) override {
    // The entry is the state word, a space and the detail, and it ends at the space when there is
    // no detail. The tests build their expected strings to the same pattern, so a change here has
    // to be made there too. States other than speaking and idle share one word.
    calls.push_back(std::string(state == AppState::speaking ? "speaking " : state == AppState::idle ? "idle " : "state ") +
                    detail.value_or(""));
  }
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult&, const TurnReference&,
                                const std::string& detail) override {
    // The separator is part of what the admission tests compare: text "A" with detail "B" is
    // recorded as "result slip A | B".
    calls.push_back("result slip " + text + " | " + detail);
  }
  void reportRecentResultUnavailable() override { calls.push_back("recent result unavailable"); }
  void log(std::string_view line) override { logs.emplace_back(line); }
  std::optional<BoundedConversationTurnHandle> boundedConversationTurn() const override { return conversation; }
  void stopBoundedConversationFailSafe() override { calls.push_back("stop conversation"); }
  bool authorizesContextEvidence(const TurnReference&, const std::string&, const std::vector<std::string>&) const override {
    // No evidence is ever authorized here, so an answer that names a snapshot for its local
    // evidence ends with the invalid-binding reason.
    return false;
  }
  void revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation) override {
    calls.push_back("revoke semantic session");
  }
  bool boundedConversationSemanticPlaybackMatches(const BoundedConversationTurnHandle& handle,
                                                  const std::string&) const override {
    // An empty conversation compares unequal to any handle, so without one this is false even when
    // semanticPlayback is set.
    return semanticPlayback && conversation == handle;
  }
  bool boundedConversationSemanticReplySealed(const BoundedConversationTurnHandle&, const std::string&,
                                              const std::string&, const BoundedConversationSemanticFinalProjection&,
                                              bool sealedSpeechPlanned,
                                              const std::optional<SemanticSealedSpeechProjection>& rest,
                                              PrivacyEffectPermit) override {
    // The rest is appended as it stands: with planned speech and a rest of " More." the entry
    // reads "reply sealed with speech rest More."
    calls.push_back(std::string("reply sealed") + (sealedSpeechPlanned ? " with speech" : "") +
                    (rest ? " rest" + rest->text : ""));
    return true;
  }
  void recordBoundedConversationSemanticFinalProjection(const BoundedConversationSemanticFinalProjection& projection,
                                                        const std::string&) override {
    finalProjections.push_back(projection);
  }
  void cancelBoundedConversationSemanticPlaybackForFailure() override { calls.push_back("cancel playback"); }
  void idleAfterSpeech() override { calls.push_back("idle after speech"); }
  void boundedConversationReplyDelivered(const BoundedConversationTurnHandle&, const std::string&,
                                         const std::string& assistantText,
                                         const std::optional<std::string>& correlationID) override {
    // The presence of the correlation ID is what separates the two entries; its value is not
    // recorded.
    calls.push_back("conversation reply " + assistantText + (correlationID ? " spoken" : " shown"));
  }

  // Both turns start as kTurn, the turn that project() passes, so an answer is current unless a
  // test changes one of them.
  std::optional<TurnReference> sessionTurn = kTurn;
  std::optional<TurnReference> pendingTurn = kTurn;
  std::uint64_t fnBoundary = 3;
  std::optional<BoundedConversationTurnHandle> conversation;
  // The conversation holds the semantic playback of the answer.
  bool semanticPlayback = false;
  std::vector<BoundedConversationSemanticFinalProjection> finalProjections;
  // Effects of different kinds share one list, so a test can compare their order; an exact match
  // also catches an effect that came twice or was not expected.
  std::vector<std::string> calls;
  std::vector<std::string> logs;

 private:
  const PrivacyEffectFence& fence_;
};

// A real voice runtime with a certified male voice (English and Chinese), a real fence, issuer, coordinator and
// registrations; the mode, the route and the lock state are the test's.
struct SpokenAnswerFixture : voice_test::CertifiedVoices {
  SpokenAnswerFixture() {
    // Runs while the delivery is under way. The registrations are gone by the time project()
    // returns, so the permit is held by shared pointer and the selection copied by value for
    // checks afterwards.
    ports.ports->onSpeech = [this](const SealedSpeechProjection& projection) {
      // What the sealed speech port sees while the coordinator runs: the registrations of this response.
      const std::string& id = projection.envelope.responseID();
      spoken.push_back(projection);
      registeredPermit = registrations.permit(id);
      registeredSelection = registrations.selection(id) ? std::optional(*registrations.selection(id)) : std::nullopt;
    };
  }

  // The route is an argument because the projection asks for the environment of a route it names.
  // A route without identity leaves the digest unset.
  [[nodiscard]] ResponseEnvironment environmentOf(const AudioOutputRouteSnapshot& r) const {
    ResponseEnvironment environment;
    environment.isLocked = locked;
    environment.audioRouteAcceptable = r.acceptable;
    environment.audioRouteGeneration = r.generation;
    if (r.identity) environment.audioRouteIdentity = r.identity->digest();
    return environment;
  }
  // The speech gate's picture: semantic audio only in `auto`, on an acceptable route.
  [[nodiscard]] ProductAudioPolicySnapshot audioPolicy() const {
    ProductAudioPolicySnapshot policy;
    policy.generation = mode.generation;
    policy.semanticAllowed = mode.mode == ResponseMode::automatic;
    policy.earconAllowed = mode.mode != ResponseMode::fullySilent;
    // Follows the fixture's route unless a test sets gateRouteGeneration. With 5 there, the gate
    // sees a route that has moved while the issuer and the plan still see the earlier generation.
    policy.audioRouteGeneration = gateRouteGeneration.value_or(route.generation);
    policy.audioRouteAcceptable = route.acceptable && route.identity.has_value();
    return policy;
  }

  [[nodiscard]] ResolvedVoiceSnapshot voice(std::string_view language = "en") const {
    return voices->resolve(language, VoiceProfileID::malePrimary, std::nullopt, clock.wallNow(),
                           AppVoiceRuntime::continuousNanoseconds(clock));
  }

  // Without a conversation the outcome keeps its default. After converse() the answer carries the
  // converse outcome and asks to continue that conversation by its ID in lower case;
  // host.conversation has to be set to the same handle separately.
  [[nodiscard]] VoiceTurnResponse answer(std::string text = "Two plus two is four.") const {
    VoiceTurnResponse response;
    response.canonicalText = std::move(text);
    response.language = "en";
    response.voiceProfileOverride = VoiceProfileID::malePrimary;
    if (conversing) {
      response.outcome = AgentLoopOutcome::converse;
      response.sessionTransition = AgentLoopSessionTransition{AgentLoopSessionAction::continueSession,
                                                              conversing->conversationID.lowercaseString()};
    }
    return response;
  }
  // Answers continue the bounded conversation of `handle`.
  void converse(const BoundedConversationTurnHandle& handle) { conversing = handle; }
  [[nodiscard]] TurnFinalResult source() const {
    TurnFinalResult result;
    result.rawText = "What is two plus two?";
    result.finalText = result.rawText;
    return result;
  }
  // Takes the fence's permit at the time of the call. A test that needs a stale permit has to
  // fetch it before revoking the fence and call the projection itself.
  void project(const VoiceTurnResponse& response) {
    projection.projectUnifiedResponse(response, source(), kTurn, *fence.currentPermit());
  }

  // Members are built in the order they are declared. The fence precedes the host and the issuer,
  // and the coordinator, registrations and issuer precede the projection, because the later ones
  // are handed the earlier ones.
  PrivacyEffectFence fence{5};
  RecordingHost host{fence};
  std::optional<BoundedConversationTurnHandle> conversing;
  ResponseModeSnapshot mode{ResponseMode::automatic, 9};
  bool locked = false;
  std::optional<std::uint64_t> gateRouteGeneration;
  // The coordinator accepts a generation equal to this one. Changing just mode.mode keeps
  // generation 9 and so stays current; setting this to 10 makes a plan made under 9 stale.
  std::uint64_t currentModeGeneration = 9;

  testing::RecordingPorts ports;
  std::vector<std::string> slipLog;
  std::shared_ptr<testing::RecordingResultSlip> slip = std::make_shared<testing::RecordingResultSlip>(slipLog);
  ResponseDeliveryCoordinator coordinator{slip, ports.ports,
                                          [this](std::uint64_t g) { return g == currentModeGeneration; }};
  PendingResponseVoices registrations;
  std::vector<SealedSpeechProjection> spoken;
  std::shared_ptr<TurnVoiceAudioPermit> registeredPermit;
  std::optional<PendingResponseVoices::Selection> registeredSelection;

  TurnVoiceAudioPermitIssuer issuer{TurnVoiceAudioPermitIssuer::Dependencies{
      fence, [this] { return host.fnBoundary; }, [this] { return static_cast<const AppVoiceRuntime*>(voices.get()); },
      [this] { return mode; }, [this] { return environmentOf(route); }}};
  UnifiedResponseProjection projection{UnifiedResponseProjection::Dependencies{
      host, coordinator, registrations, issuer, clock,
      [this] { return static_cast<const AppVoiceRuntime*>(voices.get()); }, [this] { return mode; },
      [this] { return route; }, [this](const AudioOutputRouteSnapshot& r) { return environmentOf(r); },
      [](const TurnReference&) { return UnifiedResponseProjection::VoiceOverrides{}; },
      [this] { return audioPolicy(); }, [this](PrivacyEffectPermit permit) { return fence.acceptedEpoch(permit); },
      [this](const SemanticSealedSpeechProjection& continuation, PrivacyEffectPermit permit) {
        // Tests that do not deal with a partly spoken answer may leave the handler unset. It is
        // declared below the projection, so this callback may run only once the fixture is fully
        // built.
        if (onContinuation) onContinuation(continuation, permit);
      }}};
  // The rest of a partly spoken answer, when the test speaks it.
  std::function<void(const SemanticSealedSpeechProjection&, PrivacyEffectPermit)> onContinuation;
};

}  // namespace roridud::spoken_answer_test

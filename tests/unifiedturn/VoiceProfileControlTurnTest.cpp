/*
 * Runs spoken voice controls and local voice replies end to end against real runtime, store and
 * coordinator objects, with recording doubles at the edges. One harness builds the object graph,
 * speaks a phrase or delivers a reply, drains the executors, settles the physical speech outcome
 * the test picked, and leaves texts, events, menus and counters to be checked. The callbacks given
 * to the objects under test read the harness's members at call time, so a test arranges a
 * situation by changing a member, even while a reply is being planned. Speech completes in two
 * steps: the reply reaches the speech port, then the awaited observation is settled by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CertifiedVoices.hpp"
#include "UnifiedVoiceTurnTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "response_envelope/EnvelopeFixtures.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "speech/VoiceProfileControlPresentation.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::unified_turn_test {
namespace {

using Heard = ExactSpeechPhysicalOutcome;

// The owner's preference file, whose saves the test can make fail.
class FlakyPreferenceFile final : public VoicePreferencePersisting {
 public:
  explicit FlakyPreferenceFile(std::filesystem::path folder) : file_(std::move(folder)) {}
  std::optional<VoicePreference> load(std::string_view owner) override { return file_.load(owner); }
  void save(const VoicePreference& preference) override {
    // Throws before the real file is touched, so a failed save leaves the stored preference
    // exactly as it was.
    if (failSaves) throw std::runtime_error("disk full");
    file_.save(preference);
  }
  bool failSaves = false;

 private:
  VoicePreferenceFilePersistence file_;
};

// What reached the speech port or the slip of one local reply.
struct HeardReply {
  std::string text;
  // Both overrides are copied while the reply is being spoken, because the registrations they come
  // from are gone once delivery ends. Absent means that no selection was registered or that it
  // carried no override.
  std::optional<VoiceProfileID> turnOverride;
  std::optional<VoiceProfileID> sessionOverride;
  bool withPermit = false;
};

// Spoken voice controls from the final result through the controller, the orchestrator and the closure adapter to
// the application's host controls over a real voice runtime (its preference file in a private folder) and the
// local reply over a real delivery coordinator; speech, the tray and the observer are recording doubles.
class VoiceControlTurn {
 public:
  // With `maleCertified` false the built-in catalog is used, in which the male voice is only a
  // candidate: it can be chosen, but its answers stay text.
  explicit VoiceControlTurn(bool maleCertified = true) {
    char pattern[] = "/tmp/roridud-voice-control-XXXXXX";
    // mkdtemp writes the unique name into its argument, so the pattern has to be a writable array
    // and not a string literal.
    folder = mkdtemp(pattern);
    preferences = std::make_shared<FlakyPreferenceFile>(folder / "prefs");
    voices = AppVoiceRuntime::production(
        "owner_a",
        [this, maleCertified] {
          return maleCertified ? voice_test::certifiedMaleCatalog(certified.lifetime)
                               : VoiceProfileCatalog::builtIn(voice_test::maleReference, 1, 1);
        },
        preferences, certified.clock);
    modes = std::make_unique<ResponseModeStore>(
        std::make_shared<ResponseModeFilePersistence>(folder / "response-mode.json"));
    (void)modes->set(ResponseMode::automatic);
    // The members are passed as lambdas and not as values, so a test can change `nothingCaptures`,
    // `fnBoundary` or the session turn after construction and the next check sees it.
    local = std::make_unique<LocalVoiceProfileResponse>(LocalVoiceProfileResponse::Dependencies{
        fixture.main, certified.clock, [this] { return fixture.app.sessionTurn; }, [this] { return nothingCaptures; },
        [this](PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) {
          return fixture.app.acceptsPrivacyEffect(permit, turn);
        },
        [this] { return fnBoundary; }, [this] { return modes->snapshot(); }, [this] { return environment(); },
        [this](const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode, PrivacyEffectPermit,
               std::optional<VoiceProfileID>, std::optional<VoiceProfileID>,
               std::uint64_t) -> std::shared_ptr<TurnVoiceAudioPermit> {
          // The hook runs before the permit exists, in the middle of planning. A test uses it to
          // move the fn boundary or end the session after the first checks have passed.
          if (whilePermitting) whilePermitting();
          // Modes other than automatic get no permit, which is what turns a reply into a shown one
          // or a refusal.
          if (mode.mode != ResponseMode::automatic) return nullptr;
          issued = std::make_shared<TurnVoiceAudioPermit>(TurnVoiceAudioPermitPurpose::standard, envelope, mode, 5,
                                                          certified.route, ResolvedVoiceSnapshot{},
                                                          [] { return std::nullopt; });
          // The permit can be asked about its answer only with the same envelope and mode
          // snapshot, so both are kept beside it.
          issuedFor.emplace(envelope, mode);
          return issued;
        },
        [this](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
          return coordinator.deliver(envelope, plan, ResponseDeliveryInvocation::initial);
        },
        [this](const std::string& correlationID, double) -> std::optional<ExactSpeechOutcomeObservation> {
          // One pending observation per correlation, as the speech coordinator keeps them.
          if (awaiting) return std::nullopt;
          observed.push_back(correlationID);
          // A fresh promise replaces the settled one, since a promise can be settled just once and
          // one harness may await several utterances.
          heard.emplace();
          awaiting = true;
          // Cancelling settles the observation as cancelled, so whoever awaits it resumes instead
          // of hanging. It also clears `awaiting`, which frees the slot for a later observation.
          return ExactSpeechOutcomeObservation(heard->future(), [this] {
            ++observationCancels;
            hear(Heard::of(Heard::Kind::cancelled));
          });
        },
        fixture.voices});
    controls = std::make_unique<UnifiedHostControlApplication>(UnifiedHostControlApplication::Dependencies{
        fixture.main, fence, fixture.app, *modes,
        [](const ResponseModeSnapshot&, UnifiedHostControlApplication::AudioCompletion) {},
        [this](UnifiedHostControlApplication::AudioCompletion completion) {
          // The stop completes at once with a muted receipt, so a control that contains its audio
          // can finish without a real audio system.
          ++stops;
          completion({AudioPolicyTransitionReceipt::Kind::muted, std::nullopt});
        },
        [this]() -> std::optional<ResponseEnvelope> {
          // The front of the buffer serves as the last answer. Anything stored after the agent's
          // answer could therefore take its place in a copy.
          std::vector<ResponseEnvelope> recent = kept.recent();
          if (recent.empty()) return std::nullopt;
          return recent.front();
        },
        {}, {},
        [this](std::string text, TextDeliveryGenerationFence, std::function<bool()> authorize,
               std::function<void(ExplicitClipboardCopyOutcome)> completion) {
          // Authority is asked for at the moment of copying. A refusal reports failure and leaves
          // `copied` untouched.
          if (!authorize()) return completion(ExplicitClipboardCopyOutcome::failed);
          copied.push_back(std::move(text));
          completion(ExplicitClipboardCopyOutcome::copied);
        },
        {}, {}, [](std::string_view) {}, [this] { return fnBoundary; }, {}, {}, &fixture.voices,
        [this] { return voices.get(); }, &certified.clock, [this] { ++voiceChanges; },
        [this](const AppVoiceRuntime::MenuSnapshot& snapshot, bool) { menus.push_back(snapshot); },
        SignedAppObserverV2ProductEvents(&recorded),
        [this] { return conversation; }, local.get()});
    // The application's retention port: what the plan asks to keep becomes the last answer.
    ports->onRetention = [this](const SealedRetentionProjection& projection) {
      // An ephemeral answer is reported as not requested and stays out of the buffer, so it cannot
      // become the last answer.
      if (projection.plan == ResponseRetentionPlan::ephemeral) return ResponseRetentionReceipt::notRequested;
      return kept.store(projection.envelope) ? ResponseRetentionReceipt::retained : ResponseRetentionReceipt::unavailable;
    };
    ports->onSpeech = [this](const SealedSpeechProjection& projection) {
      const std::string& id = projection.envelope.responseID();
      // Selection and permit are looked up by response ID while the reply is still registered.
      // Looking them up after delivery would find nothing.
      const auto* selection = fixture.voices.selection(id);
      replies.push_back({projection.envelope.canonicalText(), selection ? selection->turnOverride : std::nullopt,
                         selection ? selection->sessionOverride : std::nullopt,
                         fixture.voices.permit(id) != nullptr});
    };
    fixture.hostControlExecutor = [this](const TurnReference& turn, PrivacyEffectPermit permit) {
      return std::make_shared<ClosureHostControlAdapter>(controls->operation(turn, permit));
    };
    fixture.makeController();
    fixture.answerWith("unused");
  }
  ~VoiceControlTurn() {
    // The controller goes first and the queues are drained while the members its work refers to
    // still exist. The folder is removed last, so no drained work finds its preference file
    // missing.
    fixture.controller.reset();
    fixture.settle();
    std::filesystem::remove_all(folder);
  }

  // Speaks `phrase`; an awaited utterance is heard as `heardAs` once it reached the speech port.
  VoiceTurnTerminalOutcome speak(const std::string& phrase) {
    // Earlier outcomes are dropped, so the last one projected belongs to this phrase and an empty
    // list means that the turn did not end.
    fixture.app.projected.clear();
    fixture.start(finalResult(phrase));
    // A control that awaits speech has no outcome yet at this point. Settling the observation and
    // draining again lets it finish; a control that awaits nothing skips this step.
    if (awaiting && !replies.empty()) {
      hear(heardAs);
      fixture.settle();
    }
    if (fixture.app.projected.empty()) throw std::runtime_error("no outcome");
    return fixture.app.projected.back().outcome;
  }

  // The awaited utterance's physical outcome.
  void hear(Heard outcome) {
    // Taking the flag down first makes a second call harmless: an utterance already heard cannot
    // be settled again by a late cancellation, nor the other way round.
    if (!std::exchange(awaiting, false)) return;
    (void)heard->trySettle(Outcome<Heard>::success(outcome));
  }

  // A local reply delivered directly; its error code, "" when it returned.
  std::string reply(LocalVoiceProfileResponse::Request request) {
    std::optional<Outcome<void>> result;
    spawn<void>(fixture.main, local->deliver(std::move(request)), [&](Outcome<void> outcome) { result = outcome; });
    fixture.settle();
    // A reply that was refused already has its result, so this branch leaves any other observation
    // pending. The test of two replies for one utterance depends on that.
    if (!result && awaiting) {
      hear(heardAs);
      fixture.settle();
    }
    // Still unfinished after the draining. The word matches no error code, so a hanging reply
    // fails its comparison instead of passing as a success.
    if (!result) return "pending";
    try {
      std::move(*result).value();
    } catch (const AgentLoopProtocolError& error) {
      // Just protocol errors become a code. Another exception, a cancellation included, leaves
      // this method and fails the test.
      return error.code();
    }
    return "";
  }
  // A reply in the male voice for the fixture's own turn, under the permit current at the time of
  // the call. Tests start from this valid request and spoil one thing.
  LocalVoiceProfileResponse::Request request(std::string text, bool await = false) {
    return {std::move(text), VoiceProfileID::malePrimary, std::nullopt, kTurn, *fixture.fence.currentPermit(), await,
            true, ResponseSurfaceOverride::both};
  }

  // The owner's choice as a new launch reads it from the preference file.
  [[nodiscard]] VoiceProfileID storedVoice() const {
    // A new persistence object reads the folder again, so what it finds was really written and is
    // not the running runtime's memory.
    VoicePreferenceFilePersistence file(folder / "prefs");
    const auto stored = file.load("owner_a");
    // With nothing stored the female voice is the default, so this value alone does not show that
    // a save took place.
    return stored ? stored->defaultProfileID : VoiceProfileID::femaleOriginal;
  }

  // Declared first and so destroyed last, because many members below hold references to it or to
  // its parts.
  ControllerFixture fixture;
  voice_test::CertifiedVoices certified;
  // The fixture owns the fence. The empty deleter lets it be passed as a shared pointer without
  // being deleted twice.
  std::shared_ptr<PrivacyEffectFence> fence{&fixture.fence, [](PrivacyEffectFence*) {}};
  std::filesystem::path folder;
  std::shared_ptr<FlakyPreferenceFile> preferences;
  std::unique_ptr<AppVoiceRuntime> voices;
  std::unique_ptr<ResponseModeStore> modes;
  // Has to stand before `slip`, whose initializer uses it.
  std::vector<std::string> slipLog;
  std::shared_ptr<testing::RecordingResultSlip> slip = std::make_shared<testing::RecordingResultSlip>(slipLog);
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  // The predicate compares a plan's mode generation with the store's present one. `modes` is still
  // null when this member is initialized, which is fine because the lambda runs only at delivery,
  // after the constructor has filled it.
  ResponseDeliveryCoordinator coordinator{slip, ports,
                                          [this](std::uint64_t g) { return modes->snapshot().generation == g; }};
  LastResponseBuffer kept{OwnerID("owner_a"), fixture.fence.responsePrivacyEpoch(), nullptr};
  std::vector<std::string> copied;
  std::unique_ptr<LocalVoiceProfileResponse> local;
  std::unique_ptr<UnifiedHostControlApplication> controls;
  // Empty means that the turn is outside any bounded conversation.
  std::optional<BoundedConversationTurnHandle> conversation;
  bool nothingCaptures = true;
  // Both the controls and the local replies read this. Raising it during planning stands for a fn
  // press, which makes the reply under way stale.
  std::uint64_t fnBoundary = 1;
  std::function<void()> whilePermitting;
  std::shared_ptr<TurnVoiceAudioPermit> issued;
  std::optional<std::pair<ResponseEnvelope, ResponseModeSnapshot>> issuedFor;
  // Whether the permit issued last still allows planning its answer (a revoked one does not).
  [[nodiscard]] bool issuedPermitLive() const {
    // Needs a permit to have been issued, so callers test `issued` first.
    return issued->permitsPlanning(issuedFor->first, issuedFor->second, environment());
  }
  // An acceptable output route, the one permits are issued for.
  [[nodiscard]] ResponseEnvironment environment() const {
    ResponseEnvironment here;
    // These values come from the same route the permits are issued with. A permit that no longer
    // allows planning was therefore revoked, not put off by a different route.
    here.audioRouteAcceptable = certified.route.acceptable;
    here.audioRouteGeneration = certified.route.generation;
    here.audioRouteIdentity = certified.route.identity->digest();
    return here;
  }
  std::vector<std::string> observed;
  int observationCancels = 0;
  std::optional<Promise<Heard>> heard;
  // True from the start of an observation until it is settled, and so also the guard against a
  // second one.
  bool awaiting = false;
  Heard heardAs = Heard::spoken(1, 2);
  int stops = 0;
  int voiceChanges = 0;
  std::vector<AppVoiceRuntime::MenuSnapshot> menus;
  std::vector<std::pair<std::string, SignedAppObserverV2Attributes>> events;
  // The voice controls' product events, into `events`.
  struct Recorded final : SignedAppObserverV2ProductEventSink {
    // Bound to `events`, which must therefore be declared before the recorder.
    std::vector<std::pair<std::string, SignedAppObserverV2Attributes>>& into;
    explicit Recorded(std::vector<std::pair<std::string, SignedAppObserverV2Attributes>>& events) : into(events) {}
    void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                               std::optional<SignedAppObserverV2SourceClass> /*source*/,
                                               const SignedAppObserverV2Attributes& attributes,
                                               bool /*permit*/) override {
      into.emplace_back(std::string(rawValue(name)), attributes);
    }
  } recorded{events};
  std::vector<HeardReply> replies;
};

// std::get throws when the outcome is of another kind, so tests assert the "control_applied" label
// before calling this. The receipt is reached through the outcome, which must stay alive while the
// reference is used.
const HostControlReceipt& appliedReceipt(const VoiceTurnTerminalOutcome& outcome) {
  return std::get<VoiceTurnTerminalOutcome::ControlApplied>(outcome.value).get();
}

// An unset attribute and a key missing from the table both read as "(absent)", so a misspelt key
// looks like a missing value. A new attribute needs its row here before a test can check it.
std::string attribute(const SignedAppObserverV2Attributes& attributes, const std::string& key) {
  const std::pair<const char*, const std::optional<std::string>*> named[] = {
      {"action", &attributes.action},
      {"outcome", &attributes.outcome},
      {"reason", &attributes.reason},
      {"selectionScope", &attributes.selectionScope},
      {"voiceProfile", &attributes.voiceProfile}};
  for (const auto& [name, value] : named) {
    if (name == key) return value->value_or("(absent)");
  }
  return "(absent)";
}

// Each row starts from a stored voice, speaks one phrase and compares the receipt, the file, the
// menu and the event with one another. The starting voice is set on the runtime directly, past the
// controls, so the counters and records still stand at zero when the phrase is spoken.
TEST(VoiceControlTurn, TheOwnersVoiceIsChosenDurablyAndProvenByTheRevisionItProduced) {
  struct Case {
    const char* phrase;
    bool maleCertified;
    VoiceProfileID before;
    const char* label;
    std::optional<VoiceProfileID> after;  // the stored choice when applied
    const char* reason;                   // the chosen profile's availability
  };
  const std::vector<Case> cases = {
      {"换成男声", true, VoiceProfileID::femaleOriginal, "control_applied", VoiceProfileID::malePrimary, "certified"},
      // Already the default: the same revision, no new one.
      {"use male voice", true, VoiceProfileID::malePrimary, "control_applied", VoiceProfileID::malePrimary, "certified"},
      {"换个声音", true, VoiceProfileID::femaleOriginal, "control_applied", VoiceProfileID::malePrimary, "certified"},
      {"切换声音", true, VoiceProfileID::malePrimary, "control_applied", VoiceProfileID::femaleOriginal, "certified"},
      // A candidate is never toggled to, but may be chosen: its answers then stay text, which the reply says.
      {"toggle voice", false, VoiceProfileID::femaleOriginal,
       "failed code=host_control_voice_alternative_unavailable", std::nullopt, ""},
      {"换成男声", false, VoiceProfileID::femaleOriginal, "control_applied", VoiceProfileID::malePrimary, "candidate"},
  };
  for (const Case& c : cases) {
    VoiceControlTurn turn(c.maleCertified);
    (void)turn.voices->selectOwnerProfile(c.before, turn.certified.clock.wallNow());
    // Read after the starting voice was set, so the difference to the result counts the spoken
    // choice alone.
    const std::uint64_t base = turn.voices->menuSnapshot().preferenceRevision;
    const auto outcome = turn.speak(c.phrase);
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), c.label) << c.phrase;
    // A refused toggle must leave no trace: the file keeps the earlier voice, and neither the
    // speech side nor the observer hears of it.
    if (!c.after) {
      EXPECT_EQ(turn.storedVoice(), c.before) << c.phrase;
      EXPECT_EQ(turn.voiceChanges, 0) << c.phrase;
      EXPECT_TRUE(turn.events.empty()) << c.phrase;
      continue;
    }
    const HostControlReceipt& receipt = appliedReceipt(outcome);
    EXPECT_EQ(receipt.resolvedValue, rawValue(*c.after)) << c.phrase;
    EXPECT_EQ(receipt.baseStateGeneration, base) << c.phrase;
    // From female to male the revision goes from `base` to `base + 1`. Asking for male when it is
    // already male gives `base` again, and the control still counts as applied.
    EXPECT_EQ(receipt.resultStateGeneration, base + (c.before == *c.after ? 0 : 1)) << c.phrase;
    EXPECT_EQ(turn.storedVoice(), *c.after) << c.phrase;
    // The speech side is told once even when the choice equals the present one and the revision
    // stays.
    EXPECT_EQ(turn.voiceChanges, 1) << c.phrase;
    ASSERT_EQ(turn.menus.size(), 1u) << c.phrase;
    EXPECT_EQ(turn.menus.front().selectedID, *c.after) << c.phrase;
    ASSERT_EQ(turn.events.size(), 1u) << c.phrase;
    EXPECT_EQ(turn.events.front().first, "voice.preference");
    EXPECT_EQ(attribute(turn.events.front().second, "voiceProfile"), rawValue(*c.after)) << c.phrase;
    EXPECT_EQ(attribute(turn.events.front().second, "reason"), c.reason) << c.phrase;
    EXPECT_EQ(attribute(turn.events.front().second, "selectionScope"), "owner");
    // Only a voice that cannot speak yet says anything, and only as text.
    EXPECT_TRUE(turn.replies.empty()) << c.phrase;
    if (std::string(c.reason) == "candidate") {
      ASSERT_EQ(turn.slip->presented.size(), 1u) << c.phrase;
      // The expected text is built from the menu's own profile, with the male one last in the
      // list, so the wording can change without breaking this test.
      EXPECT_EQ(turn.slip->presented.front().envelope.canonicalText(),
                VoiceProfileControlPresentation(turn.menus.front().profiles.back(), VoiceSelectionScope::owner)
                    .selectionDetail);
    } else {
      EXPECT_TRUE(turn.slip->presented.empty()) << c.phrase;
    }
  }
}

// What the voice controls say about voices is no answer of the agent's: "copy last answer" after it copies the
// agent's answer, not the control's reply (a voice not certified yet says so in text; a query is spoken).
TEST(VoiceControlTurn, TheLastAnswerStaysTheAgentsAfterAVoiceControlsReply) {
  const struct {
    const char* phrase;
    bool maleCertified;
  } rows[] = {{"换成男声", false}, {"现在是什么声音", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phrase);
    VoiceControlTurn turn(row.maleCertified);
    const ResponseEnvelope answer =
        testing::HeaderFields{}.seal("会议改到周五，地点不变。", std::nullopt, turn.certified.clock.wallNow());
    ASSERT_TRUE(turn.kept.store(answer));
    // Speech and slip are counted together because the two rows answer differently: the
    // uncertified choice is shown and the query is spoken.
    const std::size_t repliesBefore = turn.replies.size() + turn.slipLog.size();
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak(row.phrase)), "control_applied");
    EXPECT_GT(turn.replies.size() + turn.slipLog.size(), repliesBefore) << "the control said nothing";
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("复制上一条回答")), "control_applied");
    // Had the control's reply been retained, it would stand in the buffer beside the agent's
    // answer and could be copied in its place. Exactly one copy, with the agent's text, rules that
    // out.
    EXPECT_EQ(turn.copied, std::vector<std::string>{answer.canonicalText()});
  }
}

// The failure is reported as uncertain, not as failed, with the persistence code underneath. The
// choice in memory must not run ahead of the file, so the menu still shows the female voice.
TEST(VoiceControlTurn, AChoiceThatCannotBeSavedIsUncertainAndChangesNothingElse) {
  VoiceControlTurn turn;
  turn.preferences->failSaves = true;
  const auto outcome = turn.speak("换成男声");
  ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), "control_uncertain");
  EXPECT_EQ(std::get<VoiceTurnTerminalOutcome::ControlUncertain>(outcome.value)->underlyingCode,
            "host_control_persistence_failed");
  EXPECT_EQ(turn.voices->menuSnapshot().selectedID, VoiceProfileID::femaleOriginal);
  EXPECT_EQ(turn.voiceChanges, 0) << "the speech side is not told of a change that did not happen";
  EXPECT_TRUE(turn.menus.empty());
  EXPECT_TRUE(turn.events.empty());
}

TEST(VoiceControlTurn, ABoundedConversationsVoiceIsItsOwnAndNamedOnlyWithinIt) {
  VoiceControlTurn turn;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("这段对话用男声")),
            "failed code=host_control_session_voice_unavailable")
      << "outside a bounded conversation";
  // The handle names the fixture's turn by ID and generation. Both must fit the turn being spoken
  // for the conversation to count as current.
  BoundedConversationTurnHandle handle{*Uuid::parse("11111111-2222-4333-8444-555555555555"), kTurn.id,
                                       kTurn.generation, Uuid::random()};
  turn.conversation = handle;
  // The same turn ID with the next generation is a different turn, so the conversation's voice is
  // refused as if there were no conversation.
  turn.conversation->generation = kTurn.generation + 1;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("这段对话用男声")),
            "failed code=host_control_session_voice_unavailable")
      << "a conversation whose current turn is another";
  turn.conversation = handle;
  ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("这段对话用男声")), "control_applied");
  // The override is stored together with the conversation's ID, which is what limits it to that
  // conversation in the queries below.
  EXPECT_EQ(turn.controls->sessionVoiceOverride(),
            (UnifiedHostControlApplication::SessionVoiceOverride{handle.conversationID, VoiceProfileID::malePrimary}));
  EXPECT_EQ(turn.storedVoice(), VoiceProfileID::femaleOriginal) << "the owner's default stays";
  EXPECT_TRUE(turn.replies.empty()) << "a certified voice needs no word";

  struct Query {
    Uuid conversationID;
    const char* scope;
    VoiceProfileID named;
    std::optional<VoiceProfileID> sessionOverride;
  };
  // The first query stays in the conversation and is answered with its male voice. The second
  // swaps in a random conversation ID, so the stored override no longer fits and the owner's
  // female default is named.
  for (const Query& q : {Query{handle.conversationID, "session", VoiceProfileID::malePrimary, VoiceProfileID::malePrimary},
                         Query{Uuid::random(), "owner", VoiceProfileID::femaleOriginal, std::nullopt}}) {
    turn.conversation->conversationID = q.conversationID;
    // The harness is reused for both queries, so the records are emptied to let the counts below
    // cover one query each.
    turn.replies.clear();
    turn.events.clear();
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("现在是什么声音")), "control_applied") << q.scope;
    const auto snapshot = turn.voices->menuSnapshot();
    // The catalog lists the female voice at index 0 and the male voice at index 1.
    const auto& profile = snapshot.profiles[q.named == VoiceProfileID::femaleOriginal ? 0 : 1];
    ASSERT_EQ(turn.replies.size(), 1u) << q.scope;
    EXPECT_EQ(turn.replies.front().text,
              VoiceProfileControlPresentation(profile, q.sessionOverride ? VoiceSelectionScope::session
                                                                         : VoiceSelectionScope::owner)
                  .queryText);
    EXPECT_EQ(turn.replies.front().sessionOverride, q.sessionOverride) << q.scope;
    EXPECT_TRUE(turn.replies.front().withPermit);
    ASSERT_EQ(turn.events.size(), 1u);
    EXPECT_EQ(turn.events.front().first, "voice.query");
    EXPECT_EQ(attribute(turn.events.front().second, "selectionScope"), q.scope);
    EXPECT_EQ(attribute(turn.events.front().second, "voiceProfile"), rawValue(q.named));
  }
  EXPECT_TRUE(turn.fixture.voices.empty()) << "a reply's registrations end with its delivery";
}

// Heard to the end, the preview is applied, recorded as one event and nothing is stopped. Cut off
// after its first sample, it is uncertain, leaves no event and causes one stop, since part of it
// was already audible.
TEST(VoiceControlTurn, APreviewIsHeardInTheVoiceAskedForAndUncertainWhenCutOff) {
  struct Case {
    Heard heard;
    const char* label;
    int stops;  // containment stops what may still play
  };
  for (const Case& c : {Case{Heard::spoken(1, 2), "control_applied", 0},
                        Case{Heard::interruptedAfterFirstSample(1, SpeechCoordinatorOutcome::dropped),
                             "control_uncertain", 1}}) {
    VoiceControlTurn turn;
    turn.heardAs = c.heard;
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("试听男声")), c.label);
    turn.fixture.settle();
    ASSERT_EQ(turn.replies.size(), 1u);
    EXPECT_EQ(turn.replies.front().text, UnifiedHostControlApplication::kVoicePreviewText);
    EXPECT_EQ(turn.replies.front().turnOverride, VoiceProfileID::malePrimary) << "not the owner's female default";
    EXPECT_TRUE(turn.replies.front().withPermit);
    ASSERT_EQ(turn.observed.size(), 1u);
    // The expected stop count also tells the rows apart: zero stops marks the preview that was
    // heard, the one that is recorded.
    EXPECT_EQ(turn.events.size(), c.stops == 0 ? 1u : 0u);
    EXPECT_EQ(turn.stops, c.stops);
    EXPECT_FALSE(turn.local->observedCorrelationID()) << "the observation ends with the reply";
  }
}

// A control its turn handed to main just before the application went starts only after that: it finds the
// application gone and is refused without touching it (ASan).
TEST(VoiceControlTurn, AControlStartingAfterTheApplicationWentIsRefused) {
  VoiceControlTurn turn;
  turn.fixture.settle();
  const auto operation = turn.controls->operation(kTurn, *turn.fixture.fence.currentPermit());
  const HostControlProposal query("voice_profile.query", std::nullopt);
  std::optional<Outcome<HostControlReceipt>> receipt;
  // The operation starts on the `runs` executor and hands itself over to main. Having two queues
  // is what lets the test stop between the handover and the start.
  spawn<HostControlReceipt>(
      turn.fixture.runs,
      operation(query, kTurn.generation,
                std::make_shared<HostControlEffectAuthority>(query, kTurn.generation, kTurn.idString()),
                CancellationToken()),
      [&](Outcome<HostControlReceipt> outcome) { receipt = std::move(outcome); });
  turn.fixture.runs.runUntilIdle();
  // Exactly one step of main is run. Draining the queue here would let the control finish before
  // the application is destroyed, and the case would not arise.
  ASSERT_TRUE(turn.fixture.main.runOne()) << "main finds the application and starts the control";
  turn.controls.reset();
  // The control's remaining work runs now, after the application's destruction. It has to notice
  // this without reaching through a dangling pointer.
  turn.fixture.settle();
  ASSERT_TRUE(receipt);
  try {
    (void)std::move(*receipt).value();
    // Reached only when the receipt holds a value, which would mean that the control was applied.
    ADD_FAILURE() << "applied without its application";
  } catch (const AgentLoopProtocolError& error) {
    EXPECT_EQ(error.code(), "host_control_runtime_unavailable");
  }
}

TEST(LocalVoiceProfileReply, TheIdentifierIsBoundToTurnVoiceAndText) {
  // The same turn ID and mode with the next generation, so a difference in the identifier can come
  // from the generation alone.
  const TurnReference other{kTurn.id, kTurn.generation + 1, kTurn.mode};
  const json::Value oracle = json::parse(testing::oracleOutput(RORIDUD_AGENT_LOOP_ORACLE, "host-control"));
  // Each oracle row gives turn, generation, profile and text together with the expected
  // identifier. Changing how the identifier is derived breaks these rows even if it still tells
  // its inputs apart.
  for (const json::Value& r : oracle.at("local_replies")) {
    const TurnReference turn{*Uuid::parse(r.at("turn").get<std::string>()), r.at("generation").get<std::uint32_t>(),
                             TurnMode::dictate};
    const std::optional<VoiceProfileID> profile =
        r.at("profile").is_null() ? std::nullopt : fromRawValue<VoiceProfileID>(r.at("profile").get<std::string>());
    EXPECT_EQ(LocalVoiceProfileResponse::responseID(turn, profile, r.at("text").get<std::string>()),
              r.at("response_id").get<std::string>());
  }
  const std::string base = LocalVoiceProfileResponse::responseID(kTurn, VoiceProfileID::malePrimary, "男声，已可用。");
  EXPECT_EQ(base.size(), 40u);
  // Each variant changes one input: the generation, the voice, the voice left out, and the text
  // without its closing full stop. All must differ from the base, so no input is ignored.
  for (const std::string& differing :
       {LocalVoiceProfileResponse::responseID(other, VoiceProfileID::malePrimary, "男声，已可用。"),
        LocalVoiceProfileResponse::responseID(kTurn, VoiceProfileID::femaleOriginal, "男声，已可用。"),
        LocalVoiceProfileResponse::responseID(kTurn, std::nullopt, "男声，已可用。"),
        LocalVoiceProfileResponse::responseID(kTurn, VoiceProfileID::malePrimary, "男声，已可用")}) {
    EXPECT_NE(differing, base);
  }
}

// Every row must end with nothing spoken, shown, registered or observed. The rows differ in when
// the refusal comes: a condition wrong from the start is caught before an observation exists,
// while one that changes during planning has an observation to cancel.
TEST(LocalVoiceProfileReply, ARefusedReplyLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(VoiceControlTurn&, LocalVoiceProfileResponse::Request&)> arrange;
    const char* code;
    // Zero when the reply was refused before it began to observe, one when the change came through
    // `whilePermitting`.
    int cancels;
  };
  const std::vector<Case> cases = {
      {"only white space", [](VoiceControlTurn&, auto& r) { r.text = " \n\t "; }, "host_control_authority_revoked", 0},
      {"another session turn",
       [](VoiceControlTurn& t, auto&) { t.fixture.app.sessionTurn = TurnReference{Uuid::random(), 1, TurnMode::dictate}; },
       "host_control_authority_revoked", 0},
      {"secure input", [](VoiceControlTurn& t, auto&) { t.fixture.app.secureInput = true; },
       "host_control_authority_revoked", 0},
      // A fn press lands while the reply is being planned.
      {"fn boundary moved", [](VoiceControlTurn& t, auto&) { t.whilePermitting = [&t] { ++t.fnBoundary; }; },
       "host_control_authority_revoked", 1},
      {"session ended meanwhile",
       [](VoiceControlTurn& t, auto&) { t.whilePermitting = [&t] { t.fixture.app.sessionTurn.reset(); }; },
       "host_control_authority_revoked", 1},
      // The tray's preview needs no turn, but nothing may capture or own the session.
      {"menu preview while dictating",
       [](VoiceControlTurn& t, auto& r) {
         r.requireActiveTurn = false;
         t.fixture.app.sessionTurn.reset();
         t.nothingCaptures = false;
       },
       "host_control_authority_revoked", 0},
      {"menu preview during a session turn", [](VoiceControlTurn&, auto& r) { r.requireActiveTurn = false; },
       "host_control_authority_revoked", 0},
  };
  for (const Case& c : cases) {
    VoiceControlTurn turn;
    // A copy of its own for each row, since `arrange` may change the request as well as the
    // harness.
    auto request = turn.request("你好，我是 Roridud。这是一段声音试听。", true);
    c.arrange(turn, request);
    EXPECT_EQ(turn.reply(request), c.code) << c.name;
    EXPECT_TRUE(turn.replies.empty()) << c.name;
    EXPECT_TRUE(turn.slip->presented.empty()) << c.name;
    EXPECT_TRUE(turn.fixture.voices.empty()) << c.name;
    EXPECT_EQ(turn.observationCancels, c.cancels) << c.name;
    // Rows refused early issue no permit, so there is nothing to revoke in them.
    if (turn.issued) {
      EXPECT_FALSE(turn.issuedPermitLive()) << c.name << ": a permit issued for it is revoked";
    }
    EXPECT_FALSE(turn.local->observedCorrelationID()) << c.name;
  }
}

// Reaching the speech port is not enough for an awaited reply. It succeeds only when heard to the
// end; a cut after output has its own code, while dropped and timed-out speech share the one for
// unproven speech.
TEST(LocalVoiceProfileReply, TheModeDecidesWhetherItIsHeardAndTheSpeechDecidesWhetherItCounts) {
  struct Case {
    const char* name;
    ResponseMode mode;
    Heard heard;
    const char* code;
    // Whether the reply reached the speech port, not whether it was heard: a timed-out reply
    // counts as spoken here and still fails.
    bool spoken;
  };
  const std::vector<Case> cases = {
      {"heard to the end", ResponseMode::automatic, Heard::spoken(1, 2), "", true},
      {"cut after the first sample", ResponseMode::automatic,
       Heard::interruptedAfterFirstSample(1, SpeechCoordinatorOutcome::dropped),
       "host_control_speech_incomplete_after_output", true},
      {"dropped before playing", ResponseMode::automatic, Heard::of(Heard::Kind::notSpoken),
       "host_control_speech_physical_unproven", true},
      {"timed out", ResponseMode::automatic, Heard::of(Heard::Kind::timedOut), "host_control_speech_physical_unproven",
       true},
      // No permit in a quiet mode: shown instead, and nothing is awaited.
      {"silent", ResponseMode::silent, Heard::of(Heard::Kind::notSpoken), "", false},
  };
  for (const Case& c : cases) {
    VoiceControlTurn turn;
    (void)turn.modes->set(c.mode);
    turn.heardAs = c.heard;
    EXPECT_EQ(turn.reply(turn.request("男声，已可用。", true)), c.code) << c.name;
    EXPECT_EQ(turn.replies.size(), c.spoken ? 1u : 0u) << c.name;
    // An observation is expected just where there is speech. In the silent row one would never be
    // settled, and the reply would hang.
    EXPECT_EQ(turn.observed.size(), c.spoken ? 1u : 0u) << c.name;
    if (!c.spoken) {
      ASSERT_EQ(turn.slip->presented.size(), 1u) << c.name;
      EXPECT_EQ(turn.slip->presented.front().envelope.canonicalText(), "男声，已可用。");
    }
    EXPECT_TRUE(turn.fixture.voices.empty()) << c.name;
    // A delivered reply's permit lives on with the speech it authorizes.
    if (turn.issued) {
      // The opposite of the refused replies: even when the speech was cut or timed out, delivery
      // took place, so the permit is not revoked.
      EXPECT_TRUE(turn.issuedPermitLive()) << c.name;
    }
  }
}

TEST(LocalVoiceProfileReply, ASecondAwaitedReplyOfTheSameUtteranceFindsNoObserverAndLeavesTheFirstAlone) {
  VoiceControlTurn turn;
  std::optional<Outcome<void>> first;
  // Started by hand and not through `reply()`, which would settle the speech and so end the first
  // reply.
  spawn<void>(turn.fixture.main, turn.local->deliver(turn.request("男声，已可用。", true)),
              [&](Outcome<void> outcome) { first = outcome; });
  turn.fixture.settle();
  ASSERT_FALSE(first) << "awaiting its speech";
  const std::optional<std::string> correlation = turn.local->observedCorrelationID();
  ASSERT_TRUE(correlation);
  // The double gives no second observation while one is pending, so this reply fails at once. Its
  // error must not clear the correlation ID, which belongs to the first reply.
  EXPECT_EQ(turn.reply(turn.request("男声，已可用。", true)), "host_control_speech_observer_unavailable");
  EXPECT_EQ(turn.local->observedCorrelationID(), correlation) << "the first reply's observation stays";
  turn.hear(Heard::spoken(1, 2));
  turn.fixture.settle();
  ASSERT_TRUE(first);
  // The first reply still succeeds, which shows that the refused one neither cancelled nor settled
  // its observation.
  EXPECT_FALSE(first->hasError());
  EXPECT_FALSE(turn.local->observedCorrelationID());
}

// True for the cancellation error alone. Success and other errors give false, so a reply that
// failed for a different reason does not pass as stopped.
bool isCancellation(const Outcome<void>& outcome) {
  try {
    // The outcome is copied because reading its value may consume it, and the caller's object is
    // const.
    Outcome<void>(outcome).value();
  } catch (const Error<AsyncError>& error) {
    return error.code() == AsyncError::cancelled;
  } catch (...) {
  }
  return false;
}

// The application's termination stops the replies: one still awaiting its speech (alone, or within a spoken
// preview's turn) ends inside stop() with the cancellation, its observation cancelled, and the speech side's
// late report finds nothing once the reply's owner is gone (ASan).
TEST(LocalVoiceProfileReply, AReplyStillAwaitingItsSpeechEndsWhenTheRepliesStop) {
  {
    VoiceControlTurn turn;
    std::optional<Outcome<void>> result;
    spawn<void>(turn.fixture.main, turn.local->deliver(turn.request("男声，已可用。", true)),
                [&](Outcome<void> outcome) { result = outcome; });
    turn.fixture.settle();
    ASSERT_FALSE(result) << "awaiting its speech";
    ASSERT_EQ(turn.local->outstandingReplies(), 1u);
    // Nothing is drained between this call and the checks below, so the result can only have been
    // set inside stop().
    turn.local->stop();
    ASSERT_TRUE(result) << "it ended inside stop()";
    EXPECT_TRUE(isCancellation(*result));
    EXPECT_EQ(turn.observationCancels, 1);
    EXPECT_EQ(turn.local->outstandingReplies(), 0u);
    EXPECT_FALSE(turn.local->observedCorrelationID());

    std::optional<Outcome<void>> later;
    spawn<void>(turn.fixture.main, turn.local->deliver(turn.request("男声，已可用。")),
                [&](Outcome<void> outcome) { later = outcome; });
    turn.fixture.settle();
    ASSERT_TRUE(later);
    EXPECT_TRUE(isCancellation(*later)) << "a stopped owner starts no reply";
    // The one reply is the first, spoken before the stop. The later one did not reach the speech
    // port.
    EXPECT_EQ(turn.replies.size(), 1u);

    // The controls hold a plain pointer to the replies' owner, so they are destroyed before it.
    // The settling afterwards runs whatever is still queued with both of them gone.
    turn.controls.reset();
    turn.local.reset();
    turn.fixture.settle();
  }
  VoiceControlTurn turn;
  // `start` is used and not `speak`, since `speak` would settle the utterance and leave nothing to
  // stop.
  turn.fixture.start(finalResult("试听男声"));
  ASSERT_EQ(turn.local->outstandingReplies(), 1u) << "the preview waits to be heard";
  ASSERT_TRUE(turn.fixture.app.projected.empty());
  turn.local->stop();
  // Here the draining is needed: the reply ends inside stop(), but the turn around it still has to
  // carry the result to its outcome.
  turn.fixture.settle();
  ASSERT_EQ(turn.fixture.app.projected.size(), 1u) << "the turn came to its end";
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.fixture.app.projected.back().outcome), "control_uncertain");
  EXPECT_TRUE(turn.events.empty()) << "a preview not heard is not recorded";
}

// The tray's preview: a reply of no turn in the voice asked for, delivered at once (nothing of it waits), heard or
// refused: a sample of a voice is never shown nor kept among the recent results, so the silent modes, which would
// not speak it, refuse it too; refused while a dictation captures or once the replies stopped.
TEST(LocalVoiceProfileReply, TheTraysPreviewIsDeliveredAtOnceInTheVoiceAskedFor) {
  struct Case {
    const char* name;
    std::function<void(VoiceControlTurn&)> arrange;
    bool delivered;
    bool spoken;
  };
  const std::vector<Case> cases = {
      {"nothing under way", [](VoiceControlTurn&) {}, true, true},
      {"silent", [](VoiceControlTurn& t) { (void)t.modes->set(ResponseMode::silent); }, false, false},
      {"fully silent", [](VoiceControlTurn& t) { (void)t.modes->set(ResponseMode::fullySilent); }, false, false},
      {"while dictating", [](VoiceControlTurn& t) { t.nothingCaptures = false; }, false, false},
      {"stopped", [](VoiceControlTurn& t) { t.local->stop(); }, false, false},
  };
  for (const Case& c : cases) {
    VoiceControlTurn turn;
    // The tray's preview belongs to no session turn, and a running one would refuse it, so the
    // fixture's turn is removed first.
    turn.fixture.app.sessionTurn.reset();
    std::vector<ResponseRetentionPlan> kept;
    // Replaces the harness's retention port to note the plan of each request. The local `kept`
    // holds plans and hides nothing of the harness's own buffer, which stays `turn.kept`.
    turn.ports->onRetention = [&](const SealedRetentionProjection& projection) {
      kept.push_back(projection.plan);
      return projection.plan == ResponseRetentionPlan::ephemeral ? ResponseRetentionReceipt::notRequested
                                                                  : ResponseRetentionReceipt::retained;
    };
    c.arrange(turn);
    const TurnReference preview{Uuid::random(), 1, TurnMode::dictate};
    // The checks follow without any draining, so delivery and its cleanup must be complete when
    // this call returns. The returned flag tells the tray whether the preview was accepted.
    EXPECT_EQ(turn.local->deliverMenuPreview("你好，我是 Roridud。", VoiceProfileID::malePrimary, preview,
                                             *turn.fixture.fence.currentPermit()),
              c.delivered)
        << c.name;
    ASSERT_EQ(turn.replies.size(), c.spoken ? 1u : 0u) << c.name;
    if (c.spoken) {
      EXPECT_EQ(turn.replies.front().text, "你好，我是 Roridud。");
      EXPECT_EQ(turn.replies.front().turnOverride, VoiceProfileID::malePrimary) << "not the owner's default";
      EXPECT_TRUE(turn.replies.front().withPermit);
    }
    EXPECT_TRUE(turn.slip->presented.empty()) << c.name;
    // True for an empty list as well, so refused rows pass without a retention request; a
    // delivered one may ask only for the ephemeral plan.
    EXPECT_TRUE(std::ranges::all_of(kept, [](auto plan) { return plan == ResponseRetentionPlan::ephemeral; }))
        << c.name << ": the sample was kept as a result";
    EXPECT_TRUE(turn.observed.empty()) << c.name << ": nobody waits for its speech";
    EXPECT_EQ(turn.local->outstandingReplies(), 0u) << c.name;
    EXPECT_TRUE(turn.fixture.voices.empty()) << c.name;
  }
}

}  // namespace
}  // namespace roridud::unified_turn_test

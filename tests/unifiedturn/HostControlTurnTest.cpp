/*
 * Speaks short control phrases through a turn controller and checks what the host controls did and
 * which outcome came back. speak drives the turn, answers the effect it waits for and returns the
 * last projected outcome. The doubles share one fixture object: tests set its fields, the
 * callbacks read them when called and write to its logs, and the assertions read those logs. An
 * outcome is applied with a receipt, failed before an effect began, or uncertain after one had
 * begun; an unproven mute or utterance also brings a containment stop.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "UnifiedVoiceTurnTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::unified_turn_test {
namespace {

using Kind = AudioPolicyTransitionReceipt::Kind;

// Builds the sealed answer that tests put into `stored`. Its id and text are fixed because
// assertions repeat them: speech is observed as `response_resp-1`, and the copy and slip tests
// compare the whole sentence. The sensitivity varies, since a secret answer is refused for
// copying, reading and showing.
ResponseEnvelope answer(ResponseSensitivity sensitivity = ResponseSensitivity::publicData) {
  ResponseCompiler compiler(ResponseEnvelopeOpen("resp-1", kTurn.idString(), 1, "en", sensitivity,
                                                 ResponseOutcome::answer, {}, std::nullopt, {}, false,
                                                 ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal("The meeting has moved to Friday.", std::nullopt, Date{787'000'000});
}

// A spoken control from the final result through the controller, the orchestrator and the closure adapter to
// the application's host controls: the real mode store with its file in a private folder, and recording doubles
// for speech, the clipboard and the stored answer.
class HostControlTurn {
 public:
  // Members with initializers, such as the coordinator declared further down, are already
  // constructed when this body runs, so the callbacks may use them. They capture `this` and read
  // the fields at call time, which lets a test change a receipt, the stored answer or a flag after
  // construction.
  HostControlTurn() {
    // mkdtemp overwrites the X characters in this buffer, so it has to be a writable array and not
    // a pointer to a literal. Each fixture gets its own folder, and cases in a loop do not share a
    // mode file.
    char pattern[] = "/tmp/roridud-host-control-XXXXXX";
    folder = mkdtemp(pattern);
    modeFile = folder / "response-mode.json";
    modes = std::make_unique<ResponseModeStore>(std::make_shared<ResponseModeFilePersistence>(modeFile));
    controls = std::make_unique<UnifiedHostControlApplication>(UnifiedHostControlApplication::Dependencies{
        fixture.main, fence, fixture.app, *modes,
        [this](const ResponseModeSnapshot& snapshot, UnifiedHostControlApplication::AudioCompletion completion) {
          applied.push_back(snapshot);
          if (completion && holdReceipts) {
            // Keeps the completion for a later call. The lambda captures `this` and not the
            // receipt, so it reports the value modeReceipt has when it finally runs.
            heldReceipts.push_back([completion, this] { completion({modeReceipt, std::nullopt}); });
          } else if (completion) {
            completion({modeReceipt, std::nullopt});
          }
        },
        [this](UnifiedHostControlApplication::AudioCompletion completion) {
          // Counts a control's own stop and the containment stop after an uncertain outcome alike,
          // so the total tells them apart. An unproven stop control gives 1 + 1 = 2, an unproven
          // mode change 0 + 1 = 1.
          ++stops;
          if (holdReceipts) {
            heldReceipts.push_back([completion, this] { completion({stopReceipt, std::nullopt}); });
          } else {
            completion({stopReceipt, std::nullopt});
          }
        },
        [this] { return stored; }, {}, {},
        [this](std::string text, TextDeliveryGenerationFence generation, std::function<bool()> authorize,
               std::function<void(ExplicitClipboardCopyOutcome)> completion) {
          copied.push_back(text + " @" + generation.turnID + "/" + std::to_string(generation.generation));
          // The write is put off until the test runs pendingCopy. Authorization is asked for at
          // that moment, not when the copy was requested, so a fence revoked in between shows up
          // as false. The answer is recorded; copyOutcome is reported either way.
          pendingCopy = [authorize, completion, this] {
            admittedWhileCopying = authorize();
            completion(copyOutcome);
          };
        },
        [this](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
          return coordinator.deliver(envelope, plan, ResponseDeliveryInvocation::explicitReprojection);
        },
        {}, [](std::string_view) {}, [this] { return fnBoundary; },
        [this](const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode, PrivacyEffectPermit,
               std::optional<VoiceProfileID> voice, std::uint64_t) -> std::shared_ptr<TurnVoiceAudioPermit> {
          requestedVoices.push_back(voice);
          // Two different refusals: a voice that does not resolve throws, and its code reaches the
          // outcome label unchanged, while a null permit ends as
          // `host_control_speech_unavailable`.
          if (!voiceResolves) throw AgentLoopProtocolError("host_control_voice_unavailable");
          if (!issuesPermit) return nullptr;
          return std::make_shared<TurnVoiceAudioPermit>(TurnVoiceAudioPermitPurpose::standard, envelope, mode, 5,
                                                        AudioOutputRouteSnapshot{}, ResolvedVoiceSnapshot{},
                                                        [] { return std::nullopt; });
        },
        [this](const std::string& correlationID, double) -> std::optional<ExactSpeechOutcomeObservation> {
          observed.push_back(correlationID);
          // A fresh promise for every observation, so one utterance's result cannot stand in for
          // the next. The observation's second argument settles it as cancelled; the result of
          // trySettle is dropped because speak may have settled it first.
          heard.emplace();
          return ExactSpeechOutcomeObservation(heard->future(), [this] {
            if (heard) (void)heard->trySettle(Outcome<ExactSpeechPhysicalOutcome>::success(
                ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled)));
          });
        },
        &fixture.voices});
    // Logs one entry each time the port is asked to speak, so an empty spokenWith means no speech
    // was requested. Selection and permit are looked up at this moment, because the registration
    // is gone once the control has ended.
    ports->onSpeech = [this](const SealedSpeechProjection& projection) {
      const auto* selection = fixture.voices.selection(projection.envelope.responseID());
      spokenWith.push_back(selection && fixture.voices.permit(projection.envelope.responseID())
                               ? std::optional(selection->turnOverride)
                               : std::nullopt);
    };
    fixture.hostControlExecutor = [this](const TurnReference& turn, PrivacyEffectPermit permit) {
      return std::make_shared<ClosureHostControlAdapter>(controls->operation(turn, permit));
    };
    fixture.makeController();
    fixture.answerWith("unused");
  }
  // The controller goes first and settle then runs what is still queued, while the application,
  // the store and the logs that such work may touch still exist. The folder is removed after that,
  // so the mode file is there until the queue is done.
  ~HostControlTurn() {
    fixture.controller.reset();
    fixture.settle();
    std::filesystem::remove_all(folder);
  }

  // Speaks `phrase`; a copy is answered once the turn waits for it.
  VoiceTurnTerminalOutcome speak(const std::string& phrase) {
    fixture.start(finalResult(phrase));
    if (pendingCopy) {
      std::exchange(pendingCopy, nullptr)();
      fixture.settle();
    }
    // Both conditions are needed: `heard` exists as soon as the outcome is being observed, while
    // an entry in spokenWith means the port was really asked to speak. Without such a request no
    // physical result is made up.
    if (heard && !spokenWith.empty()) {
      (void)heard->trySettle(Outcome<ExactSpeechPhysicalOutcome>::success(heardAs));
      fixture.settle();
    }
    if (fixture.app.projected.empty()) throw std::runtime_error("no outcome");
    return fixture.app.projected.back().outcome;
  }

  // Reads the file from disk instead of asking the store, so a mode that changed in memory alone
  // does not pass. The result is the raw text, such as `silent`.
  [[nodiscard]] std::string fileMode() const {
    std::ifstream in(modeFile);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("snapshot").at("mode").get<std::string>();
  }

  // Declaration order carries lifetimes, since members are destroyed in reverse. The fixture comes
  // first and so outlives the fence pointer, the store and the application; the store comes before
  // the application that refers to it.
  ControllerFixture fixture;
  // The empty deleter makes this a pointer to the fixture's own fence without ownership: revoking
  // fixture.fence is seen by the application too, and releasing the last copy deletes nothing.
  std::shared_ptr<PrivacyEffectFence> fence{&fixture.fence, [](PrivacyEffectFence*) {}};
  std::filesystem::path folder;
  std::filesystem::path modeFile;
  std::unique_ptr<ResponseModeStore> modes;
  std::unique_ptr<UnifiedHostControlApplication> controls;
  Kind modeReceipt = Kind::muted;
  Kind stopReceipt = Kind::muted;
  // The speech side's receipts kept back, to be reported later.
  bool holdReceipts = false;
  std::vector<std::function<void()>> heldReceipts;
  ExplicitClipboardCopyOutcome copyOutcome = ExplicitClipboardCopyOutcome::copied;
  std::optional<ResponseEnvelope> stored;
  std::vector<ResponseModeSnapshot> applied;
  int stops = 0;
  std::vector<std::string> copied;
  std::function<void()> pendingCopy;
  std::optional<bool> admittedWhileCopying;
  // Hearing the answer again.
  std::vector<std::string> slipLog;
  std::shared_ptr<testing::RecordingResultSlip> slip = std::make_shared<testing::RecordingResultSlip>(slipLog);
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  // Needs slip and ports, so they are declared above. The predicate accepts a generation while it
  // is still the store's current one. It reads `modes` when called, because the store is created
  // later, in the constructor body.
  ResponseDeliveryCoordinator coordinator{slip, ports, [this](std::uint64_t g) { return modes->snapshot().generation == g; }};
  std::uint64_t fnBoundary = 1;
  bool voiceResolves = true;
  bool issuesPermit = true;
  std::vector<std::optional<VoiceProfileID>> requestedVoices;
  std::vector<std::string> observed;
  std::optional<Promise<ExactSpeechPhysicalOutcome>> heard;
  ExactSpeechPhysicalOutcome heardAs = ExactSpeechPhysicalOutcome::spoken(1, 2);
  // The turn override registered for the answer when the sealed speech port was asked to speak it.
  std::vector<std::optional<VoiceProfileID>> spokenWith;
};

// Precondition: the outcome is ControlApplied, otherwise std::get throws and the test fails there.
// The reference leads into the outcome, so the caller keeps the outcome alive while using it.
const HostControlReceipt& receiptOf(const VoiceTurnTerminalOutcome& outcome) {
  return std::get<VoiceTurnTerminalOutcome::ControlApplied>(outcome.value).get();
}

// Compares the receipt, the store, the file and what the speech side was given. With base
// generation g, `静音` from automatic ends at g + 1, while `mute` in silent mode ends at g and is
// still handed to the speech side once.
TEST(HostControlTurn, ASpokenModeChangeIsOnDiskAppliedAndProvenByItsReceipt) {
  struct Case {
    const char* phrase;
    ResponseMode before;
    ResponseMode after;
    const char* resolved;
    bool waitsForAudio;
  };
  const std::vector<Case> cases = {
      {"静音", ResponseMode::automatic, ResponseMode::silent, "silent", true},
      {"fully silent", ResponseMode::silent, ResponseMode::fullySilent, "fully_silent", true},
      {"恢复语音", ResponseMode::silent, ResponseMode::automatic, "auto", false},
      {"切换静音模式", ResponseMode::automatic, ResponseMode::silent, "silent", true},
      // The toggle never leaves the fully silent mode, and a mode already in force keeps its generation.
      {"切换静音模式", ResponseMode::fullySilent, ResponseMode::fullySilent, "fully_silent", true},
      {"mute", ResponseMode::silent, ResponseMode::silent, "silent", true},
  };
  for (const Case& c : cases) {
    HostControlTurn turn;
    // Expected generations count from the snapshot that set returns, not from a fixed number. This
    // call goes past the application, so it leaves `applied` empty.
    const ResponseModeSnapshot base = turn.modes->set(c.before);
    // Lifting silence never waits for a physical receipt, so an unproven one cannot fail it.
    turn.modeReceipt = c.waitsForAudio ? Kind::muted : Kind::unproven;
    const auto outcome = turn.speak(c.phrase);
    ASSERT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), "control_applied") << c.phrase;
    const HostControlReceipt& receipt = receiptOf(outcome);
    EXPECT_EQ(receipt.resolvedValue, c.resolved) << c.phrase;
    EXPECT_EQ(receipt.baseStateGeneration, base.generation) << c.phrase;
    EXPECT_EQ(receipt.resultStateGeneration, base.generation + (c.before == c.after ? 0 : 1)) << c.phrase;
    // Computing the id again from the receipt's own fields, the turn and epoch 5 shows that the
    // same inputs lead to the same id.
    EXPECT_EQ(receipt.receiptID,
              UnifiedHostControlApplication::receiptID(receipt.proposal, kTurn.idString(), kTurn.generation, 5,
                                                       receipt.resolvedValue, receipt.baseStateGeneration,
                                                       receipt.resultStateGeneration));
    EXPECT_TRUE(HostControlReceipt::isValidReceiptID(receipt.receiptID));
    EXPECT_EQ(turn.modes->snapshot().mode, c.after) << c.phrase;
    EXPECT_EQ(turn.fileMode(), rawValue(c.after)) << c.phrase;
    ASSERT_EQ(turn.applied.size(), 1u) << c.phrase;
    EXPECT_EQ(turn.applied.front(), turn.modes->snapshot()) << c.phrase;
  }
}

TEST(HostControlTurn, ReceiptIdentifiersMatchTheOracle) {
  const json::Value oracle = json::parse(testing::oracleOutput(RORIDUD_AGENT_LOOP_ORACLE, "host-control"));
  for (const json::Value& r : oracle.at("receipts")) {
    // A JSON null becomes an absent value and not an empty string; the number helper below
    // likewise avoids 0. The difference matters because a stop receipt has no resolved value and
    // no generations.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      return r.at(key).is_null() ? std::nullopt : std::optional<std::string>(r.at(key).get<std::string>());
    };
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
      return r.at(key).is_null() ? std::nullopt : std::optional<std::uint64_t>(r.at(key).get<std::uint64_t>());
    };
    const std::optional<std::string> value = text("value");
    EXPECT_EQ(UnifiedHostControlApplication::receiptID(
                  HostControlProposal(r.at("kind").get<std::string>(), value), r.at("turn").get<std::string>(),
                  r.at("generation").get<std::uint64_t>(), r.at("epoch").get<std::uint64_t>(), text("resolved"),
                  number("base"), number("result")),
              r.at("receipt_id").get<std::string>());
  }
}

// muted and alreadySilent both count as proof. For `别说了` the control's own stop makes the count 1,
// its receipt is unproven, the outcome turns uncertain and containment stops once more, giving 2.
TEST(HostControlTurn, StopSpeakingIsAppliedOnlyWithAProvenMuteAndContainedOtherwise) {
  struct Case {
    const char* phrase;
    Kind stop;
    const char* label;
    int stops;  // the control's own stop, and containment's when it became uncertain
  };
  const std::vector<Case> cases = {
      {"停", Kind::muted, "control_applied", 1},
      {"stop speaking", Kind::alreadySilent, "control_applied", 1},
      {"别说了", Kind::unproven, "control_uncertain", 2},
  };
  for (const Case& c : cases) {
    HostControlTurn turn;
    turn.stopReceipt = c.stop;
    const auto outcome = turn.speak(c.phrase);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), c.label) << c.phrase;
    EXPECT_EQ(turn.stops, c.stops) << c.phrase;
    // One stop means containment was not needed, so the outcome must hold a receipt; two mean it
    // holds an uncertainty.
    if (c.stops == 1) {
      const HostControlReceipt& receipt = receiptOf(outcome);
      EXPECT_EQ(receipt.proposal.kind(), "speech.stop");
      EXPECT_FALSE(receipt.resolvedValue || receipt.baseStateGeneration || receipt.resultStateGeneration);
    } else {
      const auto& uncertain = std::get<VoiceTurnTerminalOutcome::ControlUncertain>(outcome.value).get();
      EXPECT_EQ(uncertain.reason, HostControlUncertaintyReason::applyFailed);
      EXPECT_EQ(uncertain.underlyingCode, "host_control_physical_mute_unproven");
    }
  }
  // A mode change whose mute is unproven already changed the store: it stays, and speech is stopped once more.
  HostControlTurn turn;
  turn.modeReceipt = Kind::unproven;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("静音")), "control_uncertain");
  EXPECT_EQ(turn.fileMode(), "silent");
  EXPECT_EQ(turn.stops, 1);
}

// The application goes while a control awaits what it started (the speech side's receipt, the clipboard, the
// answer's speech): its stop ends the control there, and what reports afterwards finds nothing to resume (ASan).
TEST(HostControlTurn, AControlAwaitingItsEffectEndsWithTheApplication) {
  for (const char* phrase : {"停", "静音", "copy last answer", "read last answer", "别念了，贴出来"}) {
    HostControlTurn turn;
    // Holds back the mute and stop receipts. The copy and the reading wait without it, since
    // pendingCopy and `heard` are answered by hand. `别念了，贴出来` is held at its stop, before anything
    // is shown.
    turn.holdReceipts = true;
    turn.stored = answer();
    // start takes the place of speak, because speak would answer the copy or the utterance and
    // finish the control that has to be caught waiting.
    turn.fixture.start(finalResult(phrase));
    ASSERT_EQ(turn.controls->outstandingControls(), 1u) << phrase;
    turn.controls->stop();
    EXPECT_EQ(turn.controls->outstandingControls(), 0u) << phrase;
    // Destroyed before the late reports run, while the fixture they capture still lives; the other
    // order would not exercise a report that arrives after the application.
    turn.controls.reset();
    for (auto& report : std::exchange(turn.heldReceipts, {})) report();
    if (turn.pendingCopy) std::exchange(turn.pendingCopy, nullptr)();
    if (turn.heard) (void)turn.heard->trySettle(Outcome<ExactSpeechPhysicalOutcome>::success(turn.heardAs));
    turn.fixture.settle();
    ASSERT_FALSE(turn.fixture.app.projected.empty()) << phrase;
    EXPECT_NE(VoiceTurnTerminalOutcomeLabel::of(turn.fixture.app.projected.back().outcome), "control_applied") << phrase;
  }
}

TEST(HostControlTurn, TheLastAnswerIsCopiedUnderAPermitBoundToTheControl) {
  {
    HostControlTurn turn;
    turn.stored = answer();
    const auto outcome = turn.speak("copy last answer");
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), "control_applied");
    EXPECT_EQ(turn.copied, std::vector<std::string>{"The meeting has moved to Friday. @" + kTurn.idString() + "/2"});
    EXPECT_EQ(turn.admittedWhileCopying, true);
    EXPECT_EQ(turn.controls->activeMutationAuthority(), nullptr);
  }
  // A clipboard that changed during the copy: the effect had begun, so the outcome is uncertain; nothing is stopped.
  {
    HostControlTurn turn;
    turn.stored = answer();
    turn.copyOutcome = ExplicitClipboardCopyOutcome::clipboardChanged;
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("复制上一条回答")), "control_uncertain");
    EXPECT_EQ(turn.stops, 0);
  }
  // A privacy boundary while the copy waits: the permit no longer admits the write.
  {
    HostControlTurn turn;
    turn.stored = answer();
    // start leaves the copy pending, so the revocation falls between request and write, where a
    // permit checked only at the beginning would still pass.
    turn.fixture.start(finalResult("copy last answer"));
    ASSERT_TRUE(turn.pendingCopy);
    turn.fixture.fence.revoke();
    turn.pendingCopy();
    EXPECT_EQ(turn.admittedWhileCopying, false);
  }
  // Nothing stored, or a secret answer: refused before any effect.
  for (std::optional<ResponseEnvelope> stored : {std::optional<ResponseEnvelope>(), std::optional(answer(ResponseSensitivity::secret))}) {
    HostControlTurn turn;
    turn.stored = stored;
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("copy last answer")),
              "failed code=host_control_last_response_unavailable");
    EXPECT_TRUE(turn.copied.empty());
  }
}

// A reading registers its voice and permit, asks the port to speak and waits for `heard`, which
// speak settles with heardAs. Output that broke off after its first sample and a time-out both end
// uncertain, told apart by the underlying code.
TEST(HostControlTurn, TheLastAnswerIsHeardAgainOnlyWhenItsOwnUtteranceIsProvenSpoken) {
  using Heard = ExactSpeechPhysicalOutcome;
  struct Case {
    const char* phrase;
    Heard heard;
    std::string label;
    std::string underlying;
    std::optional<VoiceProfileID> voice;
  };
  const std::vector<Case> cases = {
      {"read last answer", Heard::spoken(1, 2), "control_applied", "", std::nullopt},
      {"用男声重新读一遍", Heard::spoken(1, 2), "control_applied", "", VoiceProfileID::malePrimary},
      {"朗读上一条回答", Heard::interruptedAfterFirstSample(1, SpeechCoordinatorOutcome::dropped), "control_uncertain",
       "host_control_speech_incomplete_after_output", std::nullopt},
      {"read last answer", Heard::of(Heard::Kind::timedOut), "control_uncertain", "host_control_speech_physical_unproven",
       std::nullopt},
  };
  for (const Case& c : cases) {
    HostControlTurn turn;
    turn.stored = answer();
    turn.heardAs = c.heard;
    const auto outcome = turn.speak(c.phrase);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), c.label) << c.phrase;
    EXPECT_EQ(turn.observed, std::vector<std::string>{"response_resp-1"}) << c.phrase;
    // The sealed speech port found the voice and the permit registered for exactly this answer; none outlives it.
    EXPECT_EQ(turn.spokenWith, std::vector<std::optional<VoiceProfileID>>{c.voice}) << c.phrase;
    // Checked in the uncertain rows too: the registration has to go however the utterance ended,
    // or a later reading of the same response id could find the old voice and permit.
    EXPECT_TRUE(turn.fixture.voices.empty()) << c.phrase;
    if (c.label == "control_uncertain") {
      EXPECT_EQ(std::get<VoiceTurnTerminalOutcome::ControlUncertain>(outcome.value)->underlyingCode, c.underlying);
      EXPECT_EQ(turn.stops, 1) << "containment stops all speech";
    }
  }
}

TEST(HostControlTurn, StopAndShowStopsSpeechThenShowsTheAnswerOnTheSlip) {
  HostControlTurn turn;
  turn.stored = answer();
  // alreadySilent is proof enough for the control to go on to its second half, the showing.
  turn.stopReceipt = Kind::alreadySilent;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak("别念了，贴出来")), "control_applied");
  EXPECT_EQ(turn.stops, 1);
  ASSERT_EQ(turn.slip->presented.size(), 1u);
  EXPECT_EQ(turn.slip->presented.front().envelope.canonicalText(), "The meeting has moved to Friday.");

  // An unproven stop shows nothing: the stop had begun, so the outcome is uncertain and speech is stopped again.
  HostControlTurn unproven;
  unproven.stored = answer();
  unproven.stopReceipt = Kind::unproven;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(unproven.speak("别念了贴出来")), "control_uncertain");
  EXPECT_TRUE(unproven.slip->presented.empty());
  EXPECT_EQ(unproven.stops, 2);
}

// Each row lacks one precondition and expects a plain failure with its exact code. Reading gives
// the same code for a missing answer, a secret one, a silent mode and a withheld permit; an
// unresolved voice has a code of its own.
TEST(HostControlTurn, ControlsThatCannotRunAreRefusedBeforeAnyEffect) {
  struct Case {
    const char* phrase;
    std::function<void(HostControlTurn&)> arrange;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"read last answer", [](HostControlTurn& t) { t.stored.reset(); }, "failed code=host_control_speech_unavailable"},
      {"read last answer", [](HostControlTurn& t) { t.stored = answer(ResponseSensitivity::secret); },
       "failed code=host_control_speech_unavailable"},
      {"read last answer", [](HostControlTurn& t) { (void)t.modes->set(ResponseMode::silent); },
       "failed code=host_control_speech_unavailable"},
      {"read last answer", [](HostControlTurn& t) { t.issuesPermit = false; }, "failed code=host_control_speech_unavailable"},
      {"别念了，显示出来", [](HostControlTurn& t) { t.stored = answer(ResponseSensitivity::secret); },
       "failed code=host_control_last_response_unavailable"},
      {"用女声重新读一遍", [](HostControlTurn& t) { t.voiceResolves = false; }, "failed code=host_control_voice_unavailable"},
      // Without the owner's voices (before the store opened) nothing about voices is done or said.
      {"换成男声", [](HostControlTurn&) {}, "failed code=host_control_voice_unavailable"},
      {"现在是什么声音", [](HostControlTurn&) {}, "failed code=host_control_voice_unavailable"},
      // No pending target to paste into.
      {"paste last answer", [](HostControlTurn&) {}, "failed code=host_control_last_response_unavailable"},
  };
  for (const Case& c : cases) {
    HostControlTurn turn;
    turn.stored = answer();
    // Runs after the default answer is stored, so a row can take it away or replace it with a
    // secret one.
    c.arrange(turn);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(turn.speak(c.phrase)), c.label) << c.phrase;
    // Not even containment stops speech here, because no effect had begun.
    EXPECT_EQ(turn.stops, 0) << c.phrase;
    EXPECT_TRUE(turn.spokenWith.empty()) << c.phrase;
    EXPECT_TRUE(turn.fixture.voices.empty()) << c.phrase;
  }
}

}  // namespace
}  // namespace roridud::unified_turn_test

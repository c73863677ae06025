/*
 * Runs the recorder of product events against a loaded campaign on a clock the tests move by hand,
 * then reads the trace back and compares whole lines. Control takes the same path each time: the
 * launch lifecycle starts the schedule, the clock is advanced into a scenario's window, an event
 * is recorded, and the written lines are parsed. Without the first two steps an event has no
 * active scenario and leaves no line. The application's side is a set of callbacks over plain
 * variables, so a test can change the response mode or speech state between events and count
 * requested terminations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/AppObserverProductEvents.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "platform/AudioOutputRouteIdentity.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"
#include "qa/ObserverCampaignDirectory.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {
namespace app_observer_product_events_test {

using testing::ObserverLaunch;
using E = SignedAppObserverV2EventName;
using std::chrono::milliseconds;

// A loaded campaign whose schedule started, the recorder over it, and what the recorder asked of the application.
struct Recorder {
  // Declaration order matters: the campaign is loaded from launch during member initialisation,
  // and events, built over the campaign, comes last so that it is destroyed first.
  ObserverLaunch launch;
  std::unique_ptr<SignedAppObserverV2Campaign> campaign = launch.loaded();
  int terminations = 0;
  std::optional<ResponseMode> mode = ResponseMode::automatic;
  bool speechIdle = true;
  std::unique_ptr<AppObserverProductEvents> events;

  // A campaign that fails to load leaves events null, since a constructor cannot use a fatal
  // assertion; each test therefore checks events before using it.
  explicit Recorder(bool startSchedule = true) {
    if (campaign == nullptr) return;
    // The callbacks capture this and read the members when called, so tests may set mode and
    // speechIdle after construction. A Recorder must stay where it was built, because moving it
    // would leave the callbacks pointing at the old object.
    events = std::make_unique<AppObserverProductEvents>(AppObserverProductEvents::Dependencies{
        *campaign, [this] { ++terminations; }, [this] { return mode; }, [this] { return speechIdle; }});
    if (startSchedule) campaign->recordLaunchLifecycle();
  }

  // The lines after the launch's "qa.ready".
  [[nodiscard]] std::vector<json::Value> written() const {
    auto lines = launch.traceLines();
    // Only a first line that really is the launch's is dropped. When the schedule never started
    // there may be no line at all, and a product event in first place must stay visible to the
    // test.
    if (!lines.empty() && lines.front()["event"] == "qa.ready") lines.erase(lines.begin());
    return lines;
  }
};

// Seals an envelope with the given outcome. An artifact is opened with the fidelityArtifact
// mutation source and every other outcome with none; the remaining fields are the same for all
// cases.
ResponseEnvelope sealed(ResponseOutcome outcome, const std::string& text = "The meeting has moved to Friday.",
                        std::optional<std::string> summary = std::nullopt) {
  ResponseCompiler compiler(ResponseEnvelopeOpen(
      "answer-T1-7", "T1", 7, "en", ResponseSensitivity::publicData, outcome, {}, std::nullopt, {}, false,
      ResponseDeliveryHint::automatic,
      outcome == ResponseOutcome::artifact ? ResponseTextMutationSource::fidelityArtifact
                                           : ResponseTextMutationSource::none,
      std::nullopt));
  return compiler.seal(text, std::move(summary), Date{787'000'000});
}

TEST(AppObserverProductEvents, AnEventGoesToTheOneScenarioActiveNowAndNowhereElse) {
  struct Case {
    const char* name;
    bool startSchedule;
    std::int64_t elapsed;
    bool permitProcess;
    std::optional<std::string> scenario;  // none: nothing written
  };
  // Elapsed times are milliseconds after the schedule's start: 1500 falls in answer-render, 25000
  // in the untested window and 45000 in process-window. The last two rows share one instant and
  // differ in the permit alone, while the second shows that an observed window needs no permit.
  const std::vector<Case> cases = {
      {"before the schedule starts", false, 1500, true, std::nullopt},
      {"inside an observed window", true, 1500, false, "answer-render"},
      {"in an untested window: no rule active", true, 25000, true, std::nullopt},
      {"in a process window without the permit", true, 45000, false, std::nullopt},
      {"in a process window with the permit", true, 45000, true, "process-window"},
  };
  for (const Case& c : cases) {
    Recorder r(c.startSchedule);
    ASSERT_NE(r.events, nullptr) << c.name;
    r.launch.clock.advance(milliseconds(c.elapsed));
    SignedAppObserverV2Attributes attributes;
    attributes.success = true;
    r.events->events().record(E::ttsRequest, std::nullopt, attributes, c.permitProcess);
    const auto lines = r.written();
    ASSERT_EQ(lines.size(), c.scenario ? 1u : 0u) << c.name;
    if (c.scenario) {
      EXPECT_EQ(lines[0]["scenario_id"], *c.scenario) << c.name;
      EXPECT_EQ(lines[0]["correlation_id"], "corr-" + *c.scenario) << c.name;
      EXPECT_EQ(lines[0]["event"], "tts.request") << c.name;
      EXPECT_EQ(lines[0]["attributes"], json::Value({{"success", true}})) << c.name;
    }
    // Having no scenario to write to is an ordinary outcome, not a failed append, so it must not
    // end the application.
    EXPECT_EQ(r.terminations, 0) << c.name;
  }
  // The normal mode's hook reaches nothing.
  const SignedAppObserverV2ProductEvents none;
  EXPECT_FALSE(none.loaded());
  none.record(E::ttsRequest, std::nullopt, {}, true);
}

// Termination is just a counter here, so the recorder survives the first refusal and a second, of
// another kind, can be tried on it. The count going from 1 to 2 shows that each refusal asks for
// termination separately.
TEST(AppObserverProductEvents, AFailedAppendTerminatesTheApplicationAndWritesNothing) {
  Recorder r;
  ASSERT_NE(r.events, nullptr);
  r.launch.clock.advance(milliseconds(1500));
  SignedAppObserverV2Attributes content;
  content.action = "Words Of The User";  // no token: the campaign refuses it
  r.events->events().record(E::gestureAction, std::nullopt, content, false);
  EXPECT_EQ(r.terminations, 1);
  // A source the scenario does not allow.
  r.events->events().record(E::ttsRequest, SignedAppObserverV2SourceClass::signedAppLive, {}, false);
  EXPECT_EQ(r.terminations, 2);
  EXPECT_TRUE(r.written().empty());
}

// Each projection writes turn.plan, reply.policy and response.final in that order. The fourth
// line, audio.egress.closed, is expected in the rows where the plan has neither speech nor earcon
// and no other speech is playing.
TEST(AppObserverProductEvents, AProjectionRecordsItsPlanAndClosesEgressOnlyWhenNothingMaySound) {
  using Text = ResponseTextProjection;
  struct Case {
    const char* name;
    ResponseOutcome outcome;
    ResponseMode mode;
    ResponseSpeechProjection speech;
    Text text;
    ResponseEarconProjection earcon;
    bool speechIdle;
    std::string outcomeCode, surface, modeCode;
    bool egressClosed;
  };
  // The surface follows from speech and text together: speech alone gives voice, a slip alone
  // result_slip, both give both, and neither gives none. Some outcomes are written under another
  // code, such as toolEvent as act and artifact as write.
  const std::vector<Case> cases = {
      {"an answer spoken in the auto mode", ResponseOutcome::answer, ResponseMode::automatic,
       ResponseSpeechProjection::summary, Text::none(), ResponseEarconProjection::none, true, "answer", "voice", "auto",
       false},
      {"a silent answer on the slip, nothing sounding", ResponseOutcome::answer, ResponseMode::silent,
       ResponseSpeechProjection::none, Text::resultSlip(), ResponseEarconProjection::none, true, "answer",
       "result_slip", "silent", true},
      {"a fully silent control copied", ResponseOutcome::control, ResponseMode::fullySilent,
       ResponseSpeechProjection::none, Text::explicitClipboard(), ResponseEarconProjection::none, true, "control",
       "clipboard", "fully_silent", true},
      {"silent, but other speech still plays", ResponseOutcome::toolEvent, ResponseMode::silent,
       ResponseSpeechProjection::none, Text::none(), ResponseEarconProjection::none, false, "act", "none", "silent",
       false},
      {"silent, with an earcon", ResponseOutcome::error, ResponseMode::silent, ResponseSpeechProjection::none,
       Text::resultSlip(), ResponseEarconProjection::error, true, "error", "result_slip", "silent", false},
      {"an artifact spoken and shown", ResponseOutcome::artifact, ResponseMode::automatic,
       ResponseSpeechProjection::full, Text::resultSlip(), ResponseEarconProjection::none, true, "write", "both",
       "auto", false},
  };
  for (const Case& c : cases) {
    Recorder r;
    ASSERT_NE(r.events, nullptr);
    r.mode = c.mode;
    r.speechIdle = c.speechIdle;
    r.launch.clock.advance(milliseconds(1500));
    ResponseDeliveryPlan plan;
    plan.speech = c.speech;
    plan.text = c.text;
    plan.earcon = c.earcon;
    r.events->recordSignedAppObserverV2ResponseProjection(sealed(c.outcome), plan);
    const auto lines = r.written();
    ASSERT_EQ(lines.size(), c.egressClosed ? 4u : 3u) << c.name;
    EXPECT_EQ(lines[0]["event"], "turn.plan") << c.name;
    EXPECT_EQ(lines[0]["attributes"], json::Value({{"outcome", c.outcomeCode}, {"response_surface", c.surface}}))
        << c.name;
    EXPECT_EQ(lines[1]["event"], "reply.policy") << c.name;
    // zero_egress here depends on the plan's speech alone. The rows with other speech playing and
    // with an earcon thus expect true on this line and still no audio.egress.closed, which is the
    // stricter statement.
    EXPECT_EQ(lines[1]["attributes"],
              json::Value({{"response_mode", c.modeCode},
                           {"response_surface", c.surface},
                           {"zero_egress", c.speech == ResponseSpeechProjection::none}}))
        << c.name;
    EXPECT_EQ(lines[2]["event"], "response.final") << c.name;
    EXPECT_EQ(lines[2]["attributes"], json::Value({{"response_surface", c.surface}, {"success", true}})) << c.name;
    if (c.egressClosed) {
      EXPECT_EQ(lines[3]["event"], "audio.egress.closed") << c.name;
      EXPECT_EQ(lines[3]["attributes"], json::Value({{"count", 0}, {"zero_egress", true}})) << c.name;
    }
  }
}

// Two inputs decide the receipt. The lane's status comes first: unless it is completed nothing is
// written, even with a paste result of sent. Then the paste result selects the status code, and an
// unverified delivery writes nothing because neither success nor failure is known.
TEST(AppObserverProductEvents, ATextOutcomeRecordsTheReceiptItsPasteResultStandsFor) {
  using Kind = TextDeliveryLaneStatus;
  struct Case {
    const char* name;
    TextInjectorResult paste;
    TextDeliveryLaneStatus status;
    std::optional<json::Value> attributes;  // none: nothing recorded
  };
  // Two different fill digits, so that a target digest written in the value's place would fail the
  // comparison.
  const std::string target(64, '7'), value(64, '8');
  const std::vector<Case> cases = {
      {"sent", TextInjectorResult::sent, Kind::completed(),
       json::Value({{"mutated", true},
                    {"status_code", "delivered"},
                    {"success", true},
                    {"target_digest", target},
                    {"value_digest", value}})},
      {"the focus drifted", TextInjectorResult::targetChanged, Kind::completed(),
       json::Value({{"mutated", false}, {"status_code", "focus_drift"}, {"success", false}})},
      {"the user used the clipboard", TextInjectorResult::clipboardChanged, Kind::completed(),
       json::Value({{"mutated", false}, {"status_code", "clipboard_user_race"}, {"success", false}})},
      {"a secure target", TextInjectorResult::secureInputActive, Kind::completed(),
       json::Value({{"mutated", false}, {"status_code", "secure_target"}, {"success", false}})},
      {"an unverified delivery", TextInjectorResult::deliveryUnverified, Kind::completed(), std::nullopt},
      {"the lane was busy", TextInjectorResult::sent, Kind::busy(), std::nullopt},
      {"the circuit was open", TextInjectorResult::sent, Kind::circuitOpen(), std::nullopt},
      {"interrupted before it wrote", TextInjectorResult::sent,
       Kind::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation), std::nullopt},
  };
  for (const Case& c : cases) {
    Recorder r;
    ASSERT_NE(r.events, nullptr);
    // The reader answers in every row, yet the digests are expected in the sent row alone; a
    // receipt for text that was not written must not describe the focused field.
    r.campaign->setFocusedTargetReader(
        [&] { return SignedAppObserverV2Campaign::FocusedTarget{target, value}; });
    r.launch.clock.advance(milliseconds(1500));
    TextDeliveryLaneOutcome outcome;
    outcome.injection.pasteResult = c.paste;
    outcome.status = c.status;
    r.events->recordSignedAppObserverV2TextOutcome(outcome);
    const auto lines = r.written();
    ASSERT_EQ(lines.size(), c.attributes ? 1u : 0u) << c.name;
    if (c.attributes) {
      EXPECT_EQ(lines[0]["event"], "text.receipt") << c.name;
      EXPECT_EQ(lines[0]["attributes"], *c.attributes) << c.name;
    }
    EXPECT_EQ(r.terminations, 0) << c.name;
  }
}

// Every journey's window gets the events the application records with the user's words at hand: the projection of
// an answer whose text and spoken summary hold a marker and a credential, the text receipts of a write of that text
// read back from the focused editor, and the route of a device named by it. The trace holds neither, only codes
// and digests.
TEST(AppObserverProductEvents, EveryJourneysEventsLeaveTheUsersWordsOutOfTheTrace) {
  const std::string marker = "OBSERVERMARKER4417";
  const std::string credential = "password: Zq7!mK2#vR9p";
  const std::string words = "Call me at the office " + marker + ", " + credential;
  // Guards the last check of this test: if the detector did not recognise this shape, finding no
  // credential in the trace would prove nothing.
  ASSERT_TRUE(SensitiveDataFilter::containsCredential(credential)) << "the shape must be one the detector knows";

  ObserverLaunch launch;
  json::Value scenarios = json::Value::array();
  std::int64_t start = 0;
  // Takes one scenario from each entry of the enumeration, so a journey added later is covered
  // without touching the test. The windows lie end to end, 0 to 1000, then 1000 to 2000, and so
  // on.
  for (const auto& [journey, id] : RawValues<SignedAppObserverV2Journey>::entries) {
    scenarios.push_back(testing::observerScenario(std::string(id), "observed", start, start + 1000,
                                                  {"synthetic", "render"}));
    start += 1000;
  }
  // The manifest has to be replaced before loaded() is called, since the campaign is built from it
  // there.
  launch.manifest["scenarios"] = scenarios;
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  SimAccessibilityBackend desktop;
  SimAccessibilityBackend::Node editor;
  editor.role = "AXTextArea";
  // Widens byte by byte, which is correct only while the words stay ASCII.
  editor.text = std::u16string(words.begin(), words.end());
  desktop.setNode(7, editor);
  desktop.setFrontmost(AccessibilityApplication{321, "/usr/bin/mousepad"}, 7);
  // Unlike the fixed digests of the previous test, this reads the simulated editor, so the user's
  // words really pass through the code that produces the target and value digests.
  campaign->setFocusedTargetReader([&desktop] { return SignedAppObserverV2Campaign::focusedTarget(desktop); });
  ResponseMode mode = ResponseMode::silent;
  int terminations = 0;
  AppObserverProductEvents events({*campaign, [&] { ++terminations; }, [&]() -> std::optional<ResponseMode> { return mode; },
                                   [] { return true; }});
  campaign->recordLaunchLifecycle();

  const ResponseEnvelope answer = sealed(ResponseOutcome::answer, words, "Call me at the office " + marker + ".");
  const auto route = AudioOutputRouteIdentity::digesting(words);
  ASSERT_TRUE(route.has_value());
  std::size_t journeys = 0;
  for (std::size_t i = 0; i < std::size(RawValues<SignedAppObserverV2Journey>::entries); ++i) {
    // The first step lands in the middle of the first window and each later one moves a full
    // window on: 500, 1500, 2500. No event falls on a boundary between two scenarios.
    launch.clock.advance(milliseconds(i == 0 ? 500 : 1000));
    // Alternates silent plans with spoken summaries, so both the closed-egress path and the voiced
    // path run with the user's words in the envelope.
    mode = i % 2 == 0 ? ResponseMode::silent : ResponseMode::automatic;
    ResponseDeliveryPlan plan;
    plan.speech = i % 2 == 0 ? ResponseSpeechProjection::none : ResponseSpeechProjection::summary;
    plan.text = ResponseTextProjection::resultSlip();
    events.recordSignedAppObserverV2ResponseProjection(answer, plan);
    TextDeliveryLaneOutcome sent;
    sent.injection.pasteResult = TextInjectorResult::sent;
    events.recordSignedAppObserverV2TextOutcome(sent);
    TextDeliveryLaneOutcome drifted;
    drifted.injection.pasteResult = TextInjectorResult::targetChanged;
    events.recordSignedAppObserverV2TextOutcome(drifted);
    SignedAppObserverV2Attributes changed;
    changed.reason = "route_change";
    changed.routeDigest = route->digest();
    changed.success = true;
    events.events().record(E::audioRouteChanged, std::nullopt, changed);
    ++journeys;
  }
  // A refused append would also keep the words out of the trace, so the checks below mean
  // something only if nothing was refused.
  EXPECT_EQ(terminations, 0);

  // The file is searched as raw text, which covers every key and value, including fields no test
  // compares.
  const std::string trace = testing::readObserverFile(launch.tracePath());
  std::map<std::string, int> perScenario;
  for (const json::Value& line : launch.traceLines()) ++perScenario[line["scenario_id"].get<std::string>()];
  EXPECT_EQ(perScenario.size(), journeys) << "every journey's window holds its events";
  // A spoken projection gives three lines, the two receipts and the route change three more, hence
  // 6; a silent one adds audio.egress.closed and gives 7.
  for (const auto& [scenario, count] : perScenario) EXPECT_GE(count, 6) << scenario;
  EXPECT_EQ(trace.find(marker), std::string::npos);
  // Looks for the secret without its label, which would otherwise let a bare copy pass unnoticed.
  EXPECT_EQ(trace.find("Zq7!mK2#vR9p"), std::string::npos);
  EXPECT_FALSE(SensitiveDataFilter::containsCredential(trace));
}

}  // namespace app_observer_product_events_test
}  // namespace roridud

/*
 * Drives a campaign, mostly on a clock the test moves, and reads the trace file back to check what
 * was written or refused. The launch lifecycle writes the first lines and starts the schedule;
 * after it recordActive finds the scenario of the moment, while record is told its scenario. Lines
 * form one chain: a sequence from 1, each line with its own digest and that of the line before.
 * Refused events leave the file as it was, while a failed append ends the campaign. A successful
 * text receipt adds digests of the focused element.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ObserverCampaignDirectory.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {
namespace observer_trace_test {

using testing::kObserverNow;
using testing::ObserverLaunch;
using testing::observerScenario;
using E = SignedAppObserverV2EventName;
using RecordError = SignedAppObserverV2RecordError;
using std::chrono::milliseconds;

// Gives the code of a RecordFailure, or nothing when the recording went through; an exception of
// another type passes on and fails the test.
std::optional<RecordError> recordingError(const std::function<void()>& recording) {
  try {
    recording();
  } catch (const SignedAppObserverV2Campaign::RecordFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Recomputes a line's digest as a runner does: the line without its "event_sha256" member, encoded the same way.
std::string materialDigest(json::Value line) {
  // The line is taken by value, so the caller's copy keeps its digest for the comparison.
  line.erase("event_sha256");
  return qa::digestHex(qa::writeSortedPlainSlashes(line));
}

TEST(SignedAppObserverV2Trace, LinesAreChainedFromTheGenesisInSequence) {
  ObserverLaunch launch;
  // The manifest has to be changed before loaded() makes the campaign from it. This scenario's
  // presence makes the lifecycle write three lines instead of one.
  launch.manifest["scenarios"].push_back(observerScenario("restart-post", "observed", 60000, 70000));
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  campaign->recordLaunchLifecycle();
  SignedAppObserverV2Attributes counted;
  // A count of 0 must appear in the line as 0 and not be taken for an unset attribute.
  counted.count = 0;
  launch.clock.advance(milliseconds(1500));
  ASSERT_TRUE(campaign->recordActive(E::audioEgressClosed, std::nullopt, counted, false));

  const auto lines = launch.traceLines();
  ASSERT_EQ(lines.size(), 4u) << "qa.ready, qa.ready and app.restart of restart-post, then the event";
  EXPECT_EQ(lines[0]["event"], "qa.ready");
  EXPECT_EQ(lines[0]["scenario_id"], "campaign-binding");
  EXPECT_EQ(lines[1]["event"], "qa.ready");
  EXPECT_EQ(lines[1]["scenario_id"], "restart-post");
  EXPECT_EQ(lines[2]["event"], "app.restart");
  EXPECT_EQ(lines[3]["scenario_id"], "answer-render");
  EXPECT_EQ(lines[3]["attributes"], json::Value({{"count", 0}}));
  EXPECT_EQ(lines[0]["attributes"], json::Value::object());
  // The first line has none before it, so its link is a digest over values of the campaign and the
  // trace's name, which a reader can work out without any earlier line.
  EXPECT_EQ(lines[0]["previous_event_sha256"],
            qa::identityDigest("roridud.signed-app-observer.event-genesis.v2",
                               {"observer-campaign.1", std::string(64, 'a'), "app_events"}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["sequence"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(lines[i]["event_sha256"], materialDigest(lines[i])) << i;
    if (i > 0) {
      EXPECT_EQ(lines[i]["previous_event_sha256"], lines[i - 1]["event_sha256"]) << i;
    }
    EXPECT_EQ(lines[i]["source_class"], "synthetic");
    EXPECT_EQ(lines[i]["trace"], "app_events");
    EXPECT_EQ(lines[i]["schema_version"], 2);
  }
  EXPECT_EQ(lines[3]["monotonic_ns"], std::to_string(launch.clock.uptime().count()));
  // The bytes: keys in byte order, no whitespace, one line feed per line.
  const std::string text = testing::readObserverFile(launch.tracePath());
  // The 16 characters compared are exactly {"attributes":{}, the member that sorts first, and it
  // is empty in the first line.
  EXPECT_EQ(text.substr(0, 16), "{\"attributes\":{}");
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The repeated lifecycle call throws but is no terminal failure, unlike a failed append.
  EXPECT_THROW(campaign->recordLaunchLifecycle(), SignedAppObserverV2Campaign::RecordFailure) << "only once";
  SignedAppObserverV2Attributes none;
  EXPECT_TRUE(campaign->recordActive(E::ttsRequest, std::nullopt, none, false)) << "a second call left it usable";
}

// Uptime that moves on at every read, as the real clock does between two readings.
class TickingClock final : public Clock {
 public:
  [[nodiscard]] Date wallNow() const override { return kObserverNow; }
  // Each reading is 7 microseconds after the last, so no two are equal, and a start time read a
  // second time for the line would show as a difference.
  [[nodiscard]] std::chrono::nanoseconds uptime() const override { return now_ += std::chrono::microseconds(7); }
  [[nodiscard]] std::chrono::nanoseconds continuous() const override { return now_; }
  // Timers are dropped, so nothing armed on this clock ever fires.
  void arm(std::shared_ptr<detail::TimerState>) override {}

 private:
  mutable std::chrono::nanoseconds now_{std::chrono::seconds(5000)};
};

// A runner learns the schedule start from the trace's first line alone; later lines carry their own readings.
TEST(SignedAppObserverV2Trace, TheFirstReadyLineCarriesTheScheduleStartItself) {
  ObserverLaunch launch;
  launch.manifest["scenarios"].push_back(observerScenario("restart-post", "observed", 60000, 70000));
  TickingClock ticking;
  // The clock is set before loaded() creates the campaign, and is declared before the campaign so
  // that it outlives it.
  launch.stamping = &ticking;
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  campaign->recordLaunchLifecycle();
  const auto start = campaign->scheduleStartedMonotonicNanoseconds();
  ASSERT_TRUE(start);
  const auto lines = launch.traceLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["monotonic_ns"], std::to_string(*start));
  EXPECT_GT(std::stoull(lines[1]["monotonic_ns"].get<std::string>()), *start);
}

TEST(SignedAppObserverV2Trace, RefusesAnEventThatBreaksARuleAndWritesNothing) {
  ObserverLaunch launch;
  launch.manifest["source_mode"] = "signed_app_live";
  for (auto& scenario : launch.manifest["scenarios"]) scenario["allowed_source_classes"] = {"signed_app_live"};
  // answer-render allows two sources, so the synthetic case is refused for its source while render
  // is accepted at the end of the test.
  launch.manifest["scenarios"][1]["allowed_source_classes"] = {"signed_app_live", "render"};
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  const auto attributes = [](auto set) {
    SignedAppObserverV2Attributes a;
    set(a);
    return a;
  };
  struct Case {
    const char* name;
    std::string scenario;
    std::string correlation;
    std::optional<SignedAppObserverV2SourceClass> source;
    SignedAppObserverV2Attributes attributes;
    RecordError error;
  };
  const std::vector<Case> cases = {
      {"unknown scenario", "restart-post", "corr-restart-post", std::nullopt, {}, RecordError::unknownScenario},
      {"wrong correlation", "answer-render", "corr-other", std::nullopt, {}, RecordError::wrongCorrelation},
      {"synthetic where live and render are allowed", "answer-render", "corr-answer-render",
       SignedAppObserverV2SourceClass::signedSynthetic, {}, RecordError::sourceNotAllowed},
      {"duration 0", "answer-render", "corr-answer-render", std::nullopt,
       attributes([](auto& a) { a.durationNanoseconds = "0"; }), RecordError::invalidAttributes},
      {"count -1", "answer-render", "corr-answer-render", std::nullopt, attributes([](auto& a) { a.count = -1; }),
       RecordError::invalidAttributes},
      {"upper-case token", "answer-render", "corr-answer-render", std::nullopt,
       attributes([](auto& a) { a.action = "Commit"; }), RecordError::invalidAttributes},
      {"digest of 63 digits", "answer-render", "corr-answer-render", std::nullopt,
       attributes([](auto& a) { a.routeDigest = std::string(63, 'a'); }), RecordError::invalidAttributes},
      {"token with a final line break", "answer-render", "corr-answer-render", std::nullopt,
       attributes([](auto& a) { a.reason = "route_change\n"; }), RecordError::invalidAttributes},
  };
  // record is given the scenario and the correlation directly, so no lifecycle has to run first,
  // and the file stays empty until the accepted event.
  for (const Case& c : cases) {
    EXPECT_EQ(recordingError([&] {
                campaign->record(c.scenario, E::renderMuted, c.source, c.correlation, c.attributes, 7);
              }),
              c.error)
        << c.name;
  }
  EXPECT_EQ(testing::readObserverFile(launch.tracePath()), "");
  campaign->record("answer-render", E::renderMuted, SignedAppObserverV2SourceClass::render, "corr-answer-render",
                   attributes([](auto& a) {
                     a.action = "barge";
                     a.success = true;
                     // These values sit just inside the rules: duration 1 where 0 was refused, and
                     // a generation ID with a capital letter where a capital made the action
                     // invalid.
                     a.durationNanoseconds = "1";
                     a.generationID = "Gen:1";
                   }),
                   7);
  ASSERT_EQ(launch.traceLines().size(), 1u);
  EXPECT_EQ(launch.traceLines()[0]["sequence"], 1) << "the refusals took no sequence number";
  EXPECT_EQ(launch.traceLines()[0]["source_class"], "render");
}

// Which scenario, if any, an event finds at a moment after the schedule start.
TEST(SignedAppObserverV2Trace, AnEventLandsInTheOneScenarioActiveAtItsMoment) {
  struct Case {
    const char* name;
    std::int64_t elapsed;
    bool permitProcess;
    std::optional<std::string> scenario;  // none: nothing written
  };
  // A window holds its start but not its end: 1000 lands in answer-render, 20000 no longer does.
  // The two cases at 45000 differ in the permit alone.
  const std::vector<Case> cases = {
      {"at a start, inside", 1000, false, "answer-render"},
      {"at an end, outside (the next window is untested)", 20000, false, std::nullopt},
      {"in an untested window", 25000, false, std::nullopt},
      {"in a synthetic-independent window", 30000, false, "restart-pre"},
      {"in a process window without the permit", 45000, false, std::nullopt},
      {"in a process window with the permit", 45000, true, "process-window"},
      {"after every window", 50000, true, std::nullopt},
  };
  for (const Case& c : cases) {
    ObserverLaunch launch;
    auto campaign = launch.loaded();
    ASSERT_NE(campaign, nullptr);
    SignedAppObserverV2Attributes none;
    // Without the lifecycle there is no schedule start to measure from, so the call returns false
    // rather than throwing.
    EXPECT_FALSE(campaign->recordActive(E::ttsRequest, std::nullopt, none, true)) << "before the lifecycle";
    campaign->recordLaunchLifecycle();
    launch.clock.advance(milliseconds(c.elapsed));
    EXPECT_EQ(campaign->recordActive(E::ttsRequest, std::nullopt, none, c.permitProcess), c.scenario.has_value())
        << c.name;
    const auto lines = launch.traceLines();
    // One line is the lifecycle's qa.ready; a found scenario adds the second.
    ASSERT_EQ(lines.size(), c.scenario ? 2u : 1u) << c.name;
    if (c.scenario) {
      EXPECT_EQ(lines[1]["scenario_id"], *c.scenario) << c.name;
    }
  }
}

TEST(SignedAppObserverV2Trace, AFailedAppendMakesTheCampaignTerminalAndKeepsTheEarlierLines) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"mode changed", [](const auto& trace) { ::chmod(trace.c_str(), 0644); }},
      {"replaced by a link", [](const auto& trace) {
         const auto kept = trace.parent_path() / "kept";
         // The link leads to the very same bytes, so it is the link itself that must be refused
         // and not a wrong content.
         std::filesystem::rename(trace, kept);
         std::filesystem::create_symlink(kept, trace);
       }},
      {"removed", [](const auto& trace) { std::filesystem::remove(trace); }},
  };
  for (const Case& c : cases) {
    ObserverLaunch launch;
    auto campaign = launch.loaded();
    ASSERT_NE(campaign, nullptr);
    campaign->recordLaunchLifecycle();
    const std::string before = testing::readObserverFile(launch.tracePath());
    c.spoil(launch.tracePath());
    launch.clock.advance(milliseconds(1000));
    SignedAppObserverV2Attributes none;
    EXPECT_EQ(recordingError([&] { campaign->recordActive(E::ttsRequest, std::nullopt, none, false); }),
              RecordError::writeFailed)
        << c.name;
    // The first failure is remembered, so the same call now reports terminal instead of
    // writeFailed.
    EXPECT_EQ(recordingError([&] { campaign->recordActive(E::ttsRequest, std::nullopt, none, false); }),
              RecordError::terminal)
        << c.name;
    // exists() follows the link, so the linked case reads the kept file and shows that nothing was
    // added to it. The removed case is skipped as long as no file was made anew.
    if (std::filesystem::exists(launch.tracePath())) {
      EXPECT_EQ(testing::readObserverFile(launch.tracePath()), before) << c.name;
    }
  }
}

TEST(SignedAppObserverV2Trace, TextReceiptsAreProvenByTheFocusedTargetOrRecordTheirFailure) {
  using Status = SignedAppObserverV2TextStatus;
  ObserverLaunch launch;
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  campaign->recordLaunchLifecycle();
  launch.clock.advance(milliseconds(1000));
  // Contradictory arguments throw: here two flags that disagree with no status given, and next a
  // failure status beside two true flags.
  EXPECT_EQ(recordingError([&] { campaign->recordActiveTextReceipt(false, true, std::nullopt); }),
            RecordError::invalidAttributes);
  EXPECT_EQ(recordingError([&] { campaign->recordActiveTextReceipt(true, true, Status::focusDrift); }),
            RecordError::invalidAttributes);
  EXPECT_FALSE(campaign->recordActiveTextReceipt(false, false, Status::delivered));
  EXPECT_FALSE(campaign->recordActiveTextReceipt(true, true, std::nullopt)) << "no reader: nothing is proven";
  campaign->setFocusedTargetReader([] { return std::optional<SignedAppObserverV2Campaign::FocusedTarget>(); });
  EXPECT_FALSE(campaign->recordActiveTextReceipt(true, true, Status::delivered)) << "nothing focused";
  const std::string target = SignedAppObserverV2Campaign::focusedTargetDigest(321, "org.example.editor", "text", "");
  const std::string value = SignedAppObserverV2Campaign::focusedValueDigest("marker");
  // The reader holds target and value by reference, so both must live until the last receipt is
  // recorded.
  campaign->setFocusedTargetReader(
      [&] { return std::optional<SignedAppObserverV2Campaign::FocusedTarget>({target, value}); });
  EXPECT_TRUE(campaign->recordActiveTextReceipt(true, true, Status::delivered));
  // A failure is recorded without proof: its line carries no digests although the reader would
  // supply them.
  EXPECT_TRUE(campaign->recordActiveTextReceipt(false, false, Status::clipboardUserRace));
  const auto lines = launch.traceLines();
  // The lifecycle line and the two accepted receipts make three; none of the five earlier receipt
  // calls left a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["attributes"], json::Value({{"mutated", true},
                                                 {"status_code", "delivered"},
                                                 {"success", true},
                                                 {"target_digest", target},
                                                 {"value_digest", value}}));
  EXPECT_EQ(lines[2]["attributes"],
            json::Value({{"mutated", false}, {"status_code", "clipboard_user_race"}, {"success", false}}));
  EXPECT_EQ(target, qa::identityDigest("roridud.observer-v2.target.v1", {"321", "org.example.editor", "text", ""}));
}

}  // namespace observer_trace_test
}  // namespace roridud

namespace roridud {
namespace observer_trace_test {

// Callers on several threads at once: the lines still come in sequence order with an unbroken chain.
TEST(SignedAppObserverV2Trace, EventsFromSeveralThreadsKeepOneUnbrokenChain) {
  ObserverLaunch launch;
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the campaign is
    // shared by reference, so all threads append to the same chain.
    callers.emplace_back([&campaign, t] {
      SignedAppObserverV2Attributes attributes;
      attributes.count = t;
      for (int i = 0; i < 25; ++i) {
        // Four threads with 25 events each make the 100 lines. The last argument runs from 1 to 25
        // in every thread, so it repeats and cannot tell the order of lines; the sequence does.
        campaign->record("answer-render", E::ttsRequest, std::nullopt, "corr-answer-render", attributes,
                         static_cast<std::uint64_t>(1 + i));
      }
    });
  }
  // Joining first makes the file complete before it is read, and a thread still joinable at its
  // destruction would end the program.
  for (auto& caller : callers) caller.join();
  const auto lines = launch.traceLines();
  ASSERT_EQ(lines.size(), 100u);
  // No lifecycle ran, so the first event itself links to the genesis digest.
  std::string previous = SignedAppObserverV2Campaign::genesisDigest("observer-campaign.1", std::string(64, 'a'));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["sequence"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(lines[i]["previous_event_sha256"], previous) << i;
    EXPECT_EQ(lines[i]["event_sha256"], materialDigest(lines[i])) << i;
    previous = lines[i]["event_sha256"].get<std::string>();
  }
}

}  // namespace observer_trace_test
}  // namespace roridud

namespace roridud {
namespace observer_trace_test {

// The desktop's focused element as a text receipt's proof, by what the accessibility tree answers.
TEST(SignedAppObserverV2Trace, TheFocusedTargetIsReadFromTheDesktopsAccessibility) {
  const auto read = [](SimAccessibilityBackend& desktop) { return SignedAppObserverV2Campaign::focusedTarget(desktop); };
  SimAccessibilityBackend desktop;
  EXPECT_FALSE(read(desktop).has_value()) << "no application in front";
  desktop.setFrontmost(AccessibilityApplication{321, "/usr/bin/mousepad"}, std::nullopt);
  EXPECT_FALSE(read(desktop).has_value()) << "nothing focused";
  SimAccessibilityBackend::Node editor;
  editor.role = "AXTextArea";
  desktop.setNode(7, editor);
  desktop.setFrontmost(AccessibilityApplication{321, "/usr/bin/mousepad"}, 7);
  EXPECT_FALSE(read(desktop).has_value()) << "its text cannot be read";
  // The text is given in UTF-16 and the expected digest below is made from a narrow string, so the
  // é checks that the text is converted before it is digested.
  desktop.updateNode(7, [](auto& node) { node.text = u"marker é"; });
  const auto target = read(desktop);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->targetDigest,
            SignedAppObserverV2Campaign::focusedTargetDigest(321, "/usr/bin/mousepad", "AXTextArea", ""));
  EXPECT_EQ(target->valueDigest, SignedAppObserverV2Campaign::focusedValueDigest("marker é"));
  // A missing identifier still gives a target, unlike a missing focus or an unreadable text, which
  // give none.
  desktop.setFrontmost(AccessibilityApplication{321, std::nullopt}, 7);
  EXPECT_EQ(read(desktop)->targetDigest, SignedAppObserverV2Campaign::focusedTargetDigest(321, "", "AXTextArea", ""))
      << "an application without an identifier";
}

}  // namespace observer_trace_test
}  // namespace roridud

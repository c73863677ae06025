/*
 * Drives ClaudeStreamProvider against a fixture program and checks the command lines it launches,
 * the input it writes, the events it emits and the errors it returns. A test puts a script into
 * the working directory, dispatches a request, then reads back the recorded launches or the
 * collected events. Dispatches of one test share the provider, the directory and the event list,
 * so later expectations count from what earlier ones left. Two transports defined here fix an
 * order of threads or calls that a real child would not give reliably. The last test reads record
 * identities without any child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "ClaudeFixture.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
#include "support/Eventually.hpp"
#include "support/RunTask.hpp"

namespace roridud::testing {
namespace {


// A dispatch is accepted when this record names the session the request is bound to, so $SESSION
// has to come out as the id the launch was given. A fixed id in its place is refused, as the test
// with "someone-else" shows.
constexpr const char* initRecord = R"({"type":"system","subtype":"init","session_id":"$SESSION"})";

// GoogleTest builds a new object for each test, so scripts, recorded launches and events do not
// carry over from one test to the next.
class ClaudeProviderTest : public ::testing::Test {
 protected:
  // Every child ends with its test, as with the program's quit: one left running would be seen by the next test's
  // look at what runs.
  void TearDown() override { provider->close(); }

  ProviderSessionDescriptor create() {
    auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
    // The scope has to be bound before the call and has to fit it: a dispatch under an
    // authorization bound to answer is refused further down.
    authorization->bind(ProviderEffectScope::createThenDispatch);
    SessionProfile profile;
    profile.deviceID = "device-1";
    return runTask(provider->create({.projectID = "p", .projectTitle = "Project", .devicePath = cwd.path().string()},
                                    profile, authorization))
        .value();
  }

  // Events of all dispatches in a test go to the same list. A second run's events therefore follow
  // the first one's, and tests index into the list accordingly.
  Outcome<ProviderDispatchAcknowledgement> dispatch(const ProviderDispatchRequest& request) {
    return runTask(provider->dispatch(request, events->sink()));
  }

  // The session flag each launch so far was given.
  std::vector<std::string> sessionFlags() {
    std::vector<std::string> flags;
    // argv[0] is "-p" here, the program's own name not being recorded, so index 1 holds
    // --session-id or --resume.
    for (const auto& launch : claudeFixtureLaunches(cwd.path())) flags.push_back(launch["argv"][1].get<std::string>());
    return flags;
  }

  // The tests' own home: every launch narrows Claude Code's config folder in it, never the user's.
  TemporaryHome home;
  TemporaryDirectory cwd;
  // Members are initialised in the order they are declared: the program is placed under home, the
  // transport takes its path and the provider takes the transport. Moving one of them up would use
  // a member not yet built.
  std::string program = claudeFixtureProgram(home.path() / ".local" / "bin");
  std::shared_ptr<ClaudeCLIStreamTransport> transport = claudeTransport(program);
  std::shared_ptr<ClaudeStreamProvider> provider = ClaudeStreamProvider::make("device-1", transport, nullptr);
  std::shared_ptr<Collected<ProviderEventEnvelope>> events = std::make_shared<Collected<ProviderEventEnvelope>>();
};

TEST_F(ClaudeProviderTest, StartsACreatedSessionOnceAndResumesItAfterwards) {
  const ProviderSessionDescriptor created = create();
  EXPECT_EQ(created.providerStatus, "ready");
  EXPECT_EQ(created.cwd, cwd.path().string());
  const SessionBinding binding = claudeBinding(created.providerSessionID, cwd.path());

  const auto first = dispatch(claudeRequest(binding, "r1", "Fix the build."));
  ASSERT_FALSE(first.hasError());
  const auto second = dispatch(claudeRequest(binding, "r2", ""));
  ASSERT_FALSE(second.hasError());
  // A dispatch returns at the acceptance, while its child may still be running. Waiting for both
  // children to end comes before reading what they recorded.
  ASSERT_TRUE(noDescendantRuns());

  const auto launches = claudeFixtureLaunches(cwd.path());
  ASSERT_EQ(launches.size(), 2u);
  // The whole argument list is compared, so an added, dropped or reordered flag fails here and not
  // just a wrong value.
  const std::vector<std::string> expected = {
      "-p", "--session-id", created.providerSessionID, "--permission-mode", "manual", "--input-format", "stream-json",
      "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--include-hook-events"};
  EXPECT_EQ(launches[0]["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(launches[1]["argv"][1], "--resume");
  EXPECT_EQ(launches[1]["argv"][2], created.providerSessionID);

  // One compact line with sorted keys, the prompt directly followed by the contract; an empty prompt is the
  // contract alone.
  const std::string contract = ClaudeStreamProvider::promptWithVoiceStatusContract("");
  EXPECT_TRUE(contract.starts_with("\n\n[Roridud local voice status contract]\n"));
  EXPECT_TRUE(contract.ends_with("identifiers, or private content."));
  const auto line = [](const std::string& text) {
    // Only the text goes through json::write, which adds the quotes and escapes the line breaks
    // the contract contains. The record thus stays on one line, and the single newline at the end
    // closes it.
    return R"({"message":{"content":[{"text":)" + json::write(json::Value(text)) +
           R"(,"type":"text"}],"role":"user"},"type":"user"})" + "\n";
  };
  EXPECT_EQ(launches[0]["input"], line("Fix the build." + contract));
  EXPECT_EQ(launches[1]["input"], line(contract));

  // A session this provider did not create is always resumed.
  ASSERT_FALSE(dispatch(claudeRequest(claudeBinding("from-the-document", cwd.path()), "r3")).hasError());
  EXPECT_EQ(sessionFlags().back(), "--resume");
}

// A created session is given to --resume only once its dispatch reached the program.
TEST_F(ClaudeProviderTest, KeepsACreatedSessionUnusedWhileNoDispatchReachedTheProgram) {
  const SessionBinding binding = claudeBinding(create().providerSessionID, cwd.path());

  ProviderDispatchRequest withdrawn = claudeRequest(binding, "r1");
  // The authorization is cancelled before the dispatch, which then fails with superseded and
  // launches nothing: the flags compared at the end hold no entry for r1.
  withdrawn.authorization->cancel();
  EXPECT_EQ(failureOf<Error<ProviderEffectAuthorizationError>>(dispatch(withdrawn))->code(),
            ProviderEffectAuthorizationError::superseded);
  ProviderDispatchRequest wrongScope = claudeRequest(binding, "r2");
  wrongScope.authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  // An authorization for answering does not cover a dispatch. This attempt leaves no launch behind
  // either.
  wrongScope.authorization->bind(ProviderEffectScope::answer);
  EXPECT_TRUE(failureOf<Error<ProviderEffectAuthorizationError>>(dispatch(wrongScope)));

  // Another session's launch that ends without acceptance leaves this one unused.
  writeClaudeScript(cwd.path(), {"#exit 0"});
  // The session "other" was not created by this provider, so this launch uses --resume. It ends
  // without an init record, which makes the dispatch fail even though the exit status is 0.
  EXPECT_TRUE(dispatch(claudeRequest(claudeBinding("other", cwd.path()), "r3")).hasError());

  // The program saw the session and refused it: from now on it is resumed.
  writeClaudeScript(cwd.path(), {"#exit 1"});
  EXPECT_EQ(failureOf<SessionProviderError>(dispatch(claudeRequest(binding, "r5"))),
            SessionProviderError(Case::processFailed, "Claude stream exited before acceptance."));
  // With no script in the directory the fixture accepts the session by itself, as in the test
  // above.
  std::filesystem::remove(cwd.path() / "claude-fixture.script");
  ASSERT_FALSE(dispatch(claudeRequest(binding, "r6")).hasError());
  // Three launches for five dispatches: r3 resumed the other session, r5 was the first to start
  // the created one, and r6 resumed it although r5 had failed. r1 and r2 never got as far as a
  // launch.
  EXPECT_EQ(sessionFlags(), (std::vector<std::string>{"--resume", "--session-id", "--resume"}));
}

TEST_F(ClaudeProviderTest, RefusesAnAcceptanceOfAnotherSessionAndStopsTheChild) {
  // "#wait" keeps the child from ending by itself, so the look for descendants below passes only
  // if the refusal stopped it.
  writeClaudeScript(cwd.path(), {R"({"type":"system","subtype":"init","session_id":"someone-else"})", "#wait"});
  EXPECT_EQ(failureOf<SessionProviderError>(dispatch(claudeRequest(claudeBinding("mine", cwd.path()), "r1"))),
            SessionProviderError(Case::malformedResponse, "Claude acknowledged a different session id."));
  EXPECT_TRUE(noDescendantRuns());
}

TEST_F(ClaudeProviderTest, TurnsRecordsIntoEventsUntilTheRunEnds) {
  const SessionBinding binding = claudeBinding("s-1", cwd.path());
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Seven records give five events: the stream_event yields none, and the assistant record after
  // the result comes too late to count. The two assistant records with the uuid differ just in the
  // order of their keys, so they must be taken as one record repeated, not as a conflict.
  writeClaudeScript(
      cwd.path(),
      {initRecord,
       R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"content":[{"type":"text","text":"a"}]}})",
       R"({"uuid":")" + uuid + R"(","message":{"content":[{"text":"a","type":"text"}]},"type":"assistant"})",
       R"({"type":"system","subtype":"hook_response","hook_event":"PreToolUse","seq":7,"request_id":"q"})",
       R"({"type":"stream_event","event":{}})",
       R"({"type":"result","is_error":false,)"
       R"("result":"Done.\nRORIDUD_VOICE_SUMMARY: Fixed the build and ran the tests."})",
       R"({"type":"assistant","message":{"content":[]}})", "#exit 0"});
  const auto acknowledgement = dispatch(claudeRequest(binding, "r1"));
  ASSERT_FALSE(acknowledgement.hasError());
  // Once the child's end was seen, whatever it printed after the result and its exit were handed over.
  ASSERT_TRUE(eventually([&] { return !transport->watchesLaunches(); })) << "the child's end was never seen";
  const auto all = events->values();
  ASSERT_EQ(all.size(), 5u);
  const std::vector<AgentEventKind> kinds = {AgentEventKind::started, AgentEventKind::progress,
                                             AgentEventKind::progress, AgentEventKind::started,
                                             AgentEventKind::completed};
  // The sequence counts emitted events, not records read: the result is the sixth record but has
  // sequence 5, because the stream_event before it emitted nothing.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, kinds[i]) << i;
    EXPECT_EQ(all[i].sourceSequence, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(all[i].bindingID, binding.id);
  }
  // The init record has neither a uuid nor an ordinal of its own, so its position serves as the
  // cursor.
  EXPECT_EQ(all[0].sourceCursor, "ordinal:1");
  // The uuid was sent in capitals. The cursor holds it in lower case, so both spellings give the
  // same event id.
  EXPECT_EQ(all[1].sourceCursor, "uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(all[1].eventID, all[2].eventID) << "the same record again keeps its event id";
  // The cursor takes the record's own seq, 7, while the event's sourceSequence is 4: the two
  // numberings are independent.
  EXPECT_EQ(all[3].sourceCursor, "source-ordinal:7");
  EXPECT_EQ(all[3].requestID, "q");
  EXPECT_EQ(all[3].actionClass, "PreToolUse");
  // Only the text behind the summary marker is kept; the "Done." before it is dropped.
  EXPECT_EQ(all[4].safeDetail, "Fixed the build and ran the tests.");
  // An event id is derived from session, run, operation and cursor, so the same cursor in another
  // run does not give the same id.
  EXPECT_EQ(all[0].eventID, ClaudeStreamProvider::namespacedEventID("s-1", "r1", "op-r1", "ordinal:1"));

  // The run ended before its acknowledgement: nothing is left to interrupt.
  const ProviderDispatchAcknowledgement acknowledged =
      Outcome<ProviderDispatchAcknowledgement>(acknowledgement).value();
  EXPECT_EQ(failureOf<SessionProviderError>(
                runTask(provider->interrupt(AgentRunID("r1"), acknowledged.providerRunID, AgentOperationID("op-r1")))),
            SessionProviderError(Case::unavailable, "Claude interrupt does not match the exact run operation."));
}

TEST_F(ClaudeProviderTest, EndsARunOnAReusedIdentityOrAnExitWithoutResult) {
  // Both assistant records claim seq 2 but differ in content. Unlike the repeated record in the
  // test above, this is a conflict and ends the run.
  writeClaudeScript(cwd.path(), {initRecord, R"({"type":"assistant","seq":2,"message":{"content":[]}})",
                                 R"({"type":"assistant","seq":2,"message":{"content":[{"text":"x"}]}})", "#wait"});
  ASSERT_FALSE(dispatch(claudeRequest(claudeBinding("s-1", cwd.path()), "r1")).hasError());
  // The three events are the start, the first assistant record and the collision. The conflicting
  // record gets no progress event of its own.
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 3; }));
  const ProviderEventEnvelope collision = events->values()[2];
  EXPECT_EQ(collision.kind, AgentEventKind::transportUncertain);
  EXPECT_EQ(collision.safeDetail, "Claude reused one source identity for conflicting records.");
  EXPECT_EQ(collision.transportRetirementConfirmed, true);
  // The collision's cursor wraps the reused identity, source-ordinal:2, in a prefix with the
  // position 3. Its event id therefore differs from that of the record which used the identity
  // first.
  EXPECT_EQ(collision.eventID,
            ClaudeStreamProvider::namespacedEventID("s-1", "r1", "op-r1", "collision:3:source-ordinal:2"));
  // With a bound of zero there is no time to wait: a confirmed retirement means the child is
  // already gone when the event arrives.
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "retired, yet running: " << runningDescendants();

  // The pause puts the exit clearly after the acceptance. Exit status 0 is still a failed run
  // here, because no result record came.
  writeClaudeScript(cwd.path(), {initRecord, "#sleep 0.2", "#exit 0"});
  ASSERT_FALSE(dispatch(claudeRequest(claudeBinding("s-2", cwd.path()), "r2")).hasError());
  // Three events are left from r1; r2 adds its start and its failure.
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 5; }));
  const ProviderEventEnvelope exited = events->values()[4];
  EXPECT_EQ(exited.kind, AgentEventKind::failed);
  EXPECT_EQ(exited.safeDetail, "Claude exited after acceptance without a terminal result.");
  // The sequence starts again with each run: this is the fifth event in the list but the second of
  // r2.
  EXPECT_EQ(exited.sourceSequence, 2);
  EXPECT_TRUE(exited.sourceCursor->starts_with("termination:"));
}

// The real transport, with the two threads of a collision that comes right after the acceptance put in the order a
// busy machine can give them: the output thread is taken off its processor between the collision that ended the
// run and the retirement of its child, and the acknowledgement runs meanwhile.
class AcknowledgedDuringACollisionTransport : public ClaudeStreamTransport {
 public:
  explicit AcknowledgedDuringACollisionTransport(std::shared_ptr<ClaudeCLIStreamTransport> real)
      : real_(std::move(real)) {}
  const std::string& executable() const override { return real_->executable(); }
  Task<ClaudeStreamHandle> start(ClaudeStreamInvocation invocation,
                                 std::optional<ProviderDispatchProcessIdentity> identity, RecordSink onRecord,
                                 TerminationSink onTermination, CancellationToken cancellation) override {
    ClaudeStreamHandle handle = co_await real_->start(std::move(invocation), std::move(identity), std::move(onRecord),
                                                      std::move(onTermination), std::move(cancellation));
    // The handle is held back until the collision has begun to retire the child. The provider thus
    // sees the acceptance of a run that is already over.
    EXPECT_TRUE(eventually([&] { return retiring_.load(); })) << "no collision retired the child";
    co_return handle;
  }
  Task<void> interrupt(ClaudeStreamHandle handle) override { return real_->interrupt(std::move(handle)); }
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) override {
    // The flag is set before the wait, since it is what lets start() return. Waiting first would
    // leave both threads waiting for each other until their bounds ran out.
    retiring_ = true;
    EXPECT_TRUE(eventually([&] { return acknowledged_.load(); })) << "the dispatch was never acknowledged";
    return real_->retireDispatchProcess(identity);
  }
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) override {
    // Passed on at once, ahead of the retirement that is held back. A release made while the
    // dispatch is acknowledged would reach the real transport first, which is the order this test
    // is about.
    real_->releaseDispatchProcess(identity);
  }
  void shutdown() override { real_->shutdown(); }
  void acknowledged() { acknowledged_ = true; }

 private:
  std::shared_ptr<ClaudeCLIStreamTransport> real_;
  // Both flags are set on one thread and polled on another, so they are atomic.
  std::atomic<bool> retiring_{false};
  std::atomic<bool> acknowledged_{false};
};

// The acknowledgement of a run that a collision already ended must leave the child to the collision's retirement:
// the retirement once found the child forgotten, reported it unconfirmed and left it running for good.
TEST_F(ClaudeProviderTest, RetiresTheChildOfACollisionThatEndedTheRunBeforeItsAcknowledgement) {
  auto ordered = std::make_shared<AcknowledgedDuringACollisionTransport>(transport);
  auto collided = ClaudeStreamProvider::make("device-1", ordered, nullptr);
  writeClaudeScript(cwd.path(), {initRecord, R"({"type":"assistant","seq":2,"message":{"content":[]}})",
                                 R"({"type":"assistant","seq":2,"message":{"content":[{"text":"x"}]}})", "#wait"});
  const ProviderDispatchRequest request = claudeRequest(claudeBinding("s-1", cwd.path()), "r1");
  ASSERT_FALSE(runTask(collided->dispatch(request, events->sink())).hasError());
  // This must follow the return of the dispatch. It lets the waiting retirement go on, and the
  // third event, which reports the outcome of that retirement, can come only after it.
  ordered->acknowledged();
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 3; }));
  EXPECT_EQ(events->values()[2].kind, AgentEventKind::transportUncertain);
  EXPECT_EQ(events->values()[2].transportRetirementConfirmed, true);
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "retired, yet running: " << runningDescendants();
  // The wrapped transport is asked directly. False means it holds nothing under this run and
  // operation any more.
  EXPECT_FALSE(transport->retireDispatchProcess({request.runID, request.operationID}))
      << "the retired child's dispatch is still remembered";
}

TEST_F(ClaudeProviderTest, InterruptsOnlyTheExactRunOperation) {
  writeClaudeScript(cwd.path(), {initRecord, "#wait"});
  const auto acknowledged = dispatch(claudeRequest(claudeBinding("s-1", cwd.path()), "r1"));
  ASSERT_FALSE(acknowledged.hasError());
  const std::string handleID = Outcome<ProviderDispatchAcknowledgement>(acknowledged).value().providerRunID;
  // Each row gets one part wrong, first the operation and then the handle, so a match on the
  // remaining parts is shown not to be enough.
  for (const auto& [run, handle, operation] : {std::tuple{"r1", handleID, "op-other"}, {"r1", "other", "op-r1"}}) {
    EXPECT_EQ(failureOf<SessionProviderError>(
                  runTask(provider->interrupt(AgentRunID(run), handle, AgentOperationID(operation)))),
              SessionProviderError(Case::unavailable, "Claude interrupt does not match the exact run operation."));
  }
  EXPECT_FALSE(noDescendantRuns(std::chrono::seconds(0))) << "the child was not touched";
  EXPECT_FALSE(runTask(provider->interrupt(AgentRunID("r1"), handleID, AgentOperationID("op-r1"))).hasError());
  // The bound is zero again: the interrupt returns only after the child has ended.
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "interrupted, yet running: " << runningDescendants();
  EXPECT_EQ(events->values().size(), 1u) << "an interrupt emits nothing";
}

// A transport whose interrupt could not prove the group's end at once: the child's end is reported while the
// interrupt still runs (as when the stop ladder ran out of time on a loaded machine and the retirement ended it).
class EndingWhileInterruptedTransport : public ClaudeStreamTransport {
 public:
  explicit EndingWhileInterruptedTransport(std::string executable) : executable_(std::move(executable)) {}
  const std::string& executable() const override { return executable_; }
  // Accepts at once, without a process or any record, and keeps the termination sink so that
  // interrupt() can call it later.
  Task<ClaudeStreamHandle> start(ClaudeStreamInvocation, std::optional<ProviderDispatchProcessIdentity>, RecordSink,
                                 TerminationSink onTermination, CancellationToken) override {
    onTermination_ = std::move(onTermination);
    co_return handle_;
  }
  Task<void> interrupt(ClaudeStreamHandle handle) override {
    // Called from inside the interrupt, so the provider handles a termination without a result
    // before its own interrupt has returned.
    onTermination_(ClaudeStreamTermination{.handle = handle, .exitStatus = SIGKILL, .processTreeRetired = true});
    co_return;
  }
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity&) override { return true; }
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity&) override {}
  void shutdown() override {}

 private:
  std::string executable_;
  ClaudeStreamHandle handle_{.handleID = "handle-1", .providerSessionID = "s-1"};
  TerminationSink onTermination_;
};

TEST_F(ClaudeProviderTest, AChildEndedByItsInterruptIsNotReportedAsAFailedRun) {
  auto interrupted = ClaudeStreamProvider::make(
      "device-1", std::make_shared<EndingWhileInterruptedTransport>(program), nullptr);
  const auto acknowledged =
      runTask(interrupted->dispatch(claudeRequest(claudeBinding("s-1", cwd.path()), "r1"), events->sink()));
  ASSERT_FALSE(acknowledged.hasError());
  EXPECT_FALSE(runTask(interrupted->interrupt(AgentRunID("r1"), "handle-1", AgentOperationID("op-r1"))).hasError());
  // A child's end without a result is otherwise reported as failed, as r2 shows above. The
  // interrupt that caused this end has to suppress that.
  for (const ProviderEventEnvelope& event : events->values()) {
    EXPECT_NE(event.kind, AgentEventKind::failed) << event.safeDetail;
  }
}

TEST_F(ClaudeProviderTest, ReportsAMissingProgramAndEntersNoEffect) {
  auto missing = ClaudeStreamProvider::make("device-1", claudeTransport((home.path() / "nothing").string()), nullptr);
  const SessionProviderHealth health = runTask(missing->health()).value();
  EXPECT_EQ(health.state, SessionProviderHealthState::unavailable);
  EXPECT_EQ(health.detail, "Claude executable is unavailable.");
  EXPECT_EQ(runTask(provider->health()).value().state, SessionProviderHealthState::healthy);

  auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  authorization->bind(ProviderEffectScope::createThenDispatch);
  // The authorization has the right scope, so the refusal comes from the absent program and not
  // from the authorization.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(missing->create({}, {}, authorization))),
            SessionProviderError(Case::unavailable, "Claude executable is unavailable."));
  const ProviderDispatchRequest request = claudeRequest(claudeBinding("s", cwd.path()), "r1");
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(missing->dispatch(request, events->sink()))),
            SessionProviderError(Case::unavailable, "Claude executable is unavailable."));
  // The program is looked for before any effect is entered, so a refused call leaves both
  // authorizations unused.
  EXPECT_TRUE(authorization->enteredEffects().empty());
  EXPECT_TRUE(request.authorization->enteredEffects().empty());

  SessionBinding codex = claudeBinding("s", cwd.path());
  codex.providerID = "codex";
  EXPECT_EQ(failureOf<SessionProviderError>(dispatch(claudeRequest(codex, "r2"))),
            SessionProviderError(Case::unavailable, "Claude binding provider mismatch."));
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(provider->answer({}, "yes"))),
            SessionProviderError(Case::unsupported, "answer"));
  EXPECT_EQ(provider->capabilities().rawValue, 655);
}

TEST(ClaudeRecordIdentity, PrefersACanonicalUuidThenTheRecordsOwnOrdinal) {
  // A uuid that does not parse falls through to the ordinals. 3.5, -1, the string "3" and 9.3e18,
  // which is above the largest 64-bit signed integer, are not taken as ordinals, while 0 is. In
  // the third row this leaves index 7.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {R"({"uuid":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", "uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {R"({"uuid":"not-a-uuid","sequence":3})", "source-ordinal:3"},
      {R"({"sequence":3.5,"seq":-1,"index":7})", "source-ordinal:7"},
      {R"({"sequence":"3","seq":9.3e18})", std::nullopt},
      {R"({"seq":0})", "source-ordinal:0"},
      {R"({})", std::nullopt},
  };
  for (const auto& [record, identity] : rows) {
    EXPECT_EQ(ClaudeStreamProvider::trustedSourceIdentity(JSONValue::parse(record)), identity) << record;
  }
  // A fixed expected value shows that the id depends on nothing but these four inputs. A change to
  // the derivation would give known events new ids.
  EXPECT_EQ(ClaudeStreamProvider::namespacedEventID("s1", "r", "op", "ordinal:1"),
            "claude_61d5c2e3866cf763b4317c9827007ea8");
}

}  // namespace
}  // namespace roridud::testing

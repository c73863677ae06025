/*
 * Runs real child processes through the script transport and checks what `start` decides from
 * their output and how their process groups end. A test writes directives for the Python fixture
 * into a temporary folder, launches the program there, and then looks at the outcome, at the JSON
 * records collected from the child and at the log of requests it took. The directives have to be
 * on disk before the launch, because the child reads them after its request. The log outlives a
 * launch, so its length tells whether a refused start reached a child. Where `noDescendantRuns` is
 * given zero seconds, the group must already be gone when the call under test returns; without an
 * argument it may still be ending.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ScriptFixture.hpp"
#include "support/Eventually.hpp"
#include "support/RunTask.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud::testing {
namespace {

// The bound is taken from the transport, so the rows at the limit and one byte over it move with
// it.
constexpr std::size_t lineBound = ScriptExecutableTransport::maximumLineBytes;

// A record of exactly `size` bytes whose "type" is `type`.
std::string paddedRecord(const std::string& type, std::size_t size) {
  // For "accepted" the head is 26 bytes and the closing quote and brace are 2, so a size of 100
  // gets 72 pad bytes. A size below head plus 2 would wrap the unsigned subtraction, so callers
  // must ask for more than that.
  const std::string head = R"({"type":")" + type + R"(","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + R"("})";
}

// Pairs the result of one `start` with the records that had arrived by the time it returned; the
// fixture's `records` collector goes on filling afterwards.
struct Started {
  Outcome<ScriptExecutionHandle> outcome;
  std::vector<JSONValue> records;
};

// Members are initialised in order: `program` is written below `cwd`, so `cwd` has to come first.
// Destruction runs backwards, which drops the fixture's hold on the transport before the folder is
// removed.
class ScriptTransportTest : public ::testing::Test {
 protected:
  Started start(const std::vector<std::string>& script, std::optional<ProviderDispatchProcessIdentity> identity = {},
                JSONValue request = JSONValue::object({{"operation", JSONValue::string("create")}})) {
    // Overwrites the directives of the previous launch, while the request log is left to grow.
    writeScriptFixture(cwd.path(), script);
    // A fresh collector for each launch keeps late records of an earlier child out of this one's
    // counts.
    records = std::make_shared<Collected<JSONValue>>();
    auto outcome = runTask(transport->start(scriptProfile(program, cwd.path()), std::move(request), identity,
                                            records->sink(), {}));
    // The values are copied only after `runTask` has returned, so they show what was delivered no
    // later than the decision.
    return {std::move(outcome), records->values()};
  }

  static std::optional<SessionProviderError> errorOf(const Outcome<ScriptExecutionHandle>& outcome) {
    return failureOf<SessionProviderError>(outcome);
  }
  // Takes the value out of a copy, so that one `Started` can be asked for its handle repeatedly,
  // as the interrupt test does. Callers check `hasError` first.
  static ScriptExecutionHandle handleOf(const Started& started) {
    return Outcome<ScriptExecutionHandle>(started.outcome).value();
  }

  TemporaryDirectory cwd;
  std::string program = scriptFixtureProgram(cwd.path() / "bin");
  std::shared_ptr<ScriptExecutableTransport> transport = ScriptExecutableTransport::make();
  std::shared_ptr<Collected<JSONValue>> records;
};

// Which output decides an operation: only an object whose "type" is exactly "accepted", on a line of at most 1 MiB,
// CRLF or not, even when it is the child's last unterminated line; everything else leaves the exit to decide.
TEST_F(ScriptTransportTest, AcceptsOnlyAnExactAcceptanceRecordWithinTheLineBound) {
  // Used both as the line the child prints and as the expected acceptance, so a record cut short
  // at the limit would not compare equal.
  const std::string longest = paddedRecord("accepted", lineBound);
  struct Row {
    const char* name;
    std::vector<std::string> script;
    std::optional<std::string> acceptance;  // nothing: the child's exit decides, with `refusal`
    std::string refusal = "Script provider emitted no acceptance.";
  };
  // Rows that expect an acceptance mostly end in `#wait`, so the decision has to come from the
  // line and not from an exit. Rows that expect none end in `#exit`, since otherwise nothing would
  // settle the start.
  const Row rows[] = {
      {"plain", {R"({"type":"accepted","x":1})", "#wait"}, R"({"type":"accepted","x":1})"},
      {"after noise",
       {"#stderr diagnostics", "not json", R"({"type":"progress"})", "[1,2]", R"({"type":"accepted"})", "#wait"},
       R"({"type":"accepted"})"},
      {"carriage return", {"{\"type\":\"accepted\"}\r", "#wait"}, R"({"type":"accepted"})"},
      {"last line unterminated", {R"(#partial {"type":"accepted","last":true})"}, R"({"type":"accepted","last":true})"},
      {"a full 1 MiB line", {longest, "#wait"}, longest},
      {"one byte over 1 MiB", {paddedRecord("accepted", lineBound + 1), "#exit 0"}, std::nullopt},
      {"wrong case", {R"({"type":"Accepted"})", "#exit 0"}, std::nullopt},
      {"type not a string", {R"({"type":["accepted"]})", "#exit 0"}, std::nullopt},
      {"accepted as a bare string", {R"("accepted")", "#exit 0"}, std::nullopt},
      {"failing exit", {R"({"type":"status"})", "#exit 2"}, std::nullopt, "Script provider exited before acceptance."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Started started = start(row.script);
    if (row.acceptance) {
      ASSERT_FALSE(started.outcome.hasError());
      const ScriptExecutionHandle handle = handleOf(started);
      EXPECT_EQ(handle.acceptance, JSONValue::parse(*row.acceptance));
      // The handle ID must be a UUID already in lowercase: parsing alone would also let an
      // uppercase spelling through.
      EXPECT_TRUE(Uuid::parse(handle.handleID) && Uuid::parse(handle.handleID)->lowercaseString() == handle.handleID);
      // The acceptance itself and everything before it reached the caller before `start` returned.
      ASSERT_FALSE(started.records.empty());
      // The acceptance is the last thing these children print, so it must also be the last record.
      // In the "after noise" row other records may come before it, which is why the count is not
      // checked.
      EXPECT_EQ(started.records.back(), handle.acceptance);
      (void)runTask(transport->interrupt(handle));
    } else {
      // The code follows from the text: a clean exit without a decision is a malformed response, a
      // non-zero exit is a failed process.
      const auto code = row.refusal == "Script provider emitted no acceptance." ? Case::malformedResponse
                                                                                : Case::processFailed;
      EXPECT_EQ(errorOf(started.outcome), SessionProviderError(code, row.refusal));
    }
    // The next row reuses the folder and overwrites the script, so this row's child has to be gone
    // first.
    ASSERT_TRUE(noDescendantRuns());
  }
  // The request went out as one compact line, read by the child after its arguments and folder were set.
  EXPECT_EQ(scriptFixtureRequests(cwd.path()).back(), json::parse(R"({"operation":"create"})"));
}

TEST_F(ScriptTransportTest, ARejectionStopsTheChildAndReleasesItsDispatch) {
  // Valid JSON with a string reason, so that it is the content of the reason and not its shape
  // that gets it replaced.
  const std::string path = R"({"type":"rejected","detail":"cannot open /home/user/.ssh/id_rsa"})";
  // With 300 characters the reason must be cut; the row expects the first 120 of them after the
  // fixed prefix.
  const std::string longDetail = std::string(300, 'a');
  struct Row {
    const char* name;
    std::string record;
    std::string message;
  };
  // A reason that is not a string (7) or holds only spaces counts as no reason and gives the
  // sentence without a colon.
  const Row rows[] = {
      {"with a reason", R"({"type":"rejected","detail":"The queue is full right now"})",
       "Script provider rejected the exact operation: The queue is full right now"},
      {"without one", R"({"type":"rejected","detail":7})", "Script provider explicitly rejected the exact operation."},
      {"blank reason", R"({"type":"rejected","detail":"   "})",
       "Script provider explicitly rejected the exact operation."},
      {"long reason", R"({"type":"rejected","detail":")" + longDetail + R"("})",
       "Script provider rejected the exact operation: " + longDetail.substr(0, 120)},
  };
  // All four rows launch under this one identity. If a rejection left it held, the next row would
  // be refused as already in flight instead of rejected.
  const ProviderDispatchProcessIdentity identity{AgentRunID("run"), AgentOperationID("op")};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Signals ignored: the rejection's stop has to climb the ladder, and the group is proven gone before it fails.
    const Started started = start({"#ignore-signals", "#grandchild 60", row.record, "#wait"}, identity);
    EXPECT_EQ(errorOf(started.outcome), SessionProviderError(Case::dispatchRejected, row.message));
    EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
    EXPECT_FALSE(transport->retireDispatchProcess(identity)) << "a confirmed rejection released the identity";
  }
  // A path or a command is never shown: the reason becomes the safety sentence.
  const auto hidden = errorOf(start({path, "#wait"}).outcome);
  // Stops here on an empty optional, because the checks below dereference it.
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->kind(), Case::dispatchRejected);
  // The replacement sentence itself is not pinned, only that the file name is absent and the usual
  // prefix stays.
  EXPECT_EQ(hidden->message().find("id_rsa"), std::string::npos) << hidden->message();
  EXPECT_TRUE(hidden->message().starts_with("Script provider rejected the exact operation: ")) << hidden->message();
}

TEST_F(ScriptTransportTest, TheFirstDecisionHoldsAndRecordsKeepComing) {
  // The pause puts the last record well after the decision, so a child stopped by the second
  // record would not get to write it.
  const Started started =
      start({R"({"type":"accepted"})", R"({"type":"rejected"})", "#sleep 0.5", R"({"type":"later"})", "#exit 0"});
  ASSERT_FALSE(started.outcome.hasError());
  // The rejection after the acceptance stopped nothing: the child lived on to write its last record.
  ASSERT_TRUE(records->waitFor([](const auto& all) { return all.size() == 3; }));
  EXPECT_EQ(records->values()[2], JSONValue::parse(R"({"type":"later"})"));
  ASSERT_TRUE(noDescendantRuns());
  // The watcher forgets the run some time after the child is gone; until then a stop of it is a stop of nothing.
  // Either way it can never fail to prove the (empty) group gone.
  const auto refusal = failureOf<SessionProviderError>(runTask(transport->interrupt(handleOf(started))));
  // An empty optional means the interrupt succeeded because the run was still known. If it failed,
  // this is the one error it may give.
  if (refusal) {
    EXPECT_EQ(*refusal, SessionProviderError(Case::unavailable, "Script provider run is no longer active."));
  }
}

TEST_F(ScriptTransportTest, StopsAChildThatStaysSilentAndEndsAGroupWithItsLeader) {
  // Swaps in a transport made with its own limit and keeps the usual one in `patient`, so the
  // silent child does not hold the test up for the usual wait.
  const auto patient = std::exchange(transport, ScriptExecutableTransport::make(2));
  // A second launcher with its own file name leaves `agent-script` as it is for the starts further
  // down.
  const std::string silent = scriptFixtureProgram(cwd.path() / "bin", "silent", "silent-script");
  const auto outcome =
      runTask(transport->start(scriptProfile(silent, cwd.path()), JSONValue::object({}), std::nullopt, {}, {}));
  EXPECT_EQ(failureOf<SessionProviderError>(outcome),
            SessionProviderError(Case::unavailable,
                                 "Script provider did not acknowledge in time; the process was stopped."));
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
  // Put back before the next starts, which would otherwise run under the short limit.
  transport = patient;

  // A member of the group would outlive its leader: it is ended with the leader, so no later launch waits on it.
  EXPECT_EQ(errorOf(start({"#grandchild 60", "#exit 0"}).outcome),
            SessionProviderError(Case::malformedResponse, "Script provider emitted no acceptance."));
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
  // The grandchild was told to run for 60 seconds. Were the group left waiting for it, this would
  // be true and the start below could be held back.
  EXPECT_FALSE(transport->hasBlockedRetirements());
  EXPECT_FALSE(start({R"({"type":"accepted"})", "#exit 0"}).outcome.hasError());
  // Three children were launched, but the silent one logs no request, which leaves the two started
  // through `start`.
  EXPECT_EQ(scriptFixtureRequests(cwd.path()).size(), 2u);
}

TEST_F(ScriptTransportTest, InterruptClimbsTheLadderAndProvesTheGroupGone) {
  const Started stubborn = start({"#ignore-signals", "#grandchild 60", R"({"type":"accepted"})", "#wait"});
  ASSERT_FALSE(stubborn.outcome.hasError());
  // `value()` makes a failed interrupt fail the test here, before the checks on the group.
  runTask(transport->interrupt(handleOf(stubborn))).value();
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
  // Unlike a run that ended by itself, an interrupted one must be forgotten by the time the
  // interrupt returns, so the second call has exactly one permitted answer.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(transport->interrupt(handleOf(stubborn)))),
            SessionProviderError(Case::unavailable, "Script provider run is no longer active."));
}

TEST_F(ScriptTransportTest, OneChildPerDispatchIdentityUntilItIsRetiredOrReleased) {
  const ProviderDispatchProcessIdentity identity{AgentRunID("run"), AgentOperationID("op")};
  EXPECT_FALSE(transport->retireDispatchProcess(identity)) << "nothing to retire";
  // Signals ignored: the leader lives until SIGKILL reaches the whole group, whatever the grandchild's timing.
  const Started first = start({"#ignore-signals", "#grandchild 60", R"({"type":"accepted"})", "#wait"}, identity);
  ASSERT_FALSE(first.outcome.hasError());
  EXPECT_EQ(errorOf(start({R"({"type":"accepted"})", "#exit 0"}, identity).outcome),
            SessionProviderError(Case::processFailed, "Script exact dispatch process identity is already in flight."));
  // Still one logged request: the duplicate was refused without a second child taking one.
  EXPECT_EQ(scriptFixtureRequests(cwd.path()).size(), 1u);
  // True means a child was held under the identity and its group has ended. The false two lines
  // down shows that the entry went with it.
  EXPECT_TRUE(transport->retireDispatchProcess(identity));
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
  EXPECT_FALSE(transport->retireDispatchProcess(identity)) << "forgotten once retired";

  // A child that already exited retires at once and clears the identity.
  ASSERT_FALSE(start({R"({"type":"accepted"})", "#exit 0"}, identity).outcome.hasError());
  // Waiting here makes sure the retirement below meets a child that has already exited, not one
  // that is about to.
  ASSERT_TRUE(noDescendantRuns());
  EXPECT_TRUE(transport->retireDispatchProcess(identity));
  ASSERT_FALSE(start({R"({"type":"accepted"})", "#exit 0"}, identity).outcome.hasError());
  // Drops the entry without stopping anything, which suits this child because it exits by itself.
  transport->releaseDispatchProcess(identity);
  EXPECT_FALSE(transport->retireDispatchProcess(identity)) << "released without a signal";
}

TEST_F(ScriptTransportTest, SendsARequestJustUnderTheBoundAndRefusesOneAtIt) {
  // These 8 bytes surround the text, so a string of `size - 8` characters serialises to exactly
  // `size` bytes.
  const std::string overhead = R"({"t":""})";
  // The bound is exclusive: one byte less goes through, the bound itself is refused.
  for (const std::size_t size :
       {ScriptExecutableTransport::maximumInputBytes - 1, ScriptExecutableTransport::maximumInputBytes}) {
    const JSONValue request = JSONValue::object({{"t", JSONValue::string(std::string(size - overhead.size(), 'x'))}});
    const Started started = start({R"({"type":"accepted"})", "#exit 0"}, {}, request);
    if (size < ScriptExecutableTransport::maximumInputBytes) {
      EXPECT_FALSE(started.outcome.hasError());
      ASSERT_TRUE(noDescendantRuns());
      const auto requests = scriptFixtureRequests(cwd.path());
      ASSERT_EQ(requests.size(), 1u);
      // Measures the request as the child received it, which confirms that the padding sum hit the
      // intended size.
      EXPECT_EQ(requests[0].dump().size(), size);
    } else {
      EXPECT_EQ(errorOf(started.outcome),
                SessionProviderError(Case::malformedResponse, "Script provider request exceeded the byte bound."));
    }
  }
  // The count did not move in the second round, so the oversized request was refused before a
  // child could read any of it.
  EXPECT_EQ(scriptFixtureRequests(cwd.path()).size(), 1u);
}

TEST_F(ScriptTransportTest, CancellationWhileWaitingStopsTheChild) {
  writeScriptFixture(cwd.path(), {"#wait"});
  CancellationSource cancellation;
  // Cancelling waits for the logged request, so it lands while `start` is waiting for a decision
  // that `#wait` withholds. If the request never shows up, the failed expectation does not return
  // and the cancel still runs, so `start` is not left waiting.
  std::thread canceller([&] {
    EXPECT_TRUE(eventually([&] { return !scriptFixtureRequests(cwd.path()).empty(); }))
        << "the child never took its request";
    cancellation.cancel();
  });
  const auto outcome = runTask(transport->start(scriptProfile(program, cwd.path()), JSONValue::object({}),
                                                std::nullopt, {}, cancellation.token()));
  // Joined before the first `ASSERT`, since a fatal failure returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  // Cancellation arrives as the general async error, not as a `SessionProviderError`, so callers
  // can tell it from a provider failure.
  const auto error = failureOf<Error<AsyncError>>(outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AsyncError::cancelled);
  EXPECT_TRUE(noDescendantRuns());
}

}  // namespace
}  // namespace roridud::testing

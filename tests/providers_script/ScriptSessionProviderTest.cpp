/*
 * Follows the script provider from a request to the events it reports, using real child processes.
 * `create` and `dispatch` write the fixture's directives and run one launch; the provider turns
 * the acceptance record into a descriptor or an acknowledgement and later event records into
 * envelopes in `events`. Events can arrive after `dispatch` has returned, so tests wait for a
 * count before reading them. The provider and the test share one transport, which lets a test ask
 * whether the process identity of a run was released. Retiring an identity that is still held
 * would stop its child, so that question comes last for a run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ScriptFixture.hpp"
#include "support/RunTask.hpp"
#include "base/async/SystemClock.hpp"
#include "providers/script/ScriptSessionProvider.hpp"

namespace roridud::testing {
namespace {

// Later members are built from earlier ones: the program needs the folder, the provider needs both
// the program and the transport.
class ScriptProviderTest : public ::testing::Test {
 protected:
  // Reuses the fixture's transport, so identities stay visible to the test even after the provider
  // is replaced.
  std::shared_ptr<ScriptSessionProvider> providerFor(const std::string& executable) {
    return ScriptSessionProvider::make("script", "My script", scriptProfile(executable, cwd.path()), transport);
  }

  // Returns at the decision, not at the end of the child. The run name also fixes the operation
  // ID, "op-" plus the name.
  Outcome<ProviderDispatchAcknowledgement> dispatch(const std::vector<std::string>& script, const std::string& run) {
    writeScriptFixture(cwd.path(), script);
    return runTask(provider->dispatch(scriptDispatch(scriptBinding(cwd.path()), run), events->sink()));
  }

  // The directives are written even when the provider runs another program, which then ignores
  // them.
  Outcome<ProviderSessionDescriptor> create(const std::vector<std::string>& script) {
    writeScriptFixture(cwd.path(), script);
    return runTask(provider->create({.projectID = "p-1", .projectTitle = "Shop", .devicePath = cwd.path().string()},
                                    {.profileID = "", .providerID = "script", .deviceID = "device-1", .environment = {}},
                                    authorizationFor(ProviderEffectScope::createThenDispatch)));
  }

  TemporaryDirectory cwd;
  std::string program = scriptFixtureProgram(cwd.path() / "bin");
  std::shared_ptr<ScriptExecutableTransport> transport = ScriptExecutableTransport::make();
  std::shared_ptr<ScriptSessionProvider> provider = providerFor(program);
  // One collector serves all dispatches of a test, so counts add up from run to run.
  std::shared_ptr<Collected<ProviderEventEnvelope>> events = std::make_shared<Collected<ProviderEventEnvelope>>();
};

// A script of the kind a user writes: plain /bin/sh, one request line read, the decision and the events printed.
TEST_F(ScriptProviderTest, RunsAPlainShellScriptForCreateAndDispatch) {
  const std::filesystem::path script = cwd.path() / "bin" / "agent.sh";
  // The script matches `"operation":"create"` without spaces, so it depends on compact JSON, and
  // it reads one line, so the whole request has to fit on one. `requests.log` is appended to and
  // keeps both launches; `arguments.txt` is rewritten and shows the last one. A dispatch falls
  // through the `case` to the acceptance and the three events.
  std::ofstream(script) << R"(#!/bin/sh
IFS= read -r request
printf '%s\n' "$request" >> requests.log
printf '%s\n' "$@" > arguments.txt
case "$request" in
  *'"operation":"create"'*)
    printf '{"type":"accepted","provider_session_id":"sh-session","device_id":"device-1","cwd":"%s","last_activity":1700000000}\n' "$PWD"
    exit 0 ;;
esac
echo '{"type":"accepted","provider_run_id":"sh-run"}'
echo '{"type":"event","kind":"started","event_id":"e-1"}'
echo 'compiling...' >&2
echo '{"type":"event","kind":"progress","detail":"Reading the build files now"}'
echo '{"type":"event","kind":"completed","detail":"Fixed the build and ran the tests","source_sequence":42}'
)";
  ::chmod(script.c_str(), 0755);
  // The launcher of the Python fixture is not used in this test; both operations go to the shell
  // script.
  provider = providerFor(script.string());

  const ProviderSessionDescriptor session = create({}).value();
  EXPECT_EQ(session.providerID, "script");
  EXPECT_EQ(session.providerSessionID, "sh-session");
  EXPECT_EQ(session.deviceID, "device-1");
  EXPECT_EQ(std::filesystem::path(session.cwd), cwd.path());
  // The acceptance names no title, so the last part of the folder's path is used.
  EXPECT_EQ(session.projectTitle, cwd.path().filename().string());
  EXPECT_EQ(session.lastActivity, Date::fromUnixSeconds(1700000000));
  // The status to expect when the acceptance gives none; the next test supplies its own, "warm".
  EXPECT_EQ(session.providerStatus, "ready");

  // The line break and the quotes must be escaped on the way out: a raw line break would split the
  // request, and the script would log just its first half.
  const std::string prompt = "Fix the build.\n\"quoted\" and / slashed";
  ProviderDispatchRequest request = scriptDispatch(scriptBinding(cwd.path()), "run-1", prompt);
  const ProviderDispatchAcknowledgement acknowledgement =
      runTask(provider->dispatch(request, events->sink())).value();
  EXPECT_EQ(acknowledgement.runID, AgentRunID("run-1"));
  EXPECT_EQ(acknowledgement.operationID, AgentOperationID("op-run-1"));
  EXPECT_EQ(acknowledgement.providerRunID, "sh-run");
  EXPECT_TRUE(Uuid::parse(acknowledgement.providerOperationID)) << "the handle id stands in";
  EXPECT_EQ(acknowledgement.sourceCursor, std::nullopt);

  // `dispatch` returned at the acceptance, which the script prints before its events, so they may
  // still be on their way.
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 3; }));
  const auto received = events->values();
  EXPECT_EQ(received[0].kind, AgentEventKind::started);
  EXPECT_EQ(received[0].eventID, "e-1");
  // The first two events carry no sequence and are numbered 1 and 2; the third brings its own 42,
  // which is used as given.
  EXPECT_EQ(received[0].sourceSequence, 1);
  EXPECT_EQ(received[1].kind, AgentEventKind::progress);
  EXPECT_EQ(received[1].safeDetail, "Reading the build files now");
  EXPECT_EQ(received[1].sourceSequence, 2);
  EXPECT_EQ(received[2].kind, AgentEventKind::completed);
  EXPECT_EQ(received[2].sourceSequence, 42);
  // The script never prints these IDs, so they must come from the request that started the run.
  for (const ProviderEventEnvelope& event : received) {
    EXPECT_EQ(event.bindingID, request.binding.id);
    EXPECT_EQ(event.runID, request.runID);
    EXPECT_EQ(event.operationID, request.operationID);
  }
  ASSERT_TRUE(noDescendantRuns());
  // The completed run left nothing to interrupt, and its identity was released.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(provider->interrupt(request.runID, "", request.operationID))),
            SessionProviderError(SessionProviderError::Case::unavailable,
                                 "Script interrupt does not match the exact run operation."));
  // False shows that the identity was let go when the run completed, without an interrupt or a
  // retirement.
  EXPECT_FALSE(transport->retireDispatchProcess({request.runID, request.operationID}));

  std::ifstream requests(cwd.path() / "requests.log");
  std::string createLine;
  std::string dispatchLine;
  // The log holds one line for each launch in order, the create before the dispatch.
  ASSERT_TRUE(std::getline(requests, createLine) && std::getline(requests, dispatchLine));
  // Compares the whole object, so an extra key in the request fails as well as a missing one.
  EXPECT_EQ(json::parse(createLine), json::parse(R"({"operation":"create","project_id":"p-1","project_title":"Shop",
                                                    "device_id":"device-1","cwd":")" + cwd.path().string() + "\"}"));
  json::Value expected = {{"operation", "dispatch"},         {"binding_id", request.binding.id.rawValue()},
                          {"provider_session_id", "session-1"}, {"task_id", "task-run-1"},
                          {"run_id", "run-1"},               {"operation_id", "op-run-1"},
                          {"prompt", prompt}};
  // Parsing brings back the prompt with its line break and quotes, which shows that the escaping
  // lost nothing.
  EXPECT_EQ(json::parse(dispatchLine), expected);
  std::ifstream arguments(cwd.path() / "arguments.txt");
  std::string first;
  std::string second;
  // One argument a line: had "two words" been split, the second line would read "two".
  ASSERT_TRUE(std::getline(arguments, first) && std::getline(arguments, second));
  EXPECT_EQ(first, "--flag");
  EXPECT_EQ(second, "two words");
}

TEST_F(ScriptProviderTest, CreateNeedsTheWholeSessionIdentity) {
  // Taken before the launch, as the lower limit for a time that the provider fills in itself.
  const Date before = SystemClock::shared().wallNow();
  const ProviderSessionDescriptor session =
      create({R"({"type":"accepted","provider_session_id":"s","device_id":"d","cwd":"/srv/app/",)"
              R"("project_title":"App","status":"warm","last_activity":1700000000.5})",
              R"({"type":"event","kind":"completed"})", "#exit 0"})
          .value();
  EXPECT_EQ(session.projectTitle, "App");
  EXPECT_EQ(session.providerStatus, "warm");
  // The fallback time is in whole seconds, like the times a script may give.
  EXPECT_EQ(session.lastActivity.unixSeconds(), std::floor(session.lastActivity.unixSeconds()));
  // The limit is rounded down too: with `before` at 100.7 and the fallback read at 100.9, the
  // session says 100, which is below 100.7 but not below 100.
  EXPECT_GE(session.lastActivity.unixSeconds(), std::floor(before.unixSeconds())) << "a fraction gives the present";
  EXPECT_TRUE(events->values().empty());

  // The first acceptance lacks the device, the second gives the folder as a number. Neither gap is
  // filled from the request, although it carries both values.
  for (const char* acceptance : {R"({"type":"accepted","provider_session_id":"s","cwd":"/srv/app"})",
                                 R"({"type":"accepted","provider_session_id":"s","device_id":"d","cwd":7})"}) {
    EXPECT_EQ(failureOf<SessionProviderError>(create({acceptance, "#exit 0"})),
              SessionProviderError(SessionProviderError::Case::malformedResponse,
                                   "Script create returned no exact session identity."))
        << acceptance;
  }
  // All three children took their request, so the refusals come from reading the acceptance and
  // not from a check before the launch.
  EXPECT_EQ(scriptFixtureRequests(cwd.path()).size(), 3u);
}

TEST_F(ScriptProviderTest, TurnsOnlyValidEventRecordsIntoEventsNumberedAcrossRuns) {
  // Printed twice below, to show that a repeated record is passed on as a second event and not
  // swallowed.
  const std::string same = R"({"type":"event","kind":"progress","detail":"Same words again here"})";
  // Three records are dropped: a kind in the wrong case, an unknown kind, and a type other than
  // "event". That leaves the two equal ones before the acceptance and the completed one after it,
  // three events in all.
  const auto acknowledgement =
      dispatch({R"({"type":"event","kind":"Completed"})", R"({"type":"event","kind":"bogus"})",
                R"({"type":"progress","kind":"progress"})", same, same,
                R"({"type":"accepted","provider_operation_id":"po","cursor":"c-1"})",
                R"({"type":"event","kind":"completed","event_id":"done","cursor":"c-9",)"
                R"("request_id":"q","action_class":"a","source_sequence":1.5,"detail":"rm -rf /srv/app/build"})",
                "#exit 0"},
               "run-1")
          .value();
  EXPECT_EQ(acknowledgement.providerOperationID, "po");
  EXPECT_TRUE(Uuid::parse(acknowledgement.providerRunID)) << "the handle id stands in";
  EXPECT_EQ(acknowledgement.sourceCursor, "c-1");
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 3; }));
  auto received = events->values();
  // The generated ID depends on what the record says and not on its place: these two differ in
  // sequence but share the ID.
  EXPECT_EQ(received[0].eventID, received[1].eventID) << "equal records, equal ids";
  // The prefix has 7 characters, which leaves 32 for the generated part.
  EXPECT_TRUE(received[0].eventID.starts_with("script_") && received[0].eventID.size() == 39);
  EXPECT_EQ(received[0].sourceSequence, 1) << "dropped records counted nothing";
  EXPECT_EQ(received[1].sourceSequence, 2);
  const ProviderEventEnvelope& last = received[2];
  EXPECT_EQ(last.eventID, "done");
  // 1.5 is not a whole number, so the event is numbered as if it had none: 3, after the 1 and 2 of
  // the equal records.
  EXPECT_EQ(last.sourceSequence, 3) << "a fractional sequence gives the counter";
  EXPECT_EQ(last.sourceCursor, "c-9");
  EXPECT_EQ(last.requestID, "q");
  EXPECT_EQ(last.actionClass, "a");
  // The reason is a command with a path. It has to be replaced by other text, not passed on and
  // not left empty.
  EXPECT_FALSE(last.safeDetail.empty());
  EXPECT_EQ(last.safeDetail.find("/srv"), std::string::npos) << last.safeDetail;

  // Another run of the same provider draws from the same counter.
  ASSERT_FALSE(dispatch({R"({"type":"accepted"})", R"({"type":"event","kind":"failed"})", "#exit 0"}, "run-2")
                   .hasError());
  ASSERT_TRUE(events->waitFor([](const auto& all) { return all.size() == 4; }));
  // A counter kept for each run would start again at 1 here.
  EXPECT_EQ(events->values()[3].sourceSequence, 4);
  ASSERT_TRUE(noDescendantRuns());
}

TEST_F(ScriptProviderTest, ARunThatEndsBeforeItsAcceptanceIsNotRegistered) {
  // The usual order is reversed: the event that ends the run is read before the acceptance.
  // Registering the run at the acceptance would leave an entry that no later event removes.
  const auto acknowledgement =
      dispatch({R"({"type":"event","kind":"completed"})", R"({"type":"accepted"})", "#exit 0"}, "run-1");
  ASSERT_FALSE(acknowledgement.hasError());
  // No waiting is needed, because records ahead of the acceptance are delivered before the
  // dispatch returns.
  ASSERT_EQ(events->values().size(), 1u) << "the event came before the acknowledgement";
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(provider->interrupt(AgentRunID("run-1"), "",
                                                                         AgentOperationID("op-run-1")))),
            SessionProviderError(SessionProviderError::Case::unavailable,
                                 "Script interrupt does not match the exact run operation."));
  // Releasing the identity matters here too, or a later launch with the same run and operation
  // would be refused as in flight.
  EXPECT_FALSE(transport->retireDispatchProcess({AgentRunID("run-1"), AgentOperationID("op-run-1")}))
      << "the identity was released";
  EXPECT_TRUE(noDescendantRuns());
}

TEST_F(ScriptProviderTest, InterruptsOnlyTheExactRunOperationAndProvesItsGroupGone) {
  ASSERT_FALSE(dispatch({"#ignore-signals", "#grandchild 60", R"({"type":"accepted"})", "#wait"}, "run-1").hasError());
  // The run matches but the operation does not, and that is enough to refuse.
  EXPECT_EQ(failureOf<SessionProviderError>(
                runTask(provider->interrupt(AgentRunID("run-1"), "", AgentOperationID("another")))),
            SessionProviderError(SessionProviderError::Case::unavailable,
                                 "Script interrupt does not match the exact run operation."));
  // Expects false: the leader and its grandchild must still be running, since a refused interrupt
  // may not signal them.
  EXPECT_FALSE(noDescendantRuns(std::chrono::seconds(0))) << "the refused interrupt left the run alone";
  // The middle argument takes no part in the match: any text there still reaches the run.
  runTask(provider->interrupt(AgentRunID("run-1"), "ignored", AgentOperationID("op-run-1"))).value();
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
  // The interrupt has already cleared the identity, so there is nothing left to retire.
  EXPECT_FALSE(transport->retireDispatchProcess({AgentRunID("run-1"), AgentOperationID("op-run-1")}));

  // The run supervisor's retirement of a dispatch's child works on the same identity.
  ASSERT_FALSE(dispatch({"#ignore-signals", "#grandchild 60", R"({"type":"accepted"})", "#wait"}, "run-2").hasError());
  // Preparing only describes the retirement; the child is stopped when `retire` is called below.
  const ProviderTransportRetirement retirement =
      provider->prepareTransportGenerationRetirement(AgentRunID("run-2"), AgentOperationID("op-run-2"));
  // A script child serves a single run, so no other run is affected by ending it.
  EXPECT_EQ(retirement.affectedRunIDs, std::unordered_set<AgentRunID>{AgentRunID("run-2")});
  EXPECT_FALSE(retirement.confirmation);
  // True reports that a child was held under the identity and that its group is gone, which the
  // next line confirms without waiting.
  EXPECT_TRUE(retirement.retire());
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0)));
}

TEST_F(ScriptProviderTest, RefusesWhatAScriptCannotDoBeforeAnythingRuns) {
  // The default profile does not declare answering, so the operation's name comes back as
  // unsupported.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(provider->answer({}, "yes"))),
            SessionProviderError(SessionProviderError::Case::unsupported, "answer"));
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(provider->approve({}))),
            SessionProviderError(SessionProviderError::Case::unsupported, "approve"));

  ProviderDispatchRequest request = scriptDispatch(scriptBinding(cwd.path()), "run-1");
  // Cancelled through the shared pointer after the request was built, as when something newer
  // takes its place before the dispatch begins.
  request.authorization->cancel();
  const auto superseded = runTask(provider->dispatch(request, events->sink()));
  // A superseded authorization has its own error type, so it is not mistaken for a provider that
  // failed.
  const auto error = failureOf<Error<ProviderEffectAuthorizationError>>(superseded);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ProviderEffectAuthorizationError::superseded);

  // Uses the same folder and transport but declares 0x002 alone, so the missing capability is the
  // reason for the refusal.
  const auto createOnly =
      ScriptSessionProvider::make("script", "My script", scriptProfile(program, cwd.path(), 0x002), transport);
  EXPECT_EQ(failureOf<SessionProviderError>(
                runTask(createOnly->dispatch(scriptDispatch(scriptBinding(cwd.path()), "run-2"), {}))),
            SessionProviderError(SessionProviderError::Case::unsupported, "dispatch"));
  // An empty log covers all the calls above: none of them got as far as a child reading a request.
  EXPECT_TRUE(scriptFixtureRequests(cwd.path()).empty());
}

}  // namespace
}  // namespace roridud::testing

/*
 * Drives the Codex provider through a real process transport whose child is a scripted program, so
 * each test fixes the answers and can read back the frames that were sent. FixtureProvider joins
 * the script, the transport and the provider; a dispatch test supplies the lines after the
 * handshake, calls the provider and compares the outcome with the script and the logged frames.
 * The script is consumed in order, so its answers must stand in the order the provider asks. The
 * lifecycle test uses no script, because its executable path does not exist.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::CodexFixtureProgram;
using testing::failureOf;
using testing::runTask;

// The first read takes "initialize" and answers it; the second takes "initialized", a notification
// that gets no answer. They are frames 0 and 1 in the log, so the first request a test's own
// script reads is frame 2.
constexpr const char* handshake = "#read\n{\"id\":$ID,\"result\":{}}\n#read\n";

// The declaration order of the members matters: the transport is built from the program's
// executable path and the provider from the transport, and members are initialised in that order.
struct FixtureProvider {
  // The script must be empty or end in a newline, because "#wait" is appended straight after it.
  explicit FixtureProvider(const std::string& script)
      : program(handshake + script + "#wait\n"),
        transport(CodexAppServerProcessTransport::make(program.executable(), CodexAppServerProgram::arguments(), 60)),
        provider(CodexAppServerProvider::make("device-1", transport, 60, 4)) {}
  // Closing in the destructor body shuts the provider while the transport and the program still
  // exist; the members are destroyed only afterwards.
  ~FixtureProvider() { provider->close(); }

  // The methods of the frames the fixture read, in order.
  std::vector<std::string> methodsReceived() const {
    std::vector<std::string> methods;
    // at("method") throws on a frame without a method, so a test in which the provider replies to
    // the program's own request reads that reply with frameReceived instead.
    for (const std::string& line : program.received()) methods.push_back(json::Value::parse(line).at("method"));
    return methods;
  }
  // Throws when the frame has not been logged yet, so call it only after something proves the
  // program read it, such as the result of the request.
  json::Value frameReceived(std::size_t index) const { return json::Value::parse(program.received().at(index)); }

  CodexFixtureProgram program;
  std::shared_ptr<CodexAppServerProcessTransport> transport;
  std::shared_ptr<CodexAppServerProvider> provider;
};

// Describes a thread the provider under test did not create itself, so its first dispatch sends
// thread/resume and the script must answer that before turn/start.
ProviderSessionDescriptor session(const std::string& thread, const std::string& cwd) {
  return {.providerID = "codex", .providerSessionID = thread, .deviceID = "device-1", .cwd = cwd,
          .projectTitle = "p", .lastActivity = {}, .providerStatus = "idle"};
}

// A created thread is used at once by the first dispatch; a later one resumes it first.
TEST(CodexProviderDispatch, AFreshThreadSkipsResumeOnceAndTheTurnCarriesThePromptAndTheContract) {
  // The resume answer names two directories: the outer "/p" matches the binding while the thread's
  // own "/elsewhere" does not. The second dispatch must still succeed, so the outer one counts.
  FixtureProvider fixture(
      "#read\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"t1\",\"cwd\":\"/p\",\"name\":\"  Kitchen  \",\"status\":{\"type\":\"idle\"}}}}\n"
      "#read\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"turn-1\"}}}\n"
      "#read\n{\"id\":$ID,\"result\":{\"cwd\":\"/p\",\"thread\":{\"id\":\"t1\",\"cwd\":\"/elsewhere\"}}}\n"
      "#read\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"turn-2\"}}}\n");
  // The title is expected from the thread's name with its padding trimmed, not from the "Project"
  // that projectAt supplies.
  const ProviderSessionDescriptor created = std::move(runTask(fixture.provider->create(
      testing::projectAt("/p"), testing::codexProfile(), testing::authorizationFor(ProviderEffectScope::createThenDispatch)))).value();
  EXPECT_EQ(created.providerSessionID, "t1");
  EXPECT_EQ(created.projectTitle, "Kitchen");
  EXPECT_EQ(created.providerStatus, "idle");

  // The spaces and the newline at the ends show that, unlike the title, the prompt reaches the
  // turn untrimmed.
  const std::string prompt = "  fix the tap \n";
  const auto first = std::move(runTask(fixture.provider->dispatch(
      testing::dispatchOf(testing::bindingOf(created), "run-1", prompt), [](const ProviderEventEnvelope&) {}))).value();
  EXPECT_EQ(first.providerRunID, "turn-1");
  EXPECT_EQ(first.sourceCursor, "turn-1");
  EXPECT_EQ(first.runID, AgentRunID("run-1"));
  const auto second = std::move(runTask(fixture.provider->dispatch(
      testing::dispatchOf(testing::bindingOf(created), "run-2", "again"), [](const ProviderEventEnvelope&) {}))).value();
  EXPECT_EQ(second.providerRunID, "turn-2");

  // Comparing the whole list proves that the one resume stands before the second turn and that no
  // other request was sent.
  EXPECT_EQ(fixture.methodsReceived(), (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                                                 "thread/resume", "turn/start"}));
  // Frames 0 and 1 are the handshake and 2 is thread/start, so 3 is the first turn/start.
  const json::Value turn = fixture.frameReceived(3).at("params");
  EXPECT_EQ(turn.at("clientUserMessageId"), "operation-run-1");
  const std::string text = turn.at("input").at(0).at("text");
  EXPECT_EQ(text.substr(0, prompt.size()), prompt);
  // The prompt has 15 bytes and the appended text 679, so the whole text has 694.
  EXPECT_EQ(text.size(), prompt.size() + 115 + 22 + 542);
  EXPECT_EQ(text.substr(prompt.size(), 2), "\n\n");
  EXPECT_NE(text.find("\nRORIDUD_VOICE_SUMMARY: <a brief"), std::string::npos);
}

// Each block has its own fixture, so no thread or run carries over. The message is compared
// because the error type is the same for all three refusals.
TEST(CodexProviderDispatch, RefusalsNameTheirCause) {
  {
    SCOPED_TRACE("a thread answered for another directory, if only by a trailing slash");
    FixtureProvider fixture("#read\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"t1\",\"cwd\":\"/p/\"}}}\n");
    const auto error = failureOf<SessionProviderError>(runTask(fixture.provider->create(
        testing::projectAt("/p"), testing::codexProfile(), testing::authorizationFor(ProviderEffectScope::createThenDispatch))));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "Codex thread/start did not confirm the exact working directory.");
  }
  {
    SCOPED_TRACE("a binding of another provider, refused before any thread or turn request");
    // With an empty script the program answers nothing beyond the handshake.
    FixtureProvider fixture("");
    ProviderSessionDescriptor other = session("t1", "/p");
    // Only the provider differs from a usable binding, so nothing else can explain the refusal.
    other.providerID = "claude";
    const auto error = failureOf<SessionProviderError>(runTask(fixture.provider->dispatch(
        testing::dispatchOf(testing::bindingOf(other), "run-1", "hi"), [](const ProviderEventEnvelope&) {})));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "Codex binding provider mismatch.");
    // The program logs a line once it has read it, which may come after the refusal.
    const std::vector<std::string> handshakeOnly{"initialize", "initialized"};
    // Waits for the log to catch up; the comparison after it repeats the check so that a failure
    // prints the frames.
    EXPECT_TRUE(testing::eventually([&] { return fixture.methodsReceived() == handshakeOnly; }));
    EXPECT_EQ(fixture.methodsReceived(), handshakeOnly);
  }
  {
    SCOPED_TRACE("an interrupt of a run that was never bound sends nothing");
    FixtureProvider fixture("");
    const auto error = failureOf<SessionProviderError>(
        runTask(fixture.provider->interrupt(AgentRunID("run-1"), "turn-1", AgentOperationID("operation-run-1"))));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "Interrupt does not match the current exact run operation.");
    // The program logs a line once it has read it, which may come after the refusal.
    const std::vector<std::string> handshakeOnly{"initialize", "initialized"};
    EXPECT_TRUE(testing::eventually([&] { return fixture.methodsReceived() == handshakeOnly; }));
    EXPECT_EQ(fixture.methodsReceived(), handshakeOnly);
  }
}

// A turn/start answer without a string turn id leaves the turn's fate unknown: the generation is detached for
// the run, and nothing more is dispatched on it.
TEST(CodexProviderDispatch, ATurnWithoutAStringIdDetachesItsGeneration) {
  // The thread was not created here, so the resume is answered first. The turn id is the number 7,
  // which must not be converted to "7".
  FixtureProvider fixture(
      "#read\n{\"id\":$ID,\"result\":{\"cwd\":\"/p\",\"thread\":{\"id\":\"t1\",\"cwd\":\"/p\"}}}\n"
      "#read\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":7}}}\n");
  const SessionBinding binding = testing::bindingOf(session("t1", "/p"));
  const auto error = failureOf<SessionProviderError>(
      runTask(fixture.provider->dispatch(testing::dispatchOf(binding, "run-1", "hi"), [](const ProviderEventEnvelope&) {})));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Codex turn/start returned no turn id.");
  // The first child is generation 1, and the failed run must already be listed under it when the
  // dispatch returns.
  EXPECT_TRUE(fixture.provider->affectedRunsOfRetiringGeneration(1).contains(AgentRunID("run-1")));
  // A different run on the same binding is refused too, so the block comes from the generation and
  // not from run-1 being in flight.
  const auto refused = failureOf<SessionProviderError>(
      runTask(fixture.provider->dispatch(testing::dispatchOf(binding, "run-2", "hi"), [](const ProviderEventEnvelope&) {})));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "Codex transport generation is retiring or the exact run is already in flight.");
}

// A question from the app-server program: registered as it arrives, answered inline with its typed reply on the
// exact request id, confirmed by the program's resolution, and followed by the turn's completion.
TEST(CodexProviderDispatch, AQuestionFromTheProgramIsAnsweredAndConfirmed) {
  // The question follows the turn/start answer without a read between them, so it can arrive while
  // the dispatch is still finishing. In the resolution, $ID stands for the id of the reply just
  // read, "ask-1".
  FixtureProvider fixture(
      "#read\n{\"id\":$ID,\"result\":{\"cwd\":\"/p\",\"thread\":{\"id\":\"t1\",\"cwd\":\"/p\"}}}\n"
      "#read\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"turn-1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"ask-1\",\"method\":\"item/tool/requestUserInput\",\"params\":{\"threadId\":\"t1\","
      "\"turnId\":\"turn-1\",\"itemId\":\"i1\",\"questions\":[{\"id\":\"proceed\",\"header\":\"\",\"question\":\"Proceed?\"}]}}\n"
      "#read\n{\"jsonrpc\":\"2.0\",\"method\":\"serverRequest/resolved\",\"params\":{\"threadId\":\"t1\",\"requestId\":$ID}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"turn/completed\",\"params\":{\"threadId\":\"t1\",\"turn\":{\"id\":\"turn-1\",\"status\":\"completed\"}}}\n");
  const SessionBinding binding = testing::bindingOf(session("t1", "/p"));
  testing::Collected<ProviderEventEnvelope> events;
  ASSERT_FALSE(runTask(fixture.provider->dispatch(testing::dispatchOf(binding, "run-1", "hi"),
                                                  [&](const ProviderEventEnvelope& event) { events.add(event); }))
                   .hasError());
  ASSERT_TRUE(testing::eventually([&] { return !events.values().empty(); }));
  const ProviderEventEnvelope question = events.values().front();
  ASSERT_EQ(question.kind, AgentEventKind::question);
  ASSERT_TRUE(question.interactionSchema && question.interactionSchema->question());
  EXPECT_EQ(question.safeDetail, "Proceed?");
  // The run, operation, request and action class are copied from the event, and the task id is the
  // one dispatchOf derived for run-1, so the answer names exactly the pending question.
  const Outcome<void> answered = runTask(fixture.provider->answer(
      {.binding = binding, .taskID = AgentTaskID("task-run-1"), .runID = question.runID,
       .operationID = question.operationID, .requestID = *question.requestID, .actionClass = *question.actionClass,
       .generation = 1, .interactionSchema = question.interactionSchema,
       .authorization = testing::authorizationFor(ProviderEffectScope::answer)},
      "Yes"));
  ASSERT_FALSE(answered.hasError()) << failureOf<SessionProviderError>(answered)->message();
  // The resolution is written before the completion, yet the completion is the second event:
  // resolving our own answer reports no event to the run.
  ASSERT_TRUE(testing::eventually([&] { return events.values().size() == 2; }));
  EXPECT_EQ(events.values()[1].kind, AgentEventKind::completed);
  // Frames 2 and 3 are thread/resume and turn/start, so the reply is frame 4.
  const json::Value reply = fixture.frameReceived(4);
  EXPECT_EQ(reply.at("id"), "ask-1");
  EXPECT_EQ(reply.at("result").dump(), R"({"answers":{"proceed":{"answers":["Yes"]}}})");
  EXPECT_FALSE(reply.contains("method"));
}

// One number is passed for both timeouts, so each row shows two different limits at work: 45 stays
// 45 for initialization but becomes 30 for resolution. NaN falls back to 4 in both, and 0 is
// raised to 0.01.
TEST(CodexProviderLifecycle, TimeoutsAreClampedAndACloseIsFinal) {
  auto transport = CodexAppServerProcessTransport::make("/nonexistent/codex", {}, 12);
  struct Case {
    double given;
    double initialization;
    double resolution;
  };
  for (const Case& entry : {Case{std::nan(""), 4, 4}, Case{120, 60, 30}, Case{0, 0.01, 0.01}, Case{45, 45, 30}}) {
    auto provider = CodexAppServerProvider::make("device-1", transport, entry.given, entry.given);
    EXPECT_EQ(provider->initializationTimeout(), entry.initialization);
    EXPECT_EQ(provider->nativeResolutionTimeout(), entry.resolution);
  }
  auto provider = CodexAppServerProvider::make("device-1", transport, 4, 4);
  const SessionProviderHealth unavailable = std::move(runTask(provider->health())).value();
  EXPECT_EQ(unavailable.state, SessionProviderHealthState::unavailable);
  EXPECT_EQ(unavailable.detail, "Codex app-server is unavailable.");
  // The second close must be harmless, since an owner may close a provider that is already closed.
  provider->close();
  provider->close();
  // The executable is still absent, so the changed detail shows that being closed takes precedence
  // over being unavailable.
  const SessionProviderHealth closed = std::move(runTask(provider->health())).value();
  EXPECT_EQ(closed.detail, "Codex provider is closed.");
}

}  // namespace
}  // namespace roridud

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/process/ProviderProcessContainment.hpp"
#include "base/JSONRPCIdentifier.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "support/OtherUsersView.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::CodexAppServerSurroundings;
using testing::Collected;
using testing::eventually;
using testing::failureOf;
using testing::filesNobodyMayRead;
using testing::runTask;

// The provider as the application composes it, on the pinned app server, offline.
class CodexRealAppServer : public ::testing::Test {
 protected:
  void start(const std::string& turnsJson, const std::string& extraConfig = "") {
    ASSERT_TRUE(CodexAppServerSurroundings::installed())
        << "the Codex app server is missing at " << CodexAppServerSurroundings::executable() << "; run scripts/install-agents";
    surroundings_ = std::make_unique<CodexAppServerSurroundings>(turnsJson, extraConfig);
    transport_ = CodexAppServerProcessTransport::make(CodexAppServerSurroundings::executable(),
                                                      CodexAppServerProgram::arguments(), 60,
                                                      [this](pid_t pid, const std::string&) { launched_.add(pid); });
    (void)transport_->observe([this](const CodexRPCInboundMessage& message) { inbound_.add(message); });
    (void)transport_->observeRetirement([this](std::uint64_t generation) { retired_.add(generation); });
    provider_ = CodexAppServerProvider::make("device-1", transport_, 60, 4);
  }

  void TearDown() override {
    if (provider_) provider_->close();
    // No app-server process outlives the provider: every launched group is gone.
    for (const pid_t group : launched_.values()) {
      EXPECT_TRUE(eventually([&] { return !ProviderProcessContainment::groupHasExecutableMembers(group); }))
          << "process group " << group << " is still alive";
    }
    if (surroundings_) {
      const std::string attempts = surroundings_->proxyAttempts();
      if (!attempts.empty()) std::cout << "connections the proxy refused:\n" << attempts;
    }
  }

  ProviderSessionDescriptor createSession() {
    Outcome<ProviderSessionDescriptor> created = runTask(provider_->create(
        testing::projectAt(surroundings_->project()), testing::codexProfile(),
        testing::authorizationFor(ProviderEffectScope::createThenDispatch)));
    if (auto error = failureOf<SessionProviderError>(created)) ADD_FAILURE() << error->message();
    return std::move(created).value();
  }

  ProviderDispatchAcknowledgement dispatch(const SessionBinding& binding, const std::string& run,
                                           const std::string& prompt) {
    Outcome<ProviderDispatchAcknowledgement> acknowledged = runTask(provider_->dispatch(
        testing::dispatchOf(binding, run, prompt), [this](const ProviderEventEnvelope& event) { events_.add(event); }));
    if (auto error = failureOf<SessionProviderError>(acknowledged)) ADD_FAILURE() << error->message();
    return std::move(acknowledged).value();
  }

  // The turn's "turn/completed" notification, once it has come.
  std::optional<json::Value> completion(const std::string& turn) const {
    for (const CodexRPCInboundMessage& message : inbound_.values()) {
      const json::Value& params = message.params.value();
      if (message.method == "turn/completed" && params.contains("turn") && params["turn"].value("id", "") == turn) {
        return params["turn"];
      }
    }
    return std::nullopt;
  }

  std::string streamedText(const std::string& turn) const {
    std::string text;
    for (const CodexRPCInboundMessage& message : inbound_.values()) {
      const json::Value& params = message.params.value();
      if (message.method == "item/agentMessage/delta" && params.value("turnId", "") == turn) {
        text += params.value("delta", "");
      }
    }
    return text;
  }

  std::unique_ptr<CodexAppServerSurroundings> surroundings_;
  std::shared_ptr<CodexAppServerProcessTransport> transport_;
  std::shared_ptr<CodexAppServerProvider> provider_;
  Collected<pid_t> launched_;
  Collected<CodexRPCInboundMessage> inbound_;
  Collected<std::uint64_t> retired_;
  Collected<ProviderEventEnvelope> events_;
};

TEST_F(CodexRealAppServer, CreatesAThreadAndAcknowledgesEachDispatchByItsTurn) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"text": "The tap is fixed.\nRORIDUD_VOICE_SUMMARY: fixed the kitchen tap and checked it", "chunks": 3}])"));
  const SessionProviderHealth health = std::move(runTask(provider_->health())).value();
  EXPECT_EQ(health.state, SessionProviderHealthState::healthy) << health.detail;

  const ProviderSessionDescriptor created = createSession();
  EXPECT_EQ(created.cwd, surroundings_->project());
  EXPECT_EQ(created.providerID, "codex");
  EXPECT_EQ(created.projectTitle, "project");
  EXPECT_FALSE(created.providerSessionID.empty());

  const ProviderDispatchAcknowledgement first = dispatch(testing::bindingOf(created), "run-1", "Fix the kitchen tap");
  EXPECT_EQ(first.runID, AgentRunID("run-1"));
  EXPECT_FALSE(first.providerRunID.empty());
  EXPECT_EQ(first.sourceCursor, first.providerRunID);
  ASSERT_TRUE(eventually([&] { return completion(first.providerRunID).has_value(); }));
  EXPECT_EQ(completion(first.providerRunID)->value("status", ""), "completed");
  EXPECT_EQ(streamedText(first.providerRunID), "The tap is fixed.\nRORIDUD_VOICE_SUMMARY: fixed the kitchen tap and checked it");

  // The model saw the prompt followed at once by the voice status contract.
  bool promptSeen = false;
  for (const std::string& request : surroundings_->modelRequests()) {
    promptSeen = promptSeen || request.find(R"(Fix the kitchen tap\n\n[Roridud local voice status contract])") != std::string::npos;
  }
  EXPECT_TRUE(promptSeen);

  // A second run on the thread resumes it and gets a turn of its own.
  const ProviderDispatchAcknowledgement second = dispatch(testing::bindingOf(created), "run-2", "Check it again");
  EXPECT_NE(second.providerRunID, first.providerRunID);
  ASSERT_TRUE(eventually([&] { return completion(second.providerRunID).has_value(); }));
  EXPECT_EQ(transport_->currentGeneration(), 1U);
}

// A session made before this run, at the wider umask of a terminal (its rollout file, its databases 0644, its
// folders 0755), is the user's alone before the next text reaches it: another user reads none of its files. The
// session folder itself, handed to another user, cannot be narrowed and the log says so, naming it. The tests run
// as root, who may start find as nobody and hand a folder to another user.
TEST_F(CodexRealAppServer, TextIsHandedOnlyToSessionFilesNoOtherUserMayRead) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"text": "Done.\nRORIDUD_VOICE_SUMMARY: did the task and checked it"}])"));
  const ProviderSessionDescriptor created = createSession();
  const ProviderDispatchAcknowledgement first = dispatch(testing::bindingOf(created), "run-1", "Fix the kitchen tap");
  ASSERT_TRUE(eventually([&] { return completion(first.providerRunID).has_value(); }));
  provider_->close();

  namespace fs = std::filesystem;
  const fs::path codexHome = surroundings_->folder() / "codex-home";
  fs::permissions(surroundings_->folder(), fs::perms(0711));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(codexHome)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
  }
  fs::permissions(codexHome, fs::perms(0755));
  ASSERT_NE(filesNobodyMayRead(codexHome), "") << "the earlier session is not readable to begin with";
  ASSERT_EQ(::chown(codexHome.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);

  // The program's next run.
  transport_ = CodexAppServerProcessTransport::make(CodexAppServerSurroundings::executable(),
                                                    CodexAppServerProgram::arguments(), 60,
                                                    [this](pid_t pid, const std::string&) { launched_.add(pid); });
  (void)transport_->observe([this](const CodexRPCInboundMessage& message) { inbound_.add(message); });
  provider_ = CodexAppServerProvider::make("device-1", transport_, 60, 4);
  ::testing::internal::CaptureStderr();
  const ProviderDispatchAcknowledgement second = dispatch(testing::bindingOf(created), "run-2", "Check it again");
  const bool completed = eventually([&] { return completion(second.providerRunID).has_value(); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(completed);
  EXPECT_EQ(filesNobodyMayRead(codexHome), "");
  EXPECT_NE(logged.find("Roridud: Codex 会话文件夹 " + codexHome.string() + " 里有 1 个文件或文件夹其他用户可读"),
            std::string::npos)
      << logged;
}

TEST_F(CodexRealAppServer, InterruptsARunningTurn) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"delay_ms": 60000, "text": "too late"}])"));
  const ProviderSessionDescriptor created = createSession();
  const ProviderDispatchAcknowledgement running = dispatch(testing::bindingOf(created), "run-1", "Take your time");
  // The app server answers turn/start before the turn is active; it is running once the model has been asked.
  ASSERT_TRUE(eventually([&] { return !surroundings_->modelRequests().empty(); }));
  const Outcome<void> interrupted = runTask(
      provider_->interrupt(AgentRunID("run-1"), running.providerRunID, AgentOperationID("operation-run-1")));
  ASSERT_FALSE(interrupted.hasError()) << failureOf<SessionProviderError>(interrupted)->message();
  ASSERT_TRUE(eventually([&] { return completion(running.providerRunID).has_value(); }));
  EXPECT_EQ(completion(running.providerRunID)->value("status", ""), "interrupted");
  // The route went with the interrupt: a second one matches nothing and sends nothing.
  const auto again = failureOf<SessionProviderError>(runTask(
      provider_->interrupt(AgentRunID("run-1"), running.providerRunID, AgentOperationID("operation-run-1"))));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message(), "Interrupt does not match the current exact run operation.");
}

// The app server killed in the middle of a turn: its generation is announced retired only once its whole group
// is gone, the run's route goes with it, and the next call starts a new child.
TEST_F(CodexRealAppServer, AServerKilledMidTurnIsRetiredWithProofAndReplaced) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"delay_ms": 60000, "text": "never"}])"));
  const ProviderSessionDescriptor created = createSession();
  const ProviderDispatchAcknowledgement running = dispatch(testing::bindingOf(created), "run-1", "Keep going");
  const pid_t server = transport_->currentProcessID();
  ASSERT_GT(server, 1);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return retired_.values() == std::vector<std::uint64_t>{1}; }));
  EXPECT_FALSE(ProviderProcessContainment::groupHasExecutableMembers(server));
  EXPECT_TRUE(transport_->isGenerationReplacementReady(1));

  const auto interrupt = failureOf<SessionProviderError>(runTask(
      provider_->interrupt(AgentRunID("run-1"), running.providerRunID, AgentOperationID("operation-run-1"))));
  ASSERT_TRUE(interrupt.has_value());
  EXPECT_EQ(interrupt->message(), "Interrupt does not match the current exact run operation.");
  EXPECT_EQ(std::move(runTask(provider_->health())).value().state, SessionProviderHealthState::healthy);
  EXPECT_EQ(transport_->currentGeneration(), 3U);
  EXPECT_EQ(launched_.values().size(), 2U);
}

// A dispatch whose outcome cannot be proven gives up the whole shared child: both running turns' runs are
// affected, nothing new starts on that child, and the next dispatch reaches a new child only once the old
// group is proven gone.
TEST_F(CodexRealAppServer, AnUnprovenDispatchRetiresTheSharedChildBeforeANewOneServes) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"delay_ms": 60000, "text": "never"}])"));
  const ProviderSessionDescriptor first = createSession();
  const ProviderSessionDescriptor second = createSession();
  (void)dispatch(testing::bindingOf(first), "run-1", "Keep going");
  (void)dispatch(testing::bindingOf(second), "run-2", "Keep going too");
  const pid_t server = transport_->currentProcessID();
  const std::uint64_t generation = transport_->currentGeneration();

  const ProviderTransportRetirement retirement =
      provider_->prepareTransportGenerationRetirement(AgentRunID("run-1"), AgentOperationID("operation-run-1"));
  EXPECT_EQ(retirement.affectedRunIDs, (std::unordered_set<AgentRunID>{AgentRunID("run-1"), AgentRunID("run-2")}));
  ASSERT_TRUE(retirement.confirmation);
  EXPECT_FALSE(retirement.confirmation());
  const auto refused = failureOf<SessionProviderError>(runTask(provider_->dispatch(
      testing::dispatchOf(testing::bindingOf(first), "run-3", "More"), [](const ProviderEventEnvelope&) {})));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "Codex transport generation is retiring or the exact run is already in flight.");

  (void)retirement.retire();
  ASSERT_TRUE(eventually([&] { return retirement.confirmation(); }));
  EXPECT_FALSE(ProviderProcessContainment::groupHasExecutableMembers(server));
  const ProviderDispatchAcknowledgement next = dispatch(testing::bindingOf(first), "run-3", "More");
  EXPECT_FALSE(next.providerRunID.empty());
  EXPECT_GT(transport_->currentGeneration(), generation);
  EXPECT_NE(transport_->currentProcessID(), server);
  // The detached runs heard at most that their turns had started (which may arrive before the retirement): their
  // settlement is run supervision's, from the plan, never an end heard from the provider.
  for (const ProviderEventEnvelope& event : events_.values()) {
    if (event.runID == AgentRunID("run-3")) continue;
    EXPECT_TRUE(event.kind == AgentEventKind::started || event.kind == AgentEventKind::progress)
        << event.runID.rawValue() << " heard " << static_cast<int>(event.kind);
  }
}

// The model asks for a command and the app server asks for approval, which the run is offered inline. Accepted
// first in the native session (the test writes the same "accept" reply on the wire), the app server confirms the
// resolution: the run hears that its interaction was resolved natively, our approve finds nothing left to approve
// and sends nothing, the command runs and the turn completes.
TEST_F(CodexRealAppServer, AnApprovalResolvedNativelyFirstIsReportedAndNoLongerApprovable) {
  ASSERT_NO_FATAL_FAILURE(start(
      R"([{"tool": "exec_command", "arguments": {"cmd": "touch approved.txt", "sandbox_permissions": "require_escalated", "justification": "Create the requested file"}, "call_id": "call_1"},
          {"text": "Made the file.\nRORIDUD_VOICE_SUMMARY: created the requested file and checked it"}])",
      "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n"));
  const ProviderSessionDescriptor created = createSession();
  const SessionBinding binding = testing::bindingOf(created);
  const ProviderDispatchAcknowledgement running = dispatch(binding, "run-1", "Create approved.txt");
  const auto eventOf = [&](AgentEventKind kind) -> std::optional<ProviderEventEnvelope> {
    for (const ProviderEventEnvelope& event : events_.values()) {
      if (event.kind == kind) return event;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return eventOf(AgentEventKind::approval).has_value(); }));
  const ProviderEventEnvelope approval = *eventOf(AgentEventKind::approval);
  EXPECT_EQ(approval.actionClass, "item/commandExecution/requestApproval");
  EXPECT_EQ(approval.sourceCursor, running.providerRunID);
  EXPECT_TRUE(approval.interactionSchema.has_value());
  EXPECT_EQ(approval.safeDetail, "Create the requested file");
  // The inbound record is kept by another callback than the event's: it may come just after.
  std::optional<CodexRPCInboundMessage> request;
  ASSERT_TRUE(eventually([&] {
    for (const CodexRPCInboundMessage& message : inbound_.values()) {
      if (message.method == "item/commandExecution/requestApproval") request = message;
    }
    return request.has_value();
  }));
  ASSERT_TRUE(request->requestID);
  EXPECT_EQ(approval.requestID, JSONRPCIdentifier::key(*request->requestID));

  const Outcome<void> accepted = runTask(transport_->respond(
      *request->requestID, JSONValue::object({{"decision", JSONValue::string("accept")}}), request->connectionGeneration));
  ASSERT_FALSE(accepted.hasError());
  ASSERT_TRUE(eventually([&] { return eventOf(AgentEventKind::interactionResolved).has_value(); }));
  const ProviderEventEnvelope resolved = *eventOf(AgentEventKind::interactionResolved);
  EXPECT_EQ(resolved.resolvedInteractionEventID, approval.eventID);
  EXPECT_EQ(resolved.requestID, approval.requestID);
  const auto refused = failureOf<SessionProviderError>(runTask(provider_->approve(
      {.binding = binding, .taskID = AgentTaskID("task-run-1"), .runID = approval.runID,
       .operationID = approval.operationID, .requestID = *approval.requestID, .actionClass = *approval.actionClass,
       .generation = 1, .interactionSchema = approval.interactionSchema,
       .authorization = testing::authorizationFor(ProviderEffectScope::approve)})));
  ASSERT_TRUE(refused.has_value());
  // Whether the turn has already ended or not, nothing is pending for the request any more.
  EXPECT_TRUE(refused->message() == "approval without complete one-shot informed-consent schema" ||
              refused->message() == "Approval no longer belongs to this exact run operation.")
      << refused->message();

  ASSERT_TRUE(eventually([&] { return eventOf(AgentEventKind::completed).has_value(); }));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(surroundings_->project()) / "approved.txt"));
  EXPECT_EQ(transport_->currentGeneration(), 1U);
}

}  // namespace
}  // namespace roridud

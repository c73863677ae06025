// The approval round trip as the user meets it: the conversation runtime over the real encrypted store, the run
// supervisor and the session fabric, with the Codex provider on the pinned app server (offline, the loopback
// model double asking for a command). The approval is given through the runtime, under its exact authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"
#include "runtime_supervision/SupervisorHarness.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::CodexAppServerSurroundings;
using testing::Collected;
using testing::eventually;
using testing::runTask;

// The model asks to create a file with escalated permissions, so the app server asks for approval; once the
// command has run it reports.
constexpr const char* createFileTurns =
    R"([{"tool": "exec_command", "arguments": {"cmd": "touch approved.txt", "sandbox_permissions": "require_escalated", "justification": "Create the requested file"}, "call_id": "call_1"},
        {"text": "Made the file.\nRORIDUD_VOICE_SUMMARY: created the requested file and checked it"}])";
constexpr const char* askingPolicy = "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n";

class CodexRuntimeApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CodexAppServerSurroundings::installed())
        << "the Codex app server is missing at " << CodexAppServerSurroundings::executable() << "; run scripts/install-agents";
    surroundings_ = std::make_unique<CodexAppServerSurroundings>(createFileTurns, askingPolicy);
    store_ = std::make_unique<SecureLocalStore>(surroundings_->folder() / "runtime.sqlite3", keys_);
    transport_ = CodexAppServerProcessTransport::make(CodexAppServerSurroundings::executable(),
                                                      CodexAppServerProgram::arguments(), 60);
    (void)transport_->observe([this](const CodexRPCInboundMessage& message) { inbound_.add(message); });
    provider_ = CodexAppServerProvider::make(
        "laptop", transport_, 60, 30, {},
        [this](const ProviderApprovalRequest& request, ProviderEffectKind effect) { fence_.enter(request, effect); });
    runtime_ = ConversationRuntime::make(ConversationRuntime::Configuration{
        .identity = {.ownerID = owner_, .deviceID = "laptop"},
        .store = store_.get(),
        .codexProvider = provider_,
        .claudeProvider = std::make_shared<supervision_test::ScriptedProvider>("claude"),
        .maximumBindingAge = 30,
        .directoryValidator = &SessionFabric::isExistingDirectory,
        .outputQueue = &outputs_,
        .taskExecutor = &tasks_,
        .clock = &SystemClock::shared(),
        .now = {},
        .languages = &languages_,
        .maximumPendingTransitions = 64,
        .maximumPendingProgressRuns = 64,
        .fence = &fence_});
    runtime_->observeOutputs([this](const RuntimeOutput& output) { outputs_seen_.add(output); });
  }

  void TearDown() override {
    if (provider_) provider_->close();
    if (runtime_) {
      tasks_.sync([] {});
      const std::weak_ptr<ConversationRuntime> ending = runtime_;
      runtime_.reset();
      EXPECT_TRUE(eventually([&] { return ending.expired(); }));
      tasks_.sync([] {});
      outputs_.sync([] {});
    }
  }

  static std::shared_ptr<ProviderEffectAuthorization> authorization() {
    return std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  }

  RuntimeDispatchReceipt createAndDispatch(std::string prompt) {
    Outcome<RuntimeDispatchReceipt> receipt = runTask(runtime_->createAndDispatch(
        SessionProjectReference{.projectID = "project-1", .projectTitle = "Project", .devicePath = surroundings_->project()},
        SessionProfile{.profileID = "default", .providerID = "codex", .deviceID = "laptop", .environment = {}},
        std::move(prompt), authorization()));
    if (receipt.hasError()) ADD_FAILURE() << "the dispatch failed";
    return std::move(receipt).value();
  }

  std::optional<RuntimeOutput> output(RuntimeOutputKind kind) const {
    for (const RuntimeOutput& seen : outputs_seen_.values()) {
      if (seen.kind == kind) return seen;
    }
    return std::nullopt;
  }

  // The approval the runtime offers once the app server has asked.
  RuntimeOutput offeredApproval() {
    EXPECT_TRUE(eventually([&] { return output(RuntimeOutputKind::approval).has_value(); }));
    const RuntimeOutput approval = output(RuntimeOutputKind::approval).value();
    EXPECT_TRUE(approval.interactionAuthority.has_value());
    EXPECT_TRUE(eventually([&] { return runtime_->isInteractionActionable(*approval.interactionAuthority); }));
    return approval;
  }

  Outcome<void> approve(const RuntimeOutput& approval) {
    return runTask(runtime_->approveBound(approval.interactionAuthority->interactionID, approval.interactionAuthority,
                                          approval.interactionAuthority->exactActionDigest, authorization()));
  }

  std::vector<std::string> approvalRequestsSeen() const {
    std::vector<std::string> methods;
    for (const CodexRPCInboundMessage& message : inbound_.values()) {
      if (message.method == "item/commandExecution/requestApproval" || message.method == "serverRequest/resolved") {
        methods.push_back(message.method);
      }
    }
    return methods;
  }

  std::unique_ptr<CodexAppServerSurroundings> surroundings_;
  testing::FixedKeyProvider keys_;
  std::unique_ptr<SecureLocalStore> store_;
  OwnerID owner_{"owner-1"};
  ProviderInteractionEffectFenceRegistry fence_;
  SpeechLanguagePolicy languages_{[](std::string_view) { return std::optional<std::string>(); }};
  SerialQueue outputs_{"test.outputs"};
  SerialQueue tasks_{"test.tasks"};
  std::shared_ptr<CodexAppServerProcessTransport> transport_;
  std::shared_ptr<CodexAppServerProvider> provider_;
  std::shared_ptr<ConversationRuntime> runtime_;
  Collected<CodexRPCInboundMessage> inbound_;
  Collected<RuntimeOutput> outputs_seen_;
};

// The user sees the one command and approves it through the runtime; the app server gets "accept" for that
// exact request, confirms it, runs the command in the project and completes the turn.
TEST_F(CodexRuntimeApproval, AnApprovalThroughTheRuntimeRunsTheCommandAndTheTurnCompletes) {
  const RuntimeDispatchReceipt receipt = createAndDispatch("Create approved.txt");
  const RuntimeOutput approval = offeredApproval();
  EXPECT_EQ(approval.runID, receipt.runID);
  ASSERT_TRUE(approval.interactionSchema.has_value());
  ASSERT_NE(approval.interactionSchema->approval(), nullptr);
  EXPECT_EQ(approval.interactionSchema->approval()->prompt,
            "Create the requested file. Run once: touch approved.txt");

  const Outcome<void> approved = approve(approval);
  ASSERT_FALSE(approved.hasError());
  EXPECT_EQ(runtime_->pendingInteraction(approval.interactionAuthority->interactionID).state,
            ProviderInteractionState::answered);
  EXPECT_EQ(fence_.countForTesting(), 0U);
  ASSERT_TRUE(eventually([&] { return output(RuntimeOutputKind::completed).has_value(); }));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(surroundings_->project()) / "approved.txt"));
  EXPECT_EQ(approvalRequestsSeen(),
            (std::vector<std::string>{"item/commandExecution/requestApproval", "serverRequest/resolved"}));
  EXPECT_FALSE(output(RuntimeOutputKind::ambiguous).has_value());
  EXPECT_EQ(transport_->currentGeneration(), 1U);

  // Approved once is approved: a second approval is refused before anything reaches the app server.
  const Outcome<void> again = approve(approval);
  ASSERT_TRUE(again.hasError());
  EXPECT_EQ(testing::failureOf<ConversationRuntimeError>(again)->kind(),
            ConversationRuntimeError::Case::interactionNotActionable);
}

// The run is interrupted while its approval waits: the approval goes with the run, approving it is refused
// before anything reaches the app server, and the command never runs.
TEST_F(CodexRuntimeApproval, AnApprovalOfAnInterruptedRunIsRefusedAndTheCommandNeverRuns) {
  const RuntimeDispatchReceipt receipt = createAndDispatch("Create approved.txt");
  const RuntimeOutput approval = offeredApproval();
  ASSERT_FALSE(runTask(runtime_->interrupt(receipt.runID)).hasError());
  ASSERT_TRUE(eventually([&] { return output(RuntimeOutputKind::cancelled).has_value(); }));
  EXPECT_FALSE(runtime_->isInteractionActionable(*approval.interactionAuthority));

  const Outcome<void> refused = approve(approval);
  ASSERT_TRUE(refused.hasError());
  EXPECT_EQ(testing::failureOf<ConversationRuntimeError>(refused)->kind(),
            ConversationRuntimeError::Case::interactionNotActionable);
  // Never claimed, it stays as the run left it until a restart's recovery expires it.
  EXPECT_EQ(runtime_->pendingInteraction(approval.interactionAuthority->interactionID).state,
            ProviderInteractionState::acknowledged);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(surroundings_->project()) / "approved.txt"));
  EXPECT_EQ(fence_.countForTesting(), 0U);
}

}  // namespace
}  // namespace roridud

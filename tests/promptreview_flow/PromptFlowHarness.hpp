#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "base/Json.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/AppPaths.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::promptflow_test {

namespace fs = std::filesystem;

inline TurnReference agentTurn(std::uint32_t generation = 7) {
  return TurnReference{.id = Uuid::random(), .generation = generation, .mode = TurnMode::agent};
}

inline RuntimeDispatchReceipt receiptFor(SessionBindingID binding) {
  return RuntimeDispatchReceipt{.conversationID = StableRuntimeID<VoiceConversationIDScope>(std::string("conversation_1")),
                                .turnID = StableRuntimeID<VoiceTurnIDScope>(std::string("turn_1")),
                                .taskID = AgentTaskID("task_1"),
                                .bindingID = std::move(binding),
                                .runID = AgentRunID("run_1"),
                                .generation = 1};
}

// A minted pending interaction of run "run-1", generation 3.
inline PendingInteractionRecord record(const std::string& binding, const std::string& request,
                                       ProviderInteractionKind kind, ProviderInteractionState state, double expiresAt,
                                       std::uint64_t generation = 3) {
  return PendingInteractionRecord::minted(PendingInteractionContent{
      .ownerID = OwnerID("owner-1"),
      .runID = AgentRunID("run-1"),
      .bindingID = SessionBindingID(binding),
      .generation = generation,
      .providerRequestID = request,
      .kind = kind,
      .providerEventID = std::nullopt,
      .actionClass = std::nullopt,
      .operationID = std::nullopt,
      .interactionSchema = std::nullopt,
      .prompt = "Run the test suite",
      .state = state,
      .expiresAt = Date{expiresAt},
      .createdAt = Date{0},
      .updatedAt = Date{0}});
}

// The exact interaction a spoken reply is bound to.
inline VoiceTaskInteractionTarget interactionTarget(const PendingInteractionRecord& r) {
  return VoiceTaskInteractionTarget{.bindingID = r.bindingID,
                                    .runID = r.runID,
                                    .interactionID = r.id,
                                    .generation = r.generation,
                                    .kind = r.kind,
                                    .exactActionDigest = r.exactActionDigest};
}

inline PromptDraft draftFor(const TurnReference& turn, std::string text = "Fix the failing build") {
  return PromptDraft{.turn = turn,
                     .resultID = "result-1",
                     .rawText = text,
                     .compiledText = text,
                     .suggestedText = text,
                     .authoritative = true,
                     .complete = true,
                     .requiresConfirmation = false,
                     .riskFlags = {},
                     .compilerVersion = "unified-task-proposal-v1",
                     .speechSummary = ""};
}

// The runtime as the coordinator drives it, scripted: records read from a map, every effect recorded.
// Threading: `mutex` guards everything; effects may run on any thread.
class FakeRuntime final : public PromptReviewRuntime {
 public:
  std::string deviceID() const override { return "laptop"; }
  Date now() const override { return SystemClock::shared().wallNow(); }
  PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    std::lock_guard guard(mutex);
    const auto found = records.find(id.rawValue());
    if (found == records.end()) throw std::runtime_error("unreadable");
    return found->second;
  }
  std::vector<SessionBinding> ingestRegistry(const std::vector<AgentSession>&) override { return {}; }
  Task<RuntimeDispatchReceipt> dispatchAuthorized(SessionBindingID binding, std::string prompt,
                                                  std::shared_ptr<ProviderEffectAuthorization>, ProviderEffectScope,
                                                  CancellationToken) override {
    std::exception_ptr refusal;
    {
      std::lock_guard guard(mutex);
      dispatches.emplace_back(binding.rawValue(), prompt);
      if (dispatchRefusal) {
        refusal = std::make_exception_ptr(std::runtime_error("the session refused the task"));
        if (*dispatchRefusal == Refusal::reportedAsTheRunsEnd) reported.push_back(refusal);
      }
    }
    if (refusal) std::rethrow_exception(refusal);
    co_return receiptFor(binding);
  }
  bool reportedStartFailure(const std::exception_ptr& error) override {
    std::lock_guard guard(mutex);
    return std::erase(reported, error) > 0;
  }
  Task<RuntimeDispatchReceipt> createAndDispatch(SessionProjectReference project, SessionProfile profile,
                                                 std::string prompt,
                                                 std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    authorization->bind(ProviderEffectScope::createThenDispatch);
    authorization->enterProviderEffect(ProviderEffectKind::create);
    {
      std::lock_guard guard(mutex);
      creations.push_back({project, profile, prompt});
    }
    if (firstDispatchFails) throw std::runtime_error("the first dispatch was lost");
    co_return receiptFor(SessionBindingID("binding_new"));
  }
  Task<void> answerBound(StableRuntimeID<ProviderInteractionIDScope> id, std::string response,
                         std::shared_ptr<ProviderEffectAuthorization>) override {
    std::lock_guard guard(mutex);
    answers.emplace_back(id.rawValue(), response);
    co_return;
  }
  Task<void> approveBound(StableRuntimeID<ProviderInteractionIDScope> id, std::string digest,
                          std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    {
      std::lock_guard guard(mutex);
      approvals.emplace_back(id.rawValue(), digest);
      approvalAuthorizations.push_back(authorization);
    }
    if (approvalFailsAfterItsEffect) {
      authorization->bind(ProviderEffectScope::approve);
      authorization->enterProviderEffect(ProviderEffectKind::approve);
    }
    if (approvalFails) throw ConversationRuntimeError(ConversationRuntimeError::Case::approvalDigestMismatch);
    co_return;
  }

  struct Creation {
    SessionProjectReference project;
    SessionProfile profile;
    std::string prompt;
  };
  // How a dispatch fails, when it does: the runtime's own start failure, reported as the run's end, or not.
  enum class Refusal { reportedAsTheRunsEnd, unreported };
  mutable std::mutex mutex;
  std::optional<Refusal> dispatchRefusal;
  std::vector<std::exception_ptr> reported;
  std::map<std::string, PendingInteractionRecord> records;
  std::vector<std::pair<std::string, std::string>> dispatches;
  std::vector<Creation> creations;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<std::pair<std::string, std::string>> approvals;
  std::vector<std::shared_ptr<ProviderEffectAuthorization>> approvalAuthorizations;
  bool firstDispatchFails = false;
  bool approvalFails = false;
  // The failure comes once the approval may have reached the provider.
  bool approvalFailsAfterItsEffect = false;
};

// The application as the coordinator sees it, recording what it was asked to do. Main executor only.
class FakeHost final : public PromptReviewHost {
 public:
  std::optional<TurnReference> activeSessionTurn() const override { return active; }
  void setActiveSessionTurn(const TurnReference& turn) override { active = turn; }
  PrivacyEffectFence& privacyEffectFence() override { return fence; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const override {
    return fence.acceptedEpoch(permit).has_value() && !secureInput && (!turn || turn == active);
  }
  bool secureEventInputEnabled() const override { return secureInput; }
  bool settleSessionTurn(const TurnReference& expected, PromptTurnSettlement outcome) override {
    if (active != expected) return false;
    settlements.emplace_back(expected, outcome);
    active.reset();
    return true;
  }
  TurnLedger& turnLedger() override { return ledger; }
  std::optional<ScreenCaptureTargetFingerprint> screenTargetAtStart() const override { return target; }
  void resetPhysicalFnGesture() override { ++fnResets; }
  bool allowsRemotePersonalContextEgress() const override { return personalEgress; }
  PromptRuntimeEnvironment* runtimeEnvironment() override { return environment.conversation ? &environment : nullptr; }
  AgentSessionRegistry& sessionRegistry() override { return registry; }
  PromptScreenContextService* screenContextService() override { return screenService; }
  Date now() const override { return fixedNow ? *fixedNow : SystemClock::shared().wallNow(); }
  std::chrono::nanoseconds uptime() const override { return SystemClock::shared().uptime(); }
  std::string speechLanguage(const std::string&) const override { return "en"; }
  bool syntheticQAActive() const override { return syntheticQA; }
  void failSyntheticQA(const std::string& code, const std::optional<std::string>&) override {
    syntheticFailures.push_back(code);
  }
  void setState(AppState state, const std::string& detail) override { states.emplace_back(state, detail); }
  void speakFailure(const std::string& project, const std::string& detail, const std::string&) override {
    spoken.emplace_back(project, detail);
  }
  void setPendingSpeechSummary(const std::string& summary) override { speechSummary = summary; }
  std::string pendingSpeechSummary() const override { return speechSummary; }
  void notePrimaryProject(const std::string& title, Date) override { primaryProjects.push_back(title); }
  bool handleNaturalVoiceCorrection(const std::string&, bool, const std::string&) override { return isCorrection; }
  void presentPromptDraftReady(const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
                               const std::optional<VoiceSessionCreationIntent>& proposal) override {
    presented.push_back({draft, context, shouldEnrich, proposal});
  }
  void beginHandoff(const PromptHandoffAuthority& authority, const std::string& destination) override {
    handoffs.emplace_back(authority, destination);
    handoff = authority;
  }
  std::optional<PromptHandoffAuthority> handoffIdentity() const override { return handoff; }
  void settleHandoffAwaitingRuntime(double timeout) override { previewCalls.push_back("settle " + std::to_string(timeout)); }
  void dismissSuperseded() override { previewCalls.emplace_back("superseded"); }
  void dismissSettledHandoff() override { previewCalls.emplace_back("settled"); }
  bool updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn, Date at) override {
    capsules.push_back(capsule);
    if (onCapsule) onCapsule(capsule, turn, at);
    return true;
  }
  void learnFromPreviewEdit(const PromptDraft&, const std::optional<std::string>&, const std::string& edited) override {
    learned.push_back(edited);
  }
  void journalTurn(const std::string& mode, const std::string&, const std::string& final) override {
    journaled.push_back(mode + ":" + final);
  }

  // Starts `turn` as the active session turn and the ledger's current turn.
  void begin(const TurnReference& turn) {
    active = turn;
    ledger.startTurn(turn);
  }

  struct Presentation {
    PromptDraft draft;
    PromptTurnContext context;
    bool shouldEnrich;
    std::optional<VoiceSessionCreationIntent> proposal;
  };

  std::optional<TurnReference> active;
  PrivacyEffectFence fence;
  bool secureInput = false;
  // The wall clock when absent.
  std::optional<Date> fixedNow;
  bool personalEgress = false;
  bool syntheticQA = false;
  bool isCorrection = false;
  TurnLedger ledger{std::nullopt};
  std::optional<ScreenCaptureTargetFingerprint> target;
  PromptRuntimeEnvironment environment;
  AgentSessionRegistry registry = AgentSessionRegistry::shared();
  PromptScreenContextService* screenService = nullptr;
  int fnResets = 0;
  std::vector<std::pair<TurnReference, PromptTurnSettlement>> settlements;
  std::vector<std::string> syntheticFailures;
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<std::pair<std::string, std::string>> spoken;
  std::string speechSummary;
  std::vector<std::string> primaryProjects;
  std::vector<Presentation> presented;
  std::vector<std::pair<PromptHandoffAuthority, std::string>> handoffs;
  std::optional<PromptHandoffAuthority> handoff;
  std::vector<std::string> previewCalls;
  std::vector<ContextCapsuleSnapshot> capsules;
  // Also hands each capsule on, as the application hands it to the review on screen.
  std::function<void(const ContextCapsuleSnapshot&, const TurnReference&, Date)> onCapsule;
  std::vector<std::string> learned;
  std::vector<std::string> journaled;
};

// The coordinator on a main queue of its own, over a recording host in a temporary home whose sessions document
// the test writes.
class PromptFlowTest : public ::testing::Test {
 protected:
  PromptFlowTest() {
    fs::create_directories(AppPaths::agentVoiceState());
    fs::permissions(AppPaths::agentVoiceState(), fs::perms::owner_all);
  }
  ~PromptFlowTest() override {
    main.sync([&] { coordinator.reset(); });
    background.sync([] {});
    main.sync([] {});
  }

  void writeSessions(const std::vector<AgentSession>& sessions) {
    const fs::path path = AppPaths::agentVoiceState() / "sessions.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << json::write(AgentSessionRegistryDocument{.version = 1,
                                                    .generatedAt = host.now().unixSeconds(),
                                                    .sessions = sessions}
                           .toJson());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  AgentSession session(std::string id, AgentSource source = AgentSource::codex) const {
    return AgentSession{.source = source,
                        .sessionID = std::move(id),
                        .cwd = home.path().string(),
                        .projectTitle = "Roridud",
                        .status = "idle",
                        .lastActivity = 1'700'000'000,
                        .pendingRequestID = "",
                        .pendingAction = ""};
  }

  // Runs `body` on the main queue.
  template <class Body>
  auto onMain(Body body) {
    return main.sync(std::move(body));
  }

  // Polls `condition` on the main queue until it holds, with a generous bound.
  template <class Condition>
  bool eventually(Condition condition) {
    return testing::eventually([&] { return main.sync([&] { return condition(); }); }, {.every = std::chrono::milliseconds(5)});
  }

  // Lets every job already queued run, twice, so that a task and what it posted are done.
  void drain() {
    for (int round = 0; round < 4; ++round) {
      main.sync([] {});
      background.sync([] {});
    }
  }

  testing::TemporaryHome home;
  SerialQueue main{"test.prompt-main"};
  SerialQueue background{"test.prompt-background"};
  FakeHost host;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<PromptReviewCoordinator> coordinator = PromptReviewCoordinator::make(host, main, background);
};

}  // namespace roridud::promptflow_test

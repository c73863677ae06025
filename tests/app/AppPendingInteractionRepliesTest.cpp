// A spoken approval as the application composes it: the approval grammar over the program's pending-interaction
// replies, the sessions document on disk, prompt review's send boundary and the approval binder, with the
// conversation runtime's reads and approval scripted.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "agentvoice/AnnouncementTriage.hpp"
#include "app/AppPendingInteractionReplies.hpp"
#include "base/async/ManualClock.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "localgrammar/LocalReplyGrammars.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"

namespace roridud::promptflow_test {
namespace {

// The runtime's reads as runtime output handling makes them, over the scripted runtime's records.
class RepliesRuntimeReading final : public ConversationRuntimeReading {
 public:
  explicit RepliesRuntimeReading(const FakeRuntime& runtime) : runtime_(runtime) {}
  PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    return runtime_.pendingInteraction(id);
  }
  bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>&) const override { return true; }
  SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>&) const override {
    throw std::runtime_error("no speech here");
  }

 private:
  const FakeRuntime& runtime_;
};

class AppPendingInteractionRepliesTest : public PromptFlowTest {
 protected:
  AppPendingInteractionRepliesTest() {
    host.environment.conversation = runtime;
    writeSessions({reviewed});
    const double later = host.now().sinceReference + 3600;
    approval = record(binding.rawValue(), "req-a", ProviderInteractionKind::approval,
                      ProviderInteractionState::acknowledged, later);
    other = record(binding.rawValue(), "req-b", ProviderInteractionKind::approval,
                   ProviderInteractionState::acknowledged, later);
    for (const auto& r : {approval, other}) runtime->records.emplace(r.id.rawValue(), r);
    onMain([&] {
      for (const auto& r : {approval, other}) {
        coordinator->pendingInteractions()[binding.rawValue()].insert(r.id.rawValue());
      }
      replies = std::make_unique<AppPendingInteractionReplies>(AppPendingInteractionReplies::Dependencies{
          *coordinator, reading, host.registry, "laptop", [this] { return host.now(); }, {}});
    });
  }
  ~AppPendingInteractionRepliesTest() override {
    onMain([&] { replies.reset(); });
  }

  // Says `words` with the key held in a fresh turn; whether the approval grammar took them.
  bool say(const std::string& words) {
    return onMain([&] {
      const TurnReference turn = agentTurn();
      host.begin(turn);
      TurnFinalResult result;
      result.resultID = "result-approve";
      result.rawText = words;
      result.finalText = words;
      result.authoritative = true;
      result.complete = true;
      return grammars.handleDictationApprovalChallenge(result, words, turn);
    });
  }
  std::size_t approvals() {
    std::lock_guard guard(runtime->mutex);
    return runtime->approvals.size();
  }

  AgentSession reviewed = session("s1");
  SessionBindingID binding = PromptReviewCoordinator::bindingID(reviewed, "laptop");
  PendingInteractionRecord approval = record("b", "a", ProviderInteractionKind::approval,
                                             ProviderInteractionState::acknowledged, 0);
  PendingInteractionRecord other = approval;
  RepliesRuntimeReading reading{*runtime};
  std::unique_ptr<AppPendingInteractionReplies> replies;

  ManualClock clock;
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>("en"); }};
  RecentDeliveryLog deliveries;
  InMemoryPreferences preferences;
  AnnouncementTriage board{preferences};
  SpokenCorrectionGrammar corrections{{[] { return static_cast<CorrectionIntegrationController*>(nullptr); },
                                       deliveries, clock, languages, {}, [](AppState, std::string) {}, {}, {}}};
  AgentProgressAnswer progress{{board, clock, languages, {}, {}, {}, {}, [](AppState, std::string) {}, {}}};
  LocalReplyGrammars grammars{{[this]() -> PendingInteractionReplies* { return replies.get(); }, corrections, progress,
                               {}, {}, [](std::string_view) {}}};
};

// Only the approval's own challenge approves it, exactly once; every other phrase leaves the turn to go on as
// speech and reaches nothing.
TEST_F(AppPendingInteractionRepliesTest, TheRightTokenApprovesOnceAndNothingElseApprovesAnything) {
  const std::string token = approval.approvalChallengeToken();
  ASSERT_NE(token, other.approvalChallengeToken());
  for (const std::string& refused : {std::string("approve challenge 0123456789ab"), std::string("approve"),
                                     "approve challenge " + token.substr(0, 11), "approve " + token}) {
    EXPECT_FALSE(say(refused)) << refused;
  }
  drain();
  EXPECT_EQ(approvals(), 0U);
  onMain([&] { EXPECT_TRUE(host.settlements.empty()); });

  // Spoken in capitals and broken up, as a recognizer may write it.
  std::string spoken = "Approve challenge " + token.substr(0, 6) + "-" + token.substr(6);
  for (char& c : spoken) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(say(spoken));
  ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); }));
  onMain([&] {
    ASSERT_EQ(runtime->approvals.size(), 1U);
    EXPECT_EQ(runtime->approvals[0], std::make_pair(approval.id.rawValue(), approval.exactActionDigest));
    EXPECT_EQ(host.settlements.back().second, PromptTurnSettlement::delivered);
    EXPECT_FALSE(coordinator->pendingInteractions().at(binding.rawValue()).contains(approval.id.rawValue()));
    EXPECT_TRUE(coordinator->pendingInteractions().at(binding.rawValue()).contains(other.id.rawValue()));
  });

  // Approved once is approved: saying it again reaches nothing, although the runtime still reads it as waiting.
  EXPECT_FALSE(say("approve challenge " + token));
  drain();
  EXPECT_EQ(approvals(), 1U);
}

// Without a fresh sessions document no session lists the approval, and the challenge approves nothing.
TEST_F(AppPendingInteractionRepliesTest, AStaleSessionsDocumentApprovesNothing) {
  host.fixedNow = Date{host.now().sinceReference + 120};
  EXPECT_FALSE(say("approve challenge " + approval.approvalChallengeToken()));
  drain();
  EXPECT_EQ(approvals(), 0U);
}

}  // namespace
}  // namespace roridud::promptflow_test

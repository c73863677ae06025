/*
 * Drives a MemoryReviewSurfaces object from a spoken proposal to its saved, forgotten, cancelled
 * or quarantined end, and checks what the user would see against what the store holds. Harness
 * wires it to a real MemoryWriteCoordinator and store, while RecordingHost and a recording surface
 * stand in for the application and the screen. A test projects a review for the host's active
 * turn, presses card actions through the controller, then pumps the manual executor until the
 * outcome shows. Time moves when a test moves the clock, so expiries and wakes can be checked to
 * the second. A restart is played by building a new writer and new reviews over the same store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Sha256Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "memory/MemoryTestSupport.hpp"
#include "memoryreview/MemoryReviewTestSupport.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using memory_test::grantFor;
using memory_test::kOwner;
using memory_test::manifestOf;
using memory_test::ScriptedSource;
using Kind = MemoryCardControllerEvent::Kind;

// Records what the memory review asked of the application.
class RecordingHost final : public MemoryReviewHost {
 public:
  // The turn a review must belong to. Settling it or showing a result slip clears it, so a test
  // that projects again needs a fresh turn.
  std::optional<TurnReference> turn;
  bool capture = false;
  bool competes = false;
  // Answers every privacy effect alike, whatever permit or turn is passed in, so a refusal in a
  // test with this set to true comes from somewhere other than the host.
  bool permits = true;
  // Set to false to play a turn that was already settled elsewhere: settling then fails even when
  // the turn matches.
  bool settles = true;
  std::uint64_t fnGeneration = 1;
  std::vector<std::string> slips;
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<MemoryReviewObserverEvent> observed;
  std::vector<std::string> logs;
  std::vector<TurnReference> settled;
  // Starts at -1 so that a menu never updated differs from one updated to zero entries.
  int menuCount = -1;

  std::optional<TurnReference> activeSessionTurn() const override { return turn; }
  bool captureRunning() const override { return capture; }
  bool voiceInteractionCompetes() const override { return competes; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit, const std::optional<TurnReference>&) const override {
    return permits;
  }
  std::uint64_t acceptedPhysicalFnBoundaryGeneration() const override { return fnGeneration; }
  bool settleDeliveredTurn(const TurnReference& expected) override {
    // An empty turn never equals the expected one, so a second settle of the same turn fails and
    // adds nothing to `settled`.
    if (!settles || turn != expected) return false;
    settled.push_back(expected);
    turn.reset();
    return true;
  }
  void showResultSlip(const std::string&, const TurnFinalResult&, const TurnReference&,
                      const std::string& detail) override {
    // Keeps the detail text alone, and ends the turn without adding it to `settled`. A slip and a
    // settled delivery therefore stay distinguishable, although both leave no active turn.
    slips.push_back(detail);
    turn.reset();
  }
  void setState(AppState state, const std::string& detail) override { states.emplace_back(state, detail); }
  bool boundedConversationOwns(const TurnReference&) const override { return false; }
  void stopBoundedConversationForVoiceTurn() override {}
  void updateDeferredMemoryReviewMenu(int count) override { menuCount = count; }
  void refreshHealthLines() override {}
  void recordObserverEvent(const MemoryReviewObserverEvent& event) override { observed.push_back(event); }
  void log(std::string_view line) override { logs.emplace_back(line); }

  [[nodiscard]] std::string lastState() const { return states.empty() ? "" : states.back().second; }
};

constexpr std::string_view kConversation = "22222222-2222-4222-8222-222222222222";

// A real encrypted store with the local memory and one MCP-like source, a coordinator over it, and the memory
// review over a recording surface; main and background are one manual executor on a manual clock.
struct Harness {
  // Members are initialised in declaration order, and the later ones use the earlier: `writer`
  // needs the store, both sources and the tombstones, and `reviews` needs the writer, fence,
  // executor, surface and host. Moving a field above something it uses would hand out an object
  // that does not exist yet.
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock clock{memory_test::kNow};
  SecureLocalStore store{location.url, keys, clock};
  std::shared_ptr<ScriptedSource> local =
      std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  std::shared_ptr<ScriptedSource> remote =
      std::make_shared<ScriptedSource>(manifestOf("mcp.notes", PersonalContextTransport::stdio));
  // Only the local memory may be written by default, so a proposal that names no destination has
  // one candidate and goes straight to a card. Adding a grant for "mcp.notes" makes it two and
  // brings up the destination choice.
  std::map<std::string, MemoryWriteGrant> grants{{"local-personal", grantFor("local-personal", false)}};
  std::shared_ptr<ContextTombstoneIndex> tombstones = std::make_shared<ContextTombstoneIndex>();
  std::shared_ptr<MemoryWriteCoordinator> writer = makeWriter();
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  ManualExecutor executor;
  memoryreview_test::RecordingSurface surface;
  RecordingHost host;
  // Declared last, so it is destroyed first, while the host, surface, executor and clock it was
  // given still exist.
  std::unique_ptr<MemoryReviewSurfaces> reviews = makeReviews();

  std::shared_ptr<MemoryWriteCoordinator> makeWriter() {
    // Can be called again to play a restart: the new coordinator shares the store, sources and
    // tombstones with the old one. The two callbacks capture `this` and read `grants` and the
    // clock when called, so a test can change grants after construction, but the Harness must stay
    // at one address.
    return std::make_shared<MemoryWriteCoordinator>(
        kOwner, store, std::vector<std::shared_ptr<PersonalContextSource>>{local, remote}, tombstones,
        [this] { return grants; }, [this] { return clock.wallNow(); });
  }
  std::unique_ptr<MemoryReviewSurfaces> makeReviews() {
    auto made = std::make_unique<MemoryReviewSurfaces>(
        MemoryReviewSurfaces::Dependencies{host, fence, surface, executor, executor, executor, clock});
    // The controller has to be configured first, because the recovery started on the next line is
    // handed that controller. Recovery is bound to the `writer` current at this moment, so a test
    // that replaces the writer must do so before calling this.
    made->configureMemoryCardController(writer);
    made->beginEffectUnknownMemoryRecovery(writer, made->controller());
    return made;
  }
  // Runs main and background until nothing is left, also what the store's own threads hand back.
  void run() {
    // A fixed number of rounds rather than a stop at the first idle one, because work from other
    // threads may arrive after the executor has run dry. An idle round sleeps 2 ms, so a quiet run
    // takes about 100 ms of real time. The manual clock is advanced by zero and shows the same
    // time afterwards.
    for (int round = 0; round < 50; ++round) {
      clock.advance(std::chrono::nanoseconds(0));
      if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void runUntil(const std::function<bool()>& done) {
    // The limit is real time, since the manual clock stands still here and could never reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      clock.advance(std::chrono::nanoseconds(0));
      if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal assertion leaves just this function. After a timeout the calling test is marked
    // failed but carries on with its next line.
    ASSERT_TRUE(done());
  }

  TurnReference newTurn() {
    // The same reference goes to the host and to the caller, which is what lets the later settle
    // match on equality.
    TurnReference turn{Uuid::random(), 4, TurnMode::dictate};
    host.turn = turn;
    return turn;
  }
  // The verified review of `transcript` asking for `arguments`, for `turn` at the fence's epoch.
  MemoryVoiceTurnReview review(const TurnReference& turn, const std::string& transcript, JSONValue arguments) {
    AgentLoopToolCallProposal call;
    call.requestID = "tool_" + std::string(64, 'a');
    call.capabilityID = "memory.write.v1";
    call.name = "propose_memory_mutation";
    call.arguments = std::move(arguments);
    call.actionClass = AgentLoopActionClass::proposal;
    // The proposal is tied to the turn by its identifier and generation, and to the privacy fence
    // by the epoch current at this call. Build the review before anything moves the fence on, or
    // the two epochs differ.
    AgentToolReviewProposal proposal{
        call, AgentLoopIdentity(kConversation, turn.idString(), turn.generation, 1, "33333333-3333-4333-8333-333333333333"),
        fence->currentPermit()->epoch, "explicit memory request"};
    auto made = MemoryVoiceTurnReview::make(proposal, transcript);
    EXPECT_TRUE(made) << transcript;
    return *made;
  }
  static JSONValue remember(const std::string& content) {
    // Destination and record are left without a value: a remember creates a new record, and the
    // destination is then settled by the grants.
    return JSONValue::object({{"content", JSONValue::string(content)},
                              {"destination_source_id", JSONValue()},
                              {"intent", JSONValue::string("remember")},
                              {"namespace", JSONValue::string("travel")},
                              {"record_id", JSONValue()},
                              {"retention", JSONValue::string("Until I delete it")},
                              {"scope", JSONValue::string("personal")},
                              {"sensitivity", JSONValue::string("personal")}});
  }
  // A spoken remember projected for a fresh turn.
  void projectRemember(const std::string& content = "下周三去上海出差") {
    const TurnReference turn = newTurn();
    const PrivacyEffectPermit permit = *fence->currentPermit();
    TurnFinalResult source;
    // The transcript is the spoken request followed by the content word for word, and the same
    // string goes into the review and the final text.
    source.finalText = "记住我" + content;
    reviews->projectUnifiedMemoryReview(review(turn, "记住我" + content, remember(content)), source, turn, permit,
                                        permit.epoch);
  }
  // A spoken remember whose card was closed while still pending: it waits in the status menu.
  MemoryProposalID putAside() {
    // Lets the passes begun at construction finish first, so that they do not mix with the card
    // about to be shown. The identifier is read before the dismissal, since afterwards there may
    // be no active binding to read it from.
    run();
    projectRemember();
    const MemoryProposalID id = reviews->activeBinding()->proposalID;
    reviews->controller()->dismiss();
    run();
    return id;
  }
  // A confirmed remember as a kill between confirm and save leaves it: committing, its memory stored or not, and
  // the review gone with the process.
  MemoryProposalID leftCommitting(bool effectLanded) {
    run();
    projectRemember();
    const MemoryProposalID id = reviews->activeBinding()->proposalID;
    // Goes through the writer and not through the card, so the proposal reaches committing without
    // the review starting a save of its own.
    const MemoryProposalSnapshot underWay =
        writer->transition(writer->loadProposal(id), MemoryCardState::committing, std::nullopt, false, false);
    // Stores the memory without recording the commit on the proposal, which stays committing in
    // both cases. The stored record is then the one difference between a write that landed and one
    // that did not.
    if (effectLanded) (void)writer->commitLocal(*local, underWay.record, underWay.metadata);
    reviews.reset();
    return id;
  }
  void press(MemoryCardUIAction action) {
    // Actions carry the identifier of the presentation they were pressed on. Reading the current
    // one here means a press with nothing on screen throws instead of being ignored.
    reviews->controller()->perform(action, reviews->controller()->presentationID().value());
  }
  [[nodiscard]] std::vector<std::string> localMemories() {
    std::vector<std::string> contents;
    for (const ContextRecord& record : store.list<ContextRecord>(kOwner, 10'000, 0)) {
      // Other sources share this store, so records are narrowed to the local memory before tests
      // count them.
      if (record.sourceID == "local-personal") contents.push_back(record.content);
    }
    return contents;
  }
  // Reads the proposal back through the writer, independent of what the review believes or shows.
  [[nodiscard]] MemoryCardState stored(const MemoryProposalID& id) { return writer->card(id).state; }
  [[nodiscard]] std::vector<std::string> observedNames() const {
    std::vector<std::string> names;
    for (const auto& event : host.observed) names.emplace_back(rawValue(event.name));
    return names;
  }
};

TEST(MemoryReviewSurfaces, ARememberedFactIsSavedOnceOnConfirmationAndTheCardShowsItUntilClosed) {
  Harness h;
  h.run();
  h.projectRemember();
  // No run is needed in between: projecting binds the card, settles the turn and shows the surface
  // within the call.
  ASSERT_TRUE(h.reviews->activeBinding());
  EXPECT_EQ(h.host.settled.size(), 1u);
  EXPECT_EQ(h.host.lastState(), "Memory Card 等待确认 · Save 前不会写入");
  EXPECT_TRUE(h.surface.visible);
  EXPECT_TRUE(h.localMemories().empty()) << "nothing is written before the user confirms";
  const MemoryCard card = h.writer->card(h.reviews->activeBinding()->proposalID);
  EXPECT_EQ(card.originTurn.conversationID, std::string(kConversation));
  // The clock has not moved since construction, so the card expires at exactly kNow plus 300
  // seconds, and the maintenance wake must be no later than that.
  EXPECT_EQ(card.expiresAt, memory_test::kNow.adding(300));
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), card.expiresAt);

  h.press(MemoryCardUIAction::save);
  // The binding ends when the write is final, but the finished card stays on screen under a
  // terminal presentation until it is closed. Waiting for that identifier therefore waits for the
  // result and not merely for the press.
  h.runUntil([&] { return h.reviews->terminalPresentationID().has_value(); });
  EXPECT_EQ(h.localMemories(), std::vector<std::string>{"下周三去上海出差"});
  EXPECT_EQ(h.stored(card.proposalID), MemoryCardState::committed);
  EXPECT_EQ(h.host.lastState(), "记忆已保存 · 回执已验证");
  EXPECT_FALSE(h.reviews->activeBinding());
  EXPECT_EQ(h.observedNames(),
            (std::vector<std::string>{"memory.review_visible", "memory.save", "memory.effect_boundary"}));
  // The receipt is read back from the writer and the key computed afresh, so the observed digest
  // is compared with what was stored and not with a copy from the event.
  const auto receipt = h.writer->committedReceiptReadback(card.proposalID).value();
  EXPECT_EQ(h.host.observed.back().digest, memoryEffectKey(MemoryCardMutation::write, receipt));
  EXPECT_EQ(h.host.observed.back().effectKind, "write");

  h.press(MemoryCardUIAction::close);
  h.run();
  EXPECT_FALSE(h.reviews->terminalPresentationID());
  EXPECT_FALSE(h.surface.visible);
  EXPECT_EQ(h.localMemories().size(), 1u);
}

TEST(MemoryReviewSurfaces, ASpokenForgetOfOneExactRecordDeletesItOnceConfirmedAndLeavesItsTombstone) {
  Harness h;
  // Placed in the store directly, so that the record exists without a proposal or a card having
  // been made for it.
  h.store.save(ContextRecord{MemoryProposalID("note-12345678"), kOwner, "local-personal", "fact", "user",
                             "下周三去上海出差", std::nullopt, memory_test::kNow, memory_test::kNow});
  h.run();
  const TurnReference turn = h.newTurn();
  const PrivacyEffectPermit permit = *h.fence->currentPermit();
  // The transcript names both the source and the record, and the arguments below repeat them
  // exactly along with the stored content.
  const std::string transcript = "forget local-personal note-12345678";
  JSONValue arguments = JSONValue::object({{"content", JSONValue::string("下周三去上海出差")},
                                           {"destination_source_id", JSONValue::string("local-personal")},
                                           {"intent", JSONValue::string("forget")},
                                           {"namespace", JSONValue::string("travel")},
                                           {"record_id", JSONValue::string("note-12345678")},
                                           {"retention", JSONValue::string("Until I delete it")},
                                           {"scope", JSONValue::string("personal")},
                                           {"sensitivity", JSONValue::string("personal")}});
  h.reviews->projectUnifiedMemoryReview(h.review(turn, transcript, std::move(arguments)), TurnFinalResult{}, turn,
                                        permit, permit.epoch);
  ASSERT_TRUE(h.reviews->activeBinding());
  EXPECT_EQ(h.reviews->activeBinding()->exactRecordID, "note-12345678");
  EXPECT_EQ(h.host.lastState(), "Memory Card 等待确认 · Forget 前不会删除");
  EXPECT_EQ(h.localMemories().size(), 1u) << "nothing is deleted before the user confirms";
  // Save is the confirming action for a forget as well; the proposal's intent decides that it
  // deletes.
  h.press(MemoryCardUIAction::save);
  h.runUntil([&] { return h.reviews->terminalPresentationID().has_value(); });
  EXPECT_EQ(h.host.lastState(), "指定记忆已忘记 · 墓碑已确认");
  EXPECT_TRUE(h.localMemories().empty());
  EXPECT_TRUE(h.tombstones->contains("local-personal", "note-12345678"));
  EXPECT_EQ(h.host.observed.back().effectKind, "delete");
  EXPECT_EQ(h.observedNames(),
            (std::vector<std::string>{"memory.review_visible", "memory.forget", "memory.effect_boundary"}));
}

TEST(MemoryReviewSurfaces, TheEffectKeyIsTheDigestOfTheFixedWordsAndTheReceiptJoinedByUnitSeparators) {
  MemoryCommitReceipt receipt{MemoryProposalID("p-1"),
                              ContextMutationReceipt{"local-personal", "p-1", "rec-1", std::nullopt, std::nullopt, {}},
                              MemoryReceiptGrounding::grounded};
  // The two absent receipt values join as empty strings, which gives the two trailing separators,
  // and the receipt's time is not part of the key. Take care when editing the literal: a hex
  // escape swallows any hex digits after it, so a field starting with 0-9 or a-f right after \x1f
  // would change the byte.
  EXPECT_EQ(memoryEffectKey(MemoryCardMutation::write, receipt),
            crypto::sha256Hex(std::string_view("roridud.memory-effect.v1\x1fwrite\x1flocal-personal\x1fp-1\x1frec-1\x1f\x1f")));
  receipt.sourceReceipt.citation = "c";
  // The receipt is the same on both sides, so the difference comes from the mutation word:
  // forgetting and writing one record never share a key here.
  EXPECT_NE(memoryEffectKey(MemoryCardMutation::forget, receipt), memoryEffectKey(MemoryCardMutation::write, receipt));
}

TEST(MemoryReviewSurfaces, AReviewThatCannotBeShownSafelyEndsOnTheResultSlipAndStoresNothingVisible) {
  Harness h;
  h.run();
  h.projectRemember();
  ASSERT_TRUE(h.reviews->activeBinding());
  // The first card is still waiting for an answer, so the second request ends on a slip instead of
  // replacing or queueing behind it.
  h.projectRemember("我喜欢靠窗的座位");
  EXPECT_EQ(h.host.slips.back(), "上一项记忆目标选择或 Memory Card 仍在处理；本轮未创建新提案");

  Harness refused;
  refused.run();
  refused.host.permits = false;
  refused.projectRemember();
  EXPECT_EQ(refused.host.slips.back(), "Memory Card 本地确认面不可用；本轮没有写入任何记忆库");
  refused.host.permits = true;
  // A permit of the fence's epoch handed in with another epoch.
  const TurnReference turn = refused.newTurn();
  // The permit itself is current and the host accepts it; just the separately passed epoch is one
  // too high, and that alone must refuse the card.
  const PrivacyEffectPermit permit = *refused.fence->currentPermit();
  refused.reviews->projectUnifiedMemoryReview(refused.review(turn, "记住我下周三去上海出差",
                                                             Harness::remember("下周三去上海出差")),
                                              TurnFinalResult{}, turn, permit, permit.epoch + 1);
  EXPECT_EQ(refused.host.slips.back(), "Memory Card 本地确认面不可用；本轮没有写入任何记忆库");
  // Takes effect at once because the writer asks for the grants when it needs them. With no
  // writable destination the message differs from the refused permit above, and a line is logged
  // too.
  refused.grants.clear();
  refused.projectRemember();
  EXPECT_EQ(refused.host.slips.back(), "记忆目标或确认凭据不唯一；本轮没有写入任何记忆库");
  EXPECT_EQ(refused.host.logs.back(), "Memory Card composition 拒绝；未取得目标记忆写入权限");
  EXPECT_FALSE(refused.reviews->activeBinding());
  EXPECT_FALSE(refused.surface.visible);

  // The turn was settled elsewhere: the card just shown is withdrawn, and the waiting line never appears.
  Harness late;
  late.run();
  late.host.settles = false;
  late.projectRemember();
  EXPECT_FALSE(late.surface.visible);
  // Hiding is immediate but the withdrawal is not: the proposal stays bound and marked as
  // concealed until the executor has run.
  EXPECT_EQ(late.reviews->concealedProposalID(), std::optional(late.reviews->activeBinding()->proposalID));
  for (const auto& [state, detail] : late.host.states) EXPECT_NE(detail, "Memory Card 等待确认 · Save 前不会写入");
  late.run();
  EXPECT_FALSE(late.reviews->activeBinding());
  EXPECT_TRUE(late.localMemories().empty());
}

TEST(MemoryReviewSurfaces, TwoDestinationsAreChosenFirstAndTheChoiceBecomesTheCard) {
  Harness h;
  // Added after the writer was built but before the projection, which is when the candidates are
  // worked out.
  h.grants["mcp.notes"] = grantFor("mcp.notes", true);
  h.run();
  h.projectRemember();
  ASSERT_TRUE(h.reviews->activeSelection());
  EXPECT_FALSE(h.reviews->activeBinding());
  EXPECT_EQ(h.host.lastState(), "请选择记忆目标 · 选择与 Save 前不会写入");
  ASSERT_TRUE(h.surface.shownChoice);
  // Item 0 is the placeholder; the candidates are by source identifier, the local memory first.
  h.reviews->controller()->destinationChosen(1, h.reviews->controller()->destinationSelectionPresentationID().value());
  h.run();
  ASSERT_TRUE(h.reviews->activeBinding());
  EXPECT_FALSE(h.reviews->activeSelection());
  EXPECT_EQ(h.reviews->activeBinding()->destinationSourceID, "local-personal");
  EXPECT_EQ(h.host.lastState(), "Memory Card 等待确认 · Save 前不会写入");

  // A choice made stale by a physical fn boundary is withdrawn when chosen.
  Harness stale;
  stale.grants["mcp.notes"] = grantFor("mcp.notes", true);
  stale.run();
  stale.projectRemember();
  // The choice was offered at generation 1. Moving to 2 before the answer makes the offer
  // outdated, although the grants and the presentation are unchanged.
  stale.host.fnGeneration = 2;
  stale.reviews->controller()->destinationChosen(
      1, stale.reviews->controller()->destinationSelectionPresentationID().value());
  stale.run();
  EXPECT_FALSE(stale.reviews->activeSelection());
  EXPECT_FALSE(stale.reviews->activeBinding());
  EXPECT_EQ(stale.host.lastState(), "记忆目标授权已变化；未创建 Memory Card、未写入，请重新发起");
}

TEST(MemoryReviewSurfaces, APrivacyBoundaryHidesAndCancelsAPendingCardAndQuitCancelsWhatWasStillAsked) {
  Harness h;
  h.run();
  h.projectRemember();
  const MemoryProposalID id = h.reviews->activeBinding()->proposalID;
  h.reviews->cancelActiveMemoryReviewForBoundary();
  EXPECT_FALSE(h.surface.visible) << "hidden at once";
  EXPECT_EQ(h.reviews->concealedProposalID(), std::optional(id));
  // The boundary call hides the card itself and leaves the cancellation to queued work, so the
  // stored state is checked after the binding has gone.
  h.runUntil([&] { return !h.reviews->activeBinding(); });
  EXPECT_EQ(h.stored(id), MemoryCardState::cancelled);
  EXPECT_FALSE(h.reviews->concealedProposalID());
  EXPECT_TRUE(h.localMemories().empty());

  // A closed card waits in the menu; quit cancels it and the one on screen, each once, and touches no other.
  h.projectRemember("我喜欢靠窗的座位");
  const MemoryProposalID first = h.reviews->activeBinding()->proposalID;
  h.reviews->controller()->dismiss();
  h.run();
  EXPECT_EQ(h.reviews->deferredBindings().size(), 1u);
  EXPECT_EQ(h.host.menuCount, 1);
  h.projectRemember("我的航班是 MU5101");
  const MemoryProposalID second = h.reviews->activeBinding()->proposalID;
  // Deferred while still bound, so this proposal is both on screen and in the menu when quit
  // comes. That makes the menu count 2 and lets the test see that both places are cleared.
  h.reviews->deferMemoryReview(*h.reviews->activeBinding());
  EXPECT_EQ(h.host.menuCount, 2);
  // Nothing runs the executor after this call, so the cancellations must already be stored when it
  // returns; a quitting process gets no later turn.
  h.reviews->revokePendingMemoryReviewForTermination();
  EXPECT_EQ(h.stored(first), MemoryCardState::cancelled);
  EXPECT_EQ(h.stored(second), MemoryCardState::cancelled);
  EXPECT_FALSE(h.reviews->activeBinding());
  EXPECT_TRUE(h.reviews->deferredBindings().empty());
  EXPECT_EQ(h.host.menuCount, 0);
  EXPECT_EQ(h.stored(id), MemoryCardState::cancelled);
}

TEST(MemoryReviewSurfaces, ACardWhoseWriteOutcomeIsUnknownStaysHiddenAcrossABoundaryAndComesBackAfter) {
  Harness h;
  h.run();
  h.projectRemember();
  const MemoryProposalID id = h.reviews->activeBinding()->proposalID;
  // The write is under way when the screen locks.
  (void)h.writer->transition(h.writer->loadProposal(id), MemoryCardState::committing, std::nullopt, false, false);
  // The state was changed behind the controller's back, so the card is presented again for the
  // review to see it as committing and no longer as pending. A pending card would be cancelled at
  // the boundary instead of concealed.
  h.reviews->controller()->present(h.writer->card(id));
  h.run();
  h.host.competes = true;
  h.reviews->cancelActiveMemoryReviewForBoundary();
  EXPECT_FALSE(h.surface.visible);
  EXPECT_EQ(h.reviews->concealedProposalID(), std::optional(id));
  EXPECT_EQ(h.stored(id), MemoryCardState::committing) << "no store call at the boundary";
  // Asking again while the host still competes must leave the card concealed; the same call
  // succeeds below once `competes` is false.
  h.reviews->reevaluateMemoryReviewSurfaceAfterInteraction();
  h.run();
  EXPECT_FALSE(h.surface.visible) << "not while the lock still holds the screen";
  h.host.competes = false;
  h.reviews->reevaluateMemoryReviewSurfaceAfterInteraction();
  h.run();
  EXPECT_TRUE(h.surface.visible);
  EXPECT_FALSE(h.reviews->concealedProposalID());
  EXPECT_EQ(h.host.lastState(), "记忆操作结果未知 · 仅可 Check Status，不会重试 Save");
  // Check Status only checks: the local store proves the write was never made, and it is not made now.
  h.press(MemoryCardUIAction::reconcile);
  h.runUntil([&] { return !h.reviews->activeBinding(); });
  // Committing ends as cancelled without a second save, because the local store holds no record
  // for this proposal.
  EXPECT_EQ(h.stored(id), MemoryCardState::cancelled);
  EXPECT_TRUE(h.localMemories().empty());
  EXPECT_FALSE(h.surface.visible);
  EXPECT_EQ(h.host.lastState(), "已确认的记忆未写入 · 已取消，不会重试 Save") << ::testing::PrintToString(h.host.states);
}

TEST(MemoryReviewSurfaces, AfterAKillBetweenConfirmAndSaveTheNextStartSettlesTheWriteOnceOrNotAtAll) {
  // Killed after the memory was stored but before the commit was recorded, and killed before either: the local
  // store is its own proof, so the next start settles the proposal without asking.
  for (const bool effectLanded : {true, false}) {
    SCOPED_TRACE(effectLanded ? "stored" : "not stored");
    Harness h;
    const MemoryProposalID id = h.leftCommitting(effectLanded);

    // The next start.
    h.surface = memoryreview_test::RecordingSurface{};
    h.host = RecordingHost{};
    // The writer must be replaced before the reviews, which are built over the current one. Store,
    // keys, clock, grants and tombstones are kept, as they would outlast the process or be set up
    // alike again.
    h.writer = h.makeWriter();
    h.reviews = h.makeReviews();
    // Both conditions are needed: the scan can finish its reading before the settlement of a found
    // proposal has been stored.
    h.runUntil([&] { return h.reviews->recoveryScanFinished() && h.stored(id) != MemoryCardState::committing; });
    h.run();
    EXPECT_FALSE(h.reviews->activeBinding());
    if (effectLanded) {
      EXPECT_EQ(h.stored(id), MemoryCardState::committed);
      EXPECT_EQ(h.host.lastState(), "上次记忆已保存 · 本机回执已验证");
      EXPECT_EQ(h.localMemories(), std::vector<std::string>{"下周三去上海出差"});
    } else {
      // Never made, and not made later: cancelled, and said so, with nothing taken for corrupt.
      EXPECT_EQ(h.stored(id), MemoryCardState::cancelled);
      EXPECT_TRUE(h.localMemories().empty());
      for (const auto& [state, detail] : h.host.states) EXPECT_EQ(detail.find("已保存"), std::string::npos);
      // Two wordings are accepted, an error saying the write was not made or an idle line saying
      // it was cancelled. At least one has to appear, since ending silently would leave the user
      // believing the memory was saved.
      EXPECT_TRUE(std::ranges::count(h.host.states, std::pair{AppState::error, std::string("上次确认的记忆未写入 · 已取消，不会重试 Save")}) +
                      std::ranges::count(h.host.states, std::pair{AppState::idle, std::string("上次记忆操作已取消")}) >
                  0)
          << ::testing::PrintToString(h.host.states);
      EXPECT_FALSE(h.reviews->quarantined().contains(id.rawValue()));
      EXPECT_FALSE(h.reviews->healthNotes().integrity);
    }
  }
}

// The start's passes read every kept proposal: opening the review starts neither of them, and once begun (the
// launch is ready) their pages run on a queue of their own, so nothing the card asks of its queue ever waits
// behind one.
TEST(MemoryReviewSurfaces, TheStartsPassesWaitForTheLaunchAndNeverUseTheCardsQueue) {
  Harness h;
  const MemoryProposalID id = h.leftCommitting(true);
  ManualExecutor card;
  ManualExecutor passes;
  h.writer = h.makeWriter();
  // Built by hand because makeReviews would begin recovery at once, and the test needs the time
  // before that. Giving card work and passes separate executors lets it tell whose queue a task
  // landed on.
  h.reviews = std::make_unique<MemoryReviewSurfaces>(
      MemoryReviewSurfaces::Dependencies{h.host, h.fence, h.surface, h.executor, card, passes, h.clock});
  h.reviews->configureMemoryCardController(h.writer);
  h.run();
  // Configuring alone queues nothing, and the interrupted proposal stays as it was left.
  EXPECT_EQ(card.pendingCount() + passes.pendingCount(), 0U);
  EXPECT_FALSE(h.reviews->recoveryScanFinished());
  EXPECT_EQ(h.stored(id), MemoryCardState::committing);

  h.reviews->beginEffectUnknownMemoryRecovery(h.writer, h.reviews->controller());
  EXPECT_EQ(passes.pendingCount(), 2U) << "the recovery scan's first page and maintenance's";
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  while (!(h.reviews->recoveryScanFinished() && h.stored(id) == MemoryCardState::committed) &&
         std::chrono::steady_clock::now() < deadline) {
    // Checked on every round, so even a brief use of the card's queue during the passes is caught.
    // That executor is never run here; recovery has to finish without it.
    EXPECT_EQ(card.pendingCount(), 0U);
    // The sum runs both executors each round, whereas a short-circuiting test could skip the
    // second. It sleeps when neither had work.
    if (passes.runUntilIdle() + h.executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(h.reviews->recoveryScanFinished());
  EXPECT_EQ(h.stored(id), MemoryCardState::committed);
  EXPECT_EQ(card.pendingCount(), 0U);
}

TEST(MemoryReviewSurfaces, AnUnknownRemoteWriteComesBackForCheckStatusOnlyAndIsNeverSentAgain) {
  Harness h;
  h.grants["mcp.notes"] = grantFor("mcp.notes", true);
  MemoryWriteRequest request = memory_test::writeRequest("我的构建机是 ci-7");
  request.destinationSourceID = "mcp.notes";
  // Proposed and moved to committing without touching the remote source, which leaves a write
  // whose outcome cannot be told from the local store.
  const MemoryProposalID id = h.writer->proposeWrite(request, 600).proposalID;
  (void)h.writer->transition(h.writer->loadProposal(id), MemoryCardState::committing, std::nullopt, false, false);
  // The new reviews are built and begin recovery before the assignment destroys the previous ones.
  h.reviews = h.makeReviews();
  h.runUntil([&] { return h.reviews->activeBinding().has_value(); });
  EXPECT_EQ(h.host.lastState(), "上次记忆操作结果未知 · 仅可 Check Status，不会重试 Save");
  EXPECT_TRUE(std::holds_alternative<MemoryReconciliationTicket>(h.reviews->activeBinding()->origin.value));
  EXPECT_TRUE(h.surface.visible);
  // The source answers the status check with a receipt for this very proposal, which is enough to
  // commit it.
  h.remote->onReconcile = [&](const ContextSourceMutation&) -> std::optional<ContextMutationReceipt> {
    return ContextMutationReceipt{"mcp.notes", id.rawValue(), "note-1", "cite:1", "r1", memory_test::kNow};
  };
  h.press(MemoryCardUIAction::reconcile);
  h.runUntil([&] { return h.stored(id) == MemoryCardState::committed && !h.reviews->activeBinding(); });
  EXPECT_EQ(h.host.lastState(), "记忆已保存 · 回执已验证");
  // No commit and one reconcile: the write was proved by asking about it, not by sending it.
  EXPECT_EQ(h.remote->commits.load(), 0);
  EXPECT_EQ(h.remote->reconciles.load(), 1);
  EXPECT_FALSE(h.reviews->recoverySet().contains(id.rawValue()));
}

TEST(MemoryReviewSurfaces, RecoveryQuarantinesWhatNoLongerMatchesAndRetriesEveryFewSeconds) {
  std::vector<long> delays;
  int attempt = 0;
  // The function advances `attempt` itself. Delays climb through 1, 2, 5 and 15 to 30 and then
  // stay there, so retries slow down but do not stop.
  for (int i = 0; i < 7; ++i) delays.push_back(MemoryReviewSurfaces::nextRetryDelay(attempt).count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 5, 15, 30, 30, 30}));

  Harness h;
  const MemoryProposalID id = h.putAside();
  ASSERT_EQ(h.reviews->deferredBindings().size(), 1u);
  // The stored proposal now names another destination than the review that was put aside.
  ActiveMemoryReviewBinding altered = h.reviews->deferredBindings().front();
  // Taken out first because a proposal is deferred once: adding the altered copy beside the
  // original would keep the original. The two calls below show the same rule, leaving the count at
  // 1.
  h.reviews->removeDeferredMemoryReview(id);
  altered.destinationSourceID = "mcp.notes";
  h.reviews->deferMemoryReview(altered);
  h.reviews->deferMemoryReview(altered);
  EXPECT_EQ(h.host.menuCount, 1) << "deferred once";
  h.reviews->showNextDeferredMemoryReview();
  EXPECT_TRUE(h.reviews->quarantined().contains(id.rawValue()));
  EXPECT_EQ(h.host.lastState(), "Memory Card 身份校验失败 · 已隔离且未触发 provider");
  EXPECT_FALSE(h.surface.visible);
  EXPECT_EQ(h.stored(id), MemoryCardState::pendingReview) << "nothing cancelled or saved";
}

TEST(MemoryReviewSurfaces, TheMenuReopensADeferredReviewUnlessItExpiredOrAVoiceTurnOwnsTheScreen) {
  Harness h;
  const MemoryProposalID id = h.putAside();
  h.reviews->suppressAutoPresentation();
  h.host.turn = TurnReference{Uuid::random(), 9, TurnMode::dictate};
  // Asking through the menu lifts the suppression even though the active turn keeps the card from
  // being shown now.
  h.reviews->showNextDeferredMemoryReview();
  EXPECT_FALSE(h.reviews->autoPresentationSuppressed());
  EXPECT_FALSE(h.surface.visible);
  h.host.turn.reset();
  h.reviews->showNextDeferredMemoryReview();
  EXPECT_TRUE(h.surface.visible);
  EXPECT_EQ(h.host.lastState(), "Memory Card 已重新打开 · Save 前不会写入");
  EXPECT_EQ(h.reviews->activeBinding()->proposalID, id);

  h.reviews->controller()->dismiss();
  h.run();
  // No time has passed since the proposal was made, so this lands on its 300-second expiry. The
  // limit is inclusive: at that very second the review is cancelled and not reopened.
  h.clock.setWall(h.clock.wallNow().adding(300));  // exactly its expiry
  h.reviews->showNextDeferredMemoryReview();
  EXPECT_FALSE(h.surface.visible);
  EXPECT_EQ(h.stored(id), MemoryCardState::cancelled);
  EXPECT_TRUE(h.reviews->deferredBindings().empty());
}

TEST(MemoryReviewSurfaces, MaintenanceWakesAtTheEarliestAskedMomentAndAtMostFiveMinutesAhead) {
  Harness h;
  h.run();
  const auto writer = h.writer;
  const auto controller = h.reviews->controller();
  const Date now = h.clock.wallNow();
  // After the launch pass, the next is armed 300 seconds later.
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(300));
  h.reviews->scheduleMemoryProposalMaintenanceWake(writer, controller, now.adding(7200));
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(300)) << "a later deadline changes nothing";
  // An earlier moment replaces the armed one, so the deadline is the minimum of what was asked: 60
  // out of 300, 7200 and 60.
  h.reviews->scheduleMemoryProposalMaintenanceWake(writer, controller, now.adding(60));
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(60));
  h.clock.advance(std::chrono::seconds(59));
  h.run();
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(60));
  // The wake is due at 60 and not at 59. The pass then arms the next from the present time, 60 +
  // 300 = 360.
  h.clock.advance(std::chrono::seconds(1));
  h.run();
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(360)) << "the pass ran and armed the next";

  // A wake asked in the past runs at once; one far ahead runs after 300 seconds.
  h.reviews->scheduleMemoryProposalMaintenanceWake(writer, controller, now);
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(60));
  h.run();
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(360));
  // A writer that was replaced drops every request made with the old one.
  h.reviews->replaceWriter(h.makeWriter());
  // 61 is earlier than the armed 360 and still ahead of the clock, so a current writer would have
  // moved the deadline. It stays at 360 because the request names the replaced one.
  h.reviews->scheduleMemoryProposalMaintenanceWake(writer, controller, now.adding(61));
  EXPECT_EQ(h.reviews->maintenanceWakeDeadline(), now.adding(360));
}

TEST(MemoryReviewSurfaces, AnExpiredPendingProposalIsScrubbedByMaintenance) {
  Harness h;
  const MemoryProposalID id = h.putAside();
  // One second past the 300-second expiry, so the first pass finds the proposal expired. That pass
  // runs at 301 and arms the next for 601; the second step brings the clock to 602, which lets a
  // further pass follow.
  h.clock.advance(std::chrono::seconds(301));
  h.run();
  h.clock.advance(std::chrono::seconds(301));
  // Expired, scrubbed and then retired: its content can no longer be read.
  h.runUntil([&] {
    // Either stage counts as done: the proposal can still be read but its content is empty, or it
    // is no longer found. An error with another code returns false and the wait goes on until its
    // time limit.
    try {
      return h.writer->card(id).exactContent.empty();
    } catch (const ContextSourceError& error) {
      return error.code() == ContextSourceErrorCode::proposalNotFound;
    }
  });
  EXPECT_FALSE(h.reviews->healthNotes().maintenance);
}

}  // namespace
}  // namespace roridud

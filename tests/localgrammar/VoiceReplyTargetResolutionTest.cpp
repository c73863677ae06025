/*
 * Checks which waiting provider interaction, if any, a spoken reply is matched to, and then two
 * text policies for voice turns. The fixture scripts a runtime from a map of records and keeps a
 * second map from session binding to waiting identifiers; a helper files into both, and another
 * resolves a draft against them for two listed sessions. Tests alter a record, the waiting map,
 * the draft or the route and look at whether a target still comes back. Resolving also prunes the
 * waiting map, so a later resolve in the same test starts from what earlier ones left.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Text.hpp"
#include "base/async/ManualClock.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "localgrammar/VoiceReplyTargetResolution.hpp"
#include "voiceturn/VoiceTurnFallbackAuthorityPolicy.hpp"

namespace roridud {
namespace {

// Default device both for filing an interaction and for the resolution's own device callback;
// filing under another device makes the interaction foreign.
const std::string kDevice = "device-1";
AgentSession listed(AgentSource source, std::string id) {
  AgentSession session;
  session.source = source;
  session.sessionID = std::move(id);
  return session;
}
const AgentSession kCodex = listed(AgentSource::codex, "s-1");
const AgentSession kClaude = listed(AgentSource::claude, "s-2");

// Gives the key used in the pending map. The device is part of it, so one session on two devices
// has two bindings. Any source but claude is spelled "codex", which fits the two sessions used
// here.
std::string bindingOf(const AgentSession& session, const std::string& device = kDevice) {
  return SessionBindingID(session.source == AgentSource::claude ? "claude" : "codex", session.sessionID, device)
      .rawValue();
}

class RecordsRuntime final : public ConversationRuntimeReading {
 public:
  // Throws for an identifier without a record, the way an unreadable record looks to the
  // resolution. The record is returned by value, so a change made through the fixture is seen at
  // the next read, not in a copy already handed out.
  PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    const auto found = records.find(id.rawValue());
    if (found == records.end()) throw std::runtime_error("unreadable");
    return found->second;
  }
  // A constant no: the approval test still gets its target, so matching a challenge token does not
  // need a yes from here.
  bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>&) const override { return false; }
  SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>&) const override {
    throw std::runtime_error("unused");
  }
  std::map<std::string, PendingInteractionRecord> records;
};

// The resolution over a scripted runtime and the waiting interactions it prunes, at a fixed wall time.
class VoiceReplyTargetResolutionTest : public ::testing::Test {
 protected:
  // Files a waiting interaction of `kind` under `session`'s binding; answers its identifier.
  std::string wait(const AgentSession& session, ProviderInteractionKind kind, std::string request,
                   const std::string& device = kDevice) {
    const Date now = clock.wallNow();
    // Only a question gets a schema; an approval is minted with none.
    std::optional<ProviderInteractionSchema> schema;
    if (kind == ProviderInteractionKind::question) {
      schema = ProviderQuestionInteractionSchema{"q.branch", "Branch", "Which branch?", {}, false, false};
    }
    // The request name runs through the derived identifiers, so "r1" gives the run "run-r1" that
    // later assertions spell out. The acknowledged state and an expiry ahead of the clock are both
    // needed: the prune callback drops an identifier whose record lacks either.
    PendingInteractionContent content{.ownerID = OwnerID("owner_a"),
                                      .runID = AgentRunID("run-" + request),
                                      .bindingID = SessionBindingID(bindingOf(session, device)),
                                      .generation = 3,
                                      .providerRequestID = request,
                                      .kind = kind,
                                      .providerEventID = "evt-" + request,
                                      .actionClass = "write",
                                      .operationID = "op-" + request,
                                      .interactionSchema = std::move(schema),
                                      .prompt = "prompt",
                                      .state = ProviderInteractionState::acknowledged,
                                      .expiresAt = now.adding(600),
                                      .createdAt = now,
                                      .updatedAt = now};
    const PendingInteractionRecord record = PendingInteractionRecord::minted(std::move(content));
    // Record and waiting entry have to be filed together. An entry without a record is pruned, and
    // a record without an entry is not waiting under any binding.
    runtime.records.insert_or_assign(record.id.rawValue(), record);
    pending[bindingOf(session, device)].insert(record.id.rawValue());
    return record.id.rawValue();
  }
  // A reference into the runtime's map, so a test can expire, answer or alter a record after
  // filing it. An unknown identifier throws instead of creating an empty record.
  PendingInteractionRecord& record(const std::string& id) { return runtime.records.at(id); }

  // Starts from a draft with three equal texts, authoritative and complete, so a test can spoil
  // one property at a time. The string is copied twice and moved last; an earlier move would leave
  // a later field with a moved-from value.
  static PromptDraft draft(std::string raw, bool requiresConfirmation = false) {
    PromptDraft d;
    d.rawText = raw;
    d.compiledText = raw;
    d.suggestedText = std::move(raw);
    d.authoritative = true;
    d.complete = true;
    d.requiresConfirmation = requiresConfirmation;
    return d;
  }
  // Sets requiresConfirmation, which rules a draft out as the answer to a question but does not
  // stop a challenge token from matching.
  static PromptDraft approve(std::string token) { return draft("approve challenge " + std::move(token), true); }

  std::optional<VoiceReplyTarget> resolve(const PromptDraft& d, SessionRouteResolution routing = {}) {
    return resolution.resolveVoiceReplyTarget(d, {kCodex, kClaude}, routing);
  }

  ManualClock clock;
  RecordsRuntime runtime;
  // While false, the runtime callback returns null.
  bool runtimeComposed = true;
  VoiceReplyTargetResolution::PendingInteractions pending;
  // The callbacks capture the fixture and read its members when called, so a test can change them
  // between two resolves without building the resolution again.
  VoiceReplyTargetResolution resolution{VoiceReplyTargetResolution::Dependencies{
      [this]() -> ConversationRuntimeReading* { return runtimeComposed ? &runtime : nullptr; },
      [] { return kDevice; }, [this]() -> const VoiceReplyTargetResolution::PendingInteractions& { return pending; },
      [this](const std::string& binding) {
        // Looks the binding up with find, since operator[] would add an empty entry for a session
        // that has nothing waiting.
        const auto found = pending.find(binding);
        if (found == pending.end()) return;
        // Drops an identifier whose record is gone, is no longer acknowledged or has expired. The
        // comparison is <=, so a record that expires exactly now is already out.
        std::erase_if(found->second, [&](const std::string& id) {
          const auto r = runtime.records.find(id);
          return r == runtime.records.end() || r->second.state != ProviderInteractionState::acknowledged ||
                 r->second.expiresAt.sinceReference <= clock.wallNow().sinceReference;
        });
        // An emptied binding leaves the map as well, which the size check in the expiry test
        // relies on. The iterator is invalid after this erase.
        if (found->second.empty()) pending.erase(found);
      }}};
};

TEST_F(VoiceReplyTargetResolutionTest, AnApprovalIsAnsweredOnlyByItsOwnChallengeToken) {
  const std::string id = wait(kCodex, ProviderInteractionKind::approval, "r1");
  const std::string token = record(id).approvalChallengeToken();
  ASSERT_EQ(token.size(), 12U);
  const std::string other = wait(kClaude, ProviderInteractionKind::approval, "r2");
  // A waiting question is never the target of a token.
  wait(kCodex, ProviderInteractionKind::question, "r3");

  // The token is handed over in upper case and still matches, so its letter case does not count.
  const auto target = resolve(approve(text::uppercased(token)));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->session, kCodex);
  // Besides the identifier, the target carries the run, generation and action digest, and so names
  // the interaction as it stood when it was resolved.
  const VoiceTaskInteractionTarget& exact = target->interactionTarget;
  EXPECT_EQ(exact.bindingID.rawValue(), bindingOf(kCodex));
  EXPECT_EQ(exact.interactionID.rawValue(), id);
  EXPECT_EQ(exact.runID.rawValue(), "run-r1");
  EXPECT_EQ(exact.generation, 3U);
  EXPECT_EQ(exact.kind, ProviderInteractionKind::approval);
  EXPECT_EQ(exact.exactActionDigest, record(id).exactActionDigest);

  // Eleven of the twelve characters find nothing: a token has to be given whole.
  EXPECT_FALSE(resolve(approve(token.substr(0, 11))));
  EXPECT_EQ(resolve(approve(record(other).approvalChallengeToken()))->session, kClaude);
  PromptDraft incomplete = approve(token);
  incomplete.complete = false;
  EXPECT_FALSE(resolve(incomplete));

  // The same interaction filed under both sessions: two candidates, no target.
  pending[bindingOf(kClaude)].insert(id);
  EXPECT_FALSE(resolve(approve(token)));
}

TEST_F(VoiceReplyTargetResolutionTest, ExpiredAnsweredUnreadableAndForeignInteractionsNeverMatch) {
  const std::string expired = wait(kCodex, ProviderInteractionKind::approval, "r1");
  const std::string answered = wait(kClaude, ProviderInteractionKind::approval, "r2");
  const std::string foreign = wait(kCodex, ProviderInteractionKind::approval, "r3", "device-2");
  // Sets the expiry to the current instant, the edge at which the prune callback already counts a
  // record as expired.
  record(expired).expiresAt = clock.wallNow();
  record(answered).state = ProviderInteractionState::answered;

  // Pruning takes identifiers out of the pending map but leaves the runtime's records, so each
  // token can still be read here after earlier rounds have pruned.
  for (const std::string& id : {expired, answered, foreign}) {
    EXPECT_FALSE(resolve(approve(record(id).approvalChallengeToken()))) << id;
  }
  // The two that were the last of their bindings are pruned away with them; another device's binding has no
  // session here and is kept.
  EXPECT_EQ(pending.size(), 1U);
  EXPECT_TRUE(pending.contains(bindingOf(kCodex, "device-2")));

  runtimeComposed = false;
  EXPECT_FALSE(resolve(approve(record(foreign).approvalChallengeToken())));
  // Without a runtime the snapshot holds one marker entry instead of being empty.
  EXPECT_EQ(resolution.promptInteractionSnapshot(SessionBindingID(bindingOf(kCodex))),
            PromptInteractionSnapshot{{"runtime-unavailable"}});
}

TEST_F(VoiceReplyTargetResolutionTest, AQuestionIsAnsweredOnlyByAPlainLowRiskUnambiguousReply) {
  const std::string id = wait(kCodex, ProviderInteractionKind::question, "q1");
  // An approval waiting in the other session does not make a plain reply ambiguous; the question
  // is still the one candidate.
  wait(kClaude, ProviderInteractionKind::approval, "a1");

  const auto target = resolve(draft("main"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->interactionTarget.interactionID.rawValue(), id);
  EXPECT_EQ(target->interactionTarget.kind, ProviderInteractionKind::question);

  PromptDraft added = draft("main");
  added.compiledText = "main branch";
  PromptDraft punctuated = draft("main");
  // Differs from the raw "main" in case and a full stop only; content normalization turns both
  // into "main".
  punctuated.compiledText = "Main.";
  PromptDraft flagged = draft("main");
  flagged.riskFlags = {"shell"};
  struct Case {
    const char* name;
    PromptDraft draft;
    bool answered;
  };
  // Each refused row departs from the accepted "main" draft, while the question stays waiting
  // throughout, so a refusal comes from the draft and not from a missing candidate.
  const std::vector<Case> cases{
      {"a question mark", draft("main？"), false},
      {"opens like a question", draft("what main"), false},
      {"names a secret", draft("the password"), false},
      {"the compiled text adds a word", added, false},
      {"needs confirmation", draft("main", true), false},
      {"risk flags", flagged, false},
      {"a host control", draft("静音"), false},
      {"only case and punctuation differ", punctuated, true},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.draft).has_value(), c.answered) << c.name;
}

TEST_F(VoiceReplyTargetResolutionTest, AnExplicitRouteMustNameTheCandidatesSession) {
  wait(kCodex, ProviderInteractionKind::question, "q1");
  struct Case {
    const char* name;
    SessionRouteResolution routing;
    bool answered;
  };
  // Only the Codex session has a question waiting. An explicit route to Claude therefore yields no
  // target instead of moving the reply there, while the same route marked not explicit is
  // disregarded.
  const std::vector<Case> cases{
      {"names the candidate's session", {SessionRoute::unique(kCodex), true}, true},
      {"names another session", {SessionRoute::unique(kClaude), true}, false},
      {"names two sessions", {SessionRoute::ambiguous({kCodex, kClaude}), true}, false},
      {"names none it knows", {SessionRoute::unavailable(), true}, false},
      {"not explicit, routed elsewhere", {SessionRoute::unique(kClaude), false}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(draft("main"), c.routing).has_value(), c.answered) << c.name;
}

TEST_F(VoiceReplyTargetResolutionTest, TheSnapshotIsSortedAndChangesWithAnyRecord) {
  const std::string a = wait(kCodex, ProviderInteractionKind::approval, "r1");
  const std::string b = wait(kCodex, ProviderInteractionKind::question, "r2");
  const SessionBindingID binding(bindingOf(kCodex));
  const PromptInteractionSnapshot before = resolution.promptInteractionSnapshot(binding);
  ASSERT_EQ(before.entries.size(), 2U);
  EXPECT_TRUE(std::is_sorted(before.entries.begin(), before.entries.end()));
  // Entries begin with the interaction's identifier, so comparing the two identifiers tells at
  // which index sorting put this one.
  EXPECT_EQ(before.entries[a < b ? 0 : 1],
            a + "|run-r1|3|approval|acknowledged|" + record(a).exactActionDigest);

  // Changing the generation from 3 to 4 alters the snapshot and setting it back restores equality,
  // so it reflects the records' present values and not how often they changed.
  record(b).generation = 4;
  EXPECT_NE(resolution.promptInteractionSnapshot(binding), before);
  record(b).generation = 3;
  EXPECT_EQ(resolution.promptInteractionSnapshot(binding), before);
  wait(kCodex, ProviderInteractionKind::question, "r3");
  EXPECT_NE(resolution.promptInteractionSnapshot(binding), before);
}

TEST(PureVoiceDispatchPolicyTest, ContentNormalizationKeepsLettersMarksAndDigitsLowerCased) {
  // Separators are removed, not turned into spaces, so words run together and texts that differ
  // only in spacing or punctuation become equal.
  EXPECT_EQ(PureVoiceDispatchPolicy::contentNormalized("Main-Branch, v2!"), "mainbranchv2");
  EXPECT_EQ(PureVoiceDispatchPolicy::contentNormalized("主 分支。"), "主分支");
  EXPECT_EQ(PureVoiceDispatchPolicy::contentNormalized(" ?! "), "");
}

// Of these rows only the two plain statements are unambiguous. Empty and blank text count as
// ambiguous too.
TEST(VoiceTurnFallbackAuthorityPolicyTest, WriteOrActIsAmbiguousForQuestionsCommandsAndRequests) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"  \n", true},
      {"今天下午三点开会", false},
      {"the report is ready", false},
      {"这个是什么", true},
      {"Explain the diff", true},
      {"start a recording", true},
      {"kick off another task for the docs", true},
      {"把这段翻译成英文", true},
      {"send it to Bob", true},
      {"is it done?", true},
      {"好了吗？", true},
      {"静音", true},
  };
  for (const auto& [text, ambiguous] : cases) {
    EXPECT_EQ(VoiceTurnFallbackAuthorityPolicy::writeVersusNonWriteIsAmbiguous(text), ambiguous) << text;
  }
}

}  // namespace
}  // namespace roridud

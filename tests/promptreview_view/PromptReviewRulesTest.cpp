/*
 * Checks the review popup's rules as plain calls, from hand-built sessions, intents and context
 * snapshots to exact results. The first test follows the order the rules need: destinations are
 * worked out first, the default selection is an index into them, and the send title takes the
 * entry at that index. The other tests cover popup labels and the screen context's hold on
 * sending, the latter against a fixed clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "promptreview/view/PromptReviewRules.hpp"

namespace roridud {
namespace {

using RuleDisposition = VoiceSessionCreationReviewDisposition;
// Snapshot times are offsets from this fixed instant, so ages and remaining times come out the
// same on each run.
const Date reviewNow = Date::fromSinceReference(2'000'000);

AgentSession ruleSession(AgentSource source, std::string id, std::string title) {
  AgentSession s;
  s.source = source;
  s.sessionID = std::move(id);
  s.projectTitle = std::move(title);
  return s;
}

VoiceSessionCreationIntent ruleIntent(AgentSource provider, std::string title) {
  VoiceSessionCreationIntent i;
  i.provider = provider;
  i.project.projectTitle = std::move(title);
  i.project.projectID = "p";
  return i;
}

// The first two rows carry a unique Codex route that must not show through: an invalid request
// yields no destination and a valid one yields just the new session. The route counts once nothing
// was requested.
TEST(PromptReviewRulesTest, DestinationsComeFromTheDispositionFirstAndTheRouteSecond) {
  const auto codex = ruleSession(AgentSource::codex, "c1", "voice-app");
  const auto claude = ruleSession(AgentSource::claude, "k1", "voice-app");
  const auto create = ruleIntent(AgentSource::claude, "voice-app");
  const struct {
    RuleDisposition disposition;
    SessionRoute route;
    std::vector<PromptReviewDestination> expected;
    // Index into the expected list, or nothing when that list is empty. The ambiguous row lists
    // Claude first yet expects 1, so the default is not simply the first entry.
    std::optional<std::size_t> selected;
    std::string title;
  } cases[] = {
      {RuleDisposition::invalidRequest(), SessionRoute::unique(codex), {}, std::nullopt, "Create blocked"},
      {RuleDisposition::valid(create), SessionRoute::unique(codex), {PromptReviewDestination::createSession(create)}, 0,
       "Create Claude Code session"},
      {RuleDisposition::notRequested(), SessionRoute::unavailable(), {}, std::nullopt, "Send to Agent"},
      {RuleDisposition::notRequested(), SessionRoute::ambiguous({claude, codex}),
       {PromptReviewDestination::existingSession(claude), PromptReviewDestination::existingSession(codex)}, 1,
       "Send to Codex"},
      {RuleDisposition::notRequested(), SessionRoute::unique(claude), {PromptReviewDestination::existingSession(claude)}, 0,
       "Send to Claude Code"},
  };
  for (const auto& c : cases) {
    const auto destinations = PromptReviewRules::destinations(c.disposition, c.route);
    EXPECT_EQ(destinations, c.expected);
    const auto selected = PromptReviewRules::defaultSelection(destinations);
    EXPECT_EQ(selected, c.selected);
    // With no selection the pointer is null and the disposition alone decides between "Create
    // blocked" and "Send to Agent".
    EXPECT_EQ(PromptReviewRules::sendTitle(c.disposition, selected ? &destinations[*selected] : nullptr), c.title);
  }
}

TEST(PromptReviewRulesTest, RepeatedLabelsAreNumberedInListOrderAndProjectTitlesCutAt22Characters) {
  const std::vector<PromptReviewDestination> destinations = {
      PromptReviewDestination::existingSession(ruleSession(AgentSource::codex, "a", "a-very-long-project-title-one")),
      PromptReviewDestination::existingSession(ruleSession(AgentSource::claude, "b", "other")),
      PromptReviewDestination::existingSession(ruleSession(AgentSource::codex, "c", "a-very-long-project-title-two")),
      PromptReviewDestination::createSession(ruleIntent(AgentSource::codex, "new")),
  };
  // Both long titles share their first 22 characters, "a-very-long-project-ti", so they collide
  // only after the cut. Numbering must therefore compare the shortened labels, and it counts past
  // the different label between them.
  EXPECT_EQ(PromptReviewRules::popupLabels(destinations),
            (std::vector<std::string>{"Codex · a-very-long-project-ti · 1", "Claude Code · other",
                                      "Codex · a-very-long-project-ti · 2", "Create new Codex session · new"}));
}

TEST(PromptReviewRulesTest, ScreenContextLetsSendThroughOnlyWhenFreshOrLeftOut) {
  ContextCapsuleSnapshot ready;
  ready.status = ContextCapsuleStatus::ready();
  ready.capturedAt = reviewNow.adding(-75);
  ready.expiresAt = reviewNow.adding(45);
  ready.characterCount = 1234;
  auto expired = ready;
  // The status is still ready here; one second past expiry is enough to stop an included context.
  expired.expiresAt = reviewNow.adding(-1);
  auto empty = ready;
  // No captured characters reads as expired, although 45 seconds remain.
  empty.characterCount = 0;
  // Left as constructed, this snapshot is still being checked, the one state that holds back even
  // a prompt without context.
  ContextCapsuleSnapshot resolving;
  auto blocked = ready;
  blocked.status = ContextCapsuleStatus::blocked("secure field");
  auto failed = ready;
  failed.status = ContextCapsuleStatus::failed("no window");
  auto revoked = ready;
  revoked.status = ContextCapsuleStatus::revoked();
  const struct {
    std::optional<ContextCapsuleSnapshot> capsule;
    bool allowsIncluded;
    bool allowsLeftOut;
    std::string compact;
  } cases[] = {
      {std::nullopt, true, true, ""},
      {ready, true, true, "Ready · 1m 15s old · TTL 45s"},
      {expired, false, true, "EXPIRED · Turn off Screen Context to send prompt only"},
      {empty, false, true, "EXPIRED · Turn off Screen Context to send prompt only"},
      {resolving, false, false, "CHECKING LOCALLY…"},
      {blocked, false, true, "BLOCKED · Turn off Screen Context to send prompt only"},
      {failed, true, true, "UNAVAILABLE · no screen content will be sent"},
      {revoked, true, true, "REVOKED · no screen content will be sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptReviewRules::contextAllowsSend(c.capsule, true, reviewNow), c.allowsIncluded);
    EXPECT_EQ(PromptReviewRules::contextAllowsSend(c.capsule, false, reviewNow), c.allowsLeftOut);
    // The metadata rule takes a snapshot itself, so the row without one checks just the two send
    // decisions.
    if (c.capsule) {
      EXPECT_EQ(PromptReviewRules::compactContextMetadata(*c.capsule, reviewNow), c.compact);
    }
  }
}

}  // namespace
}  // namespace roridud

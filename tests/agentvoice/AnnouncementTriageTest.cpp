// The announcement board: what it speaks, what it swallows, how long a project counts as the user's, and what it
// keeps in the preferences (never the agents' text).
#include <gtest/gtest.h>

#include "agentvoice/AnnouncementTriage.hpp"
#include "platform/sim/InMemoryPreferences.hpp"

namespace roridud {
namespace {

using Decision = AnnouncementTriage::Decision;

// Drives the board with explicit times counted from this fixed instant, so ages and expiry limits
// are exact and no clock is involved. Each test starts on empty in-memory preferences, sends
// events through triage, and then reads the decision, the counters, the board or the digest texts.
// Mode, primary projects and board entries go through the preferences. Tests therefore also write
// stored values directly, or build a second board on the same preferences, to see how kept state
// is read back.
const Date kNow = Date::fromUnixSeconds(1'800'000'000);

TEST(AnnouncementTriageTest, InPrimaryOnlyModeRoutineEventsOfOtherProjectsAreSwallowedWithADigestEveryThird) {
  InMemoryPreferences preferences;
  AnnouncementTriage board(preferences);
  struct Step {
    SpeechKind kind;
    DelegatedSpeechScope scope;
    Decision expected;
  };
  const auto background = DelegatedSpeechScope::background;
  // The order matters, because the swallow counter runs on from step to step. The first two events
  // are swallowed, the third becomes the digest and restarts the count, and the cancelled one is
  // the first of the next round. Questions, approvals and failures are announced from any project,
  // and a completion is announced when it comes from the root session.
  const Step steps[] = {
      {SpeechKind::started, background, Decision::swallow},
      {SpeechKind::progress, background, Decision::swallow},
      {SpeechKind::completed, background, Decision::digest},
      {SpeechKind::cancelled, background, Decision::swallow},
      {SpeechKind::question, background, Decision::announce},
      {SpeechKind::approval, background, Decision::announce},
      {SpeechKind::failed, background, Decision::announce},
      {SpeechKind::completed, DelegatedSpeechScope::rootSession, Decision::announce},
  };
  int index = 0;
  for (const auto& [kind, scope, expected] : steps) {
    // The id takes the index before the increment and the failure message prints it afterwards, so
    // a failure on event e2 is reported as 3.
    EXPECT_EQ(board.triage("e" + std::to_string(index++), "codex", "beta", kind, "detail", scope, kNow), expected)
        << index;
  }
  // The digest event counts as swallowed in the total: started, progress, completed and cancelled
  // make 4. Only the cancelled one came after the digest, which leaves 1.
  EXPECT_EQ(board.swallowedTotal(), 4);
  EXPECT_EQ(board.swallowedSinceDigest(), 1);

  board.setMode(AnnouncementTriage::Mode::all);
  EXPECT_EQ(board.triage("x", "codex", "beta", SpeechKind::progress, "", background, kNow), Decision::announce);
  EXPECT_EQ(board.swallowedTotal(), 4);
  // The values go in behind the board's back, so mode() must read the preferences again on each
  // call. A name in the wrong case and a value that is not a string both fall back to primaryOnly,
  // although the mode set before was all.
  for (const auto* stored : {"\"All\"", "42", "\"primaryOnly\""}) {
    preferences.set(AnnouncementTriage::modeKey, stored);
    EXPECT_EQ(board.mode(), AnnouncementTriage::Mode::primaryOnly) << stored;
  }
}

TEST(AnnouncementTriageTest, AProjectIsPrimaryForFourHoursAndRememberedForEight) {
  InMemoryPreferences preferences;
  AnnouncementTriage board(preferences);
  // The name is trimmed and compared without regard to case, so this mark also covers "alpha" and
  // "ALPHA" below.
  board.notePrimaryProject("  Alpha \n", kNow);
  // The limit is exclusive: four hours are 14,400 s, so the project still counts at 14,399 s and
  // no longer at 14,400 s.
  EXPECT_TRUE(board.isPrimary("alpha", kNow.adding(14'399)));
  EXPECT_FALSE(board.isPrimary("alpha", kNow.adding(14'400)));
  EXPECT_EQ(board.triage("a", "codex", "ALPHA", SpeechKind::progress, "", DelegatedSpeechScope::background,
                         kNow.adding(60)),
            Decision::announce);
  board.notePrimaryProject("beta", kNow.adding(28'799));
  // Marking a project also clears out old marks. At this moment alpha is exactly 28,800 s old,
  // which is eight hours, and so it leaves the stored value.
  board.notePrimaryProject("gamma", kNow.adding(28'800));
  EXPECT_EQ(preferences.value(AnnouncementTriage::primaryProjectsKey)->find("alpha"), std::string::npos);
  EXPECT_TRUE(board.isPrimary("beta", kNow.adding(28'800)));

  // One value that is not a number makes every project ordinary; the next mark starts over.
  preferences.set(AnnouncementTriage::primaryProjectsKey, R"({"beta":"soon","gamma":1})");
  EXPECT_FALSE(board.isPrimary("gamma", kNow.adding(28'800)));
  board.notePrimaryProject("delta", kNow);
  // Nothing of the unreadable value is merged in: beta and gamma are gone, and the time is stored
  // as whole Unix seconds.
  EXPECT_EQ(*preferences.value(AnnouncementTriage::primaryProjectsKey), R"({"delta":1800000000})");
}

TEST(AnnouncementTriageTest, TheBoardHoldsTwentyFourEventsSettlesOnceSpokenAndKeepsNoAgentText) {
  InMemoryPreferences preferences;
  {
    AnnouncementTriage board(preferences);
    // One event more than the board holds, each a second newer than the last, so e0 is the oldest
    // and the one pushed out.
    for (int index = 0; index < 25; ++index) {
      board.triage("e" + std::to_string(index), "codex", "alpha", SpeechKind::question,
                   "token sk-live-should-not-be-kept " + std::to_string(index), DelegatedSpeechScope::background,
                   kNow.adding(index));
    }
    EXPECT_EQ(board.board().size(), 24u);
    EXPECT_FALSE(board.board().contains("e0"));
    EXPECT_EQ(board.board().at("e3").text.substr(0, 5), "token");  // in memory for this run
    board.settle("e3", AnnouncementTriage::DeliveryDisposition::spoken);
    // Spoken is final: the later visible must not overwrite it, as the reloaded board shows.
    // Settling an unknown id adds no entry.
    board.settle("e3", AnnouncementTriage::DeliveryDisposition::visible);
    board.settle("nobody", AnnouncementTriage::DeliveryDisposition::visible);
    board.settle("e4", AnnouncementTriage::DeliveryDisposition::deferred);
  }
  // The first board is gone by now, so everything from here on comes from the preferences alone.
  const std::string stored = *preferences.value(AnnouncementTriage::boardKey);
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  EXPECT_NE(stored.find("\"delivery\":\"deferred\""), std::string::npos);  // dispositions are names
  AnnouncementTriage reloaded(preferences);
  EXPECT_EQ(reloaded.board().size(), 24u);
  EXPECT_EQ(reloaded.board().at("e3").delivery, AnnouncementTriage::DeliveryDisposition::spoken);
  EXPECT_EQ(reloaded.board().at("e4").delivery, AnnouncementTriage::DeliveryDisposition::deferred);
  EXPECT_EQ(reloaded.board().at("e4").text, "");

  preferences.set(AnnouncementTriage::boardKey, R"({"a":{"id":"a","source":"s","project":"p","kind":"k","at":1,"delivery":2}})");
  // A disposition stored as a number is not accepted, and this one unreadable entry leaves the
  // board empty.
  EXPECT_TRUE(AnnouncementTriage(preferences).board().empty());
}

TEST(AnnouncementTriageTest, DigestsListTheNewestEventsWithTheirAgeAndState) {
  InMemoryPreferences preferences;
  AnnouncementTriage board(preferences);
  EXPECT_EQ(board.spokenDigest(4, kNow), "No agent sessions have reported yet.");
  board.notePrimaryProject("alpha", kNow);
  board.triage("a", "codex", "alpha", SpeechKind::completed, "", DelegatedSpeechScope::rootSession, kNow.adding(-300));
  board.triage("b", "claude", "beta", SpeechKind::question, "", DelegatedSpeechScope::background, kNow.adding(-61));
  board.triage("c", "claude", "gamma", SpeechKind::failed, "", DelegatedSpeechScope::background, kNow.adding(-59));
  // An event dated 30 s in the future must not give a negative age; it reads as just now, like the
  // one 59 s old. Ages round down to minutes: 61 s gives 1 and 300 s gives 5.
  board.triage("d", "claude", "delta", SpeechKind::failed, "", DelegatedSpeechScope::background, kNow.adding(30));
  board.settle("a", AnnouncementTriage::DeliveryDisposition::spoken);
  EXPECT_EQ(board.digestLines(6, kNow),
            (std::vector<std::string>{"· delta（claude）failed — 刚刚", "· gamma（claude）failed — 刚刚",
                                      "· beta（claude）question — 1 分钟前", "★ alpha（codex）completed — 5 分钟前"}));
  EXPECT_TRUE(board.digestLines(0, kNow).empty());
  // Takes the two newest by event time, and unlike the digest lines it names the delivery state,
  // still pending for both.
  EXPECT_EQ(board.spokenDigest(2, kNow), "Recent agent sessions: delta failed pending; gamma failed pending.");
}

}  // namespace
}  // namespace roridud

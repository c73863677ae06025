// The bounded conversation's road with the real `roridud` program on the shared desktop (BoundedConversationRoad.hpp):
// a held request to converse starts a hands-free conversation; each turn is said into the microphone and
// committed by the program when the user falls silent, its answer is spoken and heard, and the next turn listens
// by itself; the key pressed while an answer is heard cuts it off and opens the next turn at once; the pill's
// stop (its shortcut) ends the conversation, and so do the key while nothing was said and a screen lock (the mock
// logind's), which silences the answer being spoken.

#include "BoundedConversationRoad.hpp"

namespace roridud::e2e {
namespace {

// Three turns, the second cut off by the key while its answer is heard; the pill's stop ends it.
TEST_F(BoundedConversationRoadTest, ThreeTurnsOneBargedInUntilThePillStopsIt) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(askToConverse());

  // The first turn: its answer heard whole, then the next turn listens by itself.
  const std::size_t beforeFirst = askInTurn(2);
  ASSERT_NO_FATAL_FAILURE(awaitListening(3));
  const std::size_t heardOfTheFirst = heard() - beforeFirst;
  // Each end may add a window; a loaded machine may stretch the tone but not lengthen it.
  EXPECT_GE(heardOfTheFirst, kAnswerSamples - 2 * 240) << programLog();
  EXPECT_LE(heardOfTheFirst, kAnswerSamples + 2 * 240);

  // The second turn: the key tapped while its answer is heard stops it and opens the next turn.
  const std::size_t beforeSecond = askInTurn(3);
  key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
  ASSERT_NO_FATAL_FAILURE(awaitListening(4));
  ASSERT_TRUE(awaitSilence()) << "the answer went on after the key\n" << programLog();
  EXPECT_LT(heard() - beforeSecond, kAnswerSamples / 2) << "the barged-in answer played on\n" << programLog();

  // The third turn, after the barge-in, is answered whole like the first.
  const std::size_t beforeThird = askInTurn(4);
  ASSERT_NO_FATAL_FAILURE(awaitListening(5));
  EXPECT_GE(heard() - beforeThird, kAnswerSamples - 2 * 240) << programLog();
  EXPECT_EQ(count(*gateway_, "text", "turn.commit"), 4U);

  // The pill's stop ends the conversation: no turn listens any more.
  ASSERT_NO_FATAL_FAILURE(pressPillStopChord());
  ASSERT_NO_FATAL_FAILURE(awaitEnded());
  EXPECT_TRUE(awaitNoRecordStream()) << "after the conversation";
  say(1.5);
  EXPECT_TRUE(awaitSilence());
  EXPECT_EQ(count(*gateway_, "text", "turn.start"), 5U);
  EXPECT_EQ(count(*gateway_, "text", "turn.commit"), 4U);
  expectNoFailure();

  // The key is the user's again: held, it dictates as before the conversation.
  say(120);
  ASSERT_NO_FATAL_FAILURE(
      startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }, 6));
  key({{XCB_KEY_RELEASE, 500}});
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway_, 5));
}

// A screen lock while an answer is heard silences it and ends the conversation; the pill goes away.
TEST_F(BoundedConversationRoadTest, AScreenLockSilencesTheAnswerAndEndsTheConversation) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(askToConverse());
  const std::size_t before = askInTurn(2);

  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("隐私/系统边界触发：reason=screenLocked", testing::processBudget)) << programLog();
  ASSERT_TRUE(awaitSilence()) << "the answer went on after the lock\n" << programLog();
  EXPECT_LT(heard() - before, kAnswerSamples / 2) << "the answer played on after the lock\n" << programLog();
  ASSERT_NO_FATAL_FAILURE(awaitEnded());
  lockSession(false);
  EXPECT_EQ(count(*gateway_, "text", "turn.start"), 2U) << "a turn listened after the lock";
  expectNoFailure();
}

// A session's end (SIGTERM) while an answer of the conversation is heard: the program ends within its own bound
// with status 0, the answer falls silent, and no write is left half done.
TEST_F(BoundedConversationRoadTest, SIGTERMWhileAnAnswerIsHeardEndsTheProgramCleanly) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(askToConverse());
  (void)askInTurn(2);

  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_TRUE(awaitSilence()) << "the answer went on after the program ended";
  expectNoFailure();
}

// The key tapped while a turn listens and nothing was said ends the conversation; no empty turn is committed.
TEST_F(BoundedConversationRoadTest, TheKeyWhileNothingWasSaidEndsTheConversation) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(askToConverse());
  key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
  ASSERT_NO_FATAL_FAILURE(awaitEnded());
  say(1.5);
  EXPECT_TRUE(awaitSilence());
  EXPECT_EQ(count(*gateway_, "text", "turn.start"), 2U);
  EXPECT_EQ(count(*gateway_, "text", "turn.commit"), 1U) << "an empty turn was committed";
  expectNoFailure();
}

}  // namespace
}  // namespace roridud::e2e

/*
 * Feeds text to a clause stream in deltas and checks which clauses come out, when, and with which
 * numbers. An append returns the clauses that are certain to be complete and keeps the rest in a
 * buffer, which finish then flushes; after that the stream accepts nothing more. Clauses pass the
 * safety policy on the way out, so unsafe text is replaced by a sentence or dropped. Several tests
 * cut the same answer in different ways, because the result must not depend on where the deltas
 * split.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/model/SemanticSpeechClauseStream.hpp"

namespace roridud {
namespace {

using StreamFailure = Error<SemanticSpeechClauseStreamError>;

std::vector<std::string> texts(const std::vector<SemanticSpeechClause>& clauses) {
  std::vector<std::string> out;
  for (const auto& clause : clauses) out.push_back(clause.text);
  return out;
}

// A body that does not throw is recorded as a failure here. The code returned afterwards is only a
// filler, so even a test that expects invalidLanguage cannot pass by accident.
SemanticSpeechClauseStreamError clauseFailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const StreamFailure& failure) {
    return failure.code();
  }
  ADD_FAILURE() << "no failure";
  return SemanticSpeechClauseStreamError::invalidLanguage;
}

TEST(SemanticSpeechClauseStreamTest, ClausesCompleteAcrossDeltasAndAreNumbered) {
  SemanticSpeechClauseStream stream("en-US");
  EXPECT_EQ(stream.language(), "en");
  EXPECT_TRUE(stream.append("Hello wor").empty());
  // The space after "world." is what completes the clause. It is not kept, so the buffer starts at
  // "How".
  const auto first = stream.append("ld. How are");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (SemanticSpeechClause{1, "en", "Hello world."}));
  EXPECT_EQ(stream.buffer(), "How are");
  const auto last = stream.finish();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], (SemanticSpeechClause{2, "en", "How are"}));
  EXPECT_EQ(clauseFailureOf([&] { (void)stream.append("x"); }), SemanticSpeechClauseStreamError::alreadyFinished);
  EXPECT_EQ(clauseFailureOf([&] { (void)stream.finish(); }), SemanticSpeechClauseStreamError::alreadyFinished);
}

TEST(SemanticSpeechClauseStreamTest, CutsOnlyWhereAClauseEnds) {
  // Separates what the appends return from what is left for finish, since cutting too early and
  // cutting too late are different errors.
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> beforeFinish;
    std::vector<std::string> afterFinish;
  };
  // A full stop at the end of a delta has to wait: "Done." then "Next" is one clause, while
  // "Wait…" then " then go" is two. Closing quotes and brackets stay with their sentence, and "。"
  // needs no space after it. A lone CR or LF ends a clause, but in these rows a CRLF pair reads as
  // a space.
  const Case table[] = {
      {{"Pi is 3.14 today"}, {}, {"Pi is 3.14 today"}},
      {{"see a.b now"}, {}, {"see a.b now"}},
      {{"Wait…"}, {}, {"Wait…"}},
      {{"Wait…", " then go"}, {"Wait…"}, {"then go"}},
      {{"Done."}, {}, {"Done."}},
      {{"Done.", "Next"}, {}, {"Done.Next"}},
      {{"He said “yes.” Then"}, {"He said “yes.”"}, {"Then"}},
      {{"(Really?) Yes"}, {"(Really?)"}, {"Yes"}},
      {{"好的。下一步"}, {"好的。"}, {"下一步"}},
      {{"!!! Go. ... ok"}, {"Go. ..."}, {"ok"}},
      {{"line one\r\nline two"}, {}, {"line one line two"}},
      // A CR at the end of a delta waits: the next one may begin with its LF.
      {{"line one\r", "\nline two"}, {}, {"line one line two"}},
      {{"line one\r", "line two"}, {"line one"}, {"line two"}},
      {{"line one\r"}, {}, {"line one"}},
      {{"line one\nline two"}, {"line one"}, {"line two"}},
      {{"Look at /tmp/build.log. Then"},
       {"Sensitive or executable details are available only on the secure text surface."},
       {"Then"}},
  };
  for (const auto& c : table) {
    SemanticSpeechClauseStream stream("en");
    std::vector<std::string> before;
    for (const auto& delta : c.deltas) {
      for (auto& text : texts(stream.append(delta))) before.push_back(text);
    }
    EXPECT_EQ(before, c.beforeFinish) << c.deltas.front();
    EXPECT_EQ(texts(stream.finish()), c.afterFinish) << c.deltas.front();
  }
}

TEST(SemanticSpeechClauseStreamTest, DroppedClausesUseNoNumber) {
  SemanticSpeechClauseStream stream("zh-CN");
  // Four stretches of text, two clauses: the leading punctuation and the lone emoji have nothing
  // to say. The second sentence therefore gets number 2, leaving no gap in the sequence.
  const auto clauses = stream.append("!!! ... 第一句。💥。第二句。");
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_EQ(clauses[0], (SemanticSpeechClause{1, "zh-Hans", "第一句。"}));
  EXPECT_EQ(clauses[1].sequence, 2u);
  EXPECT_EQ(stream.nextSequence(), 3u);
}

TEST(SemanticSpeechClauseStreamTest, UnsafeClauseInALanguageWithoutSafetySentenceIsDropped) {
  SemanticSpeechClauseStream stream("fr");
  // The path makes the clause unsafe and French has no safety sentence to put in its place, so
  // nothing is returned and no number is used.
  EXPECT_TRUE(stream.append("Voir /tmp/x. ").empty());
  EXPECT_EQ(texts(stream.append("Bonjour. ")), std::vector<std::string>{"Bonjour."});
  // Repeated text is spoken again: the stream does not drop duplicates, and the two clauses take
  // numbers 1 and 2.
  EXPECT_EQ(texts(stream.append("Bonjour. ")).size(), 1u);
  EXPECT_EQ(stream.nextSequence(), 3u);
}

TEST(SemanticSpeechClauseStreamTest, BufferHoldsAtMost256KiB) {
  SemanticSpeechClauseStream stream("en");
  // The limit is inclusive: a buffer of exactly this size is accepted and the next byte fails.
  // That failure also ends the stream and empties its buffer, so a caller cannot carry on with it.
  const std::string block(SemanticSpeechClauseStream::bufferLimitBytes, 'a');
  EXPECT_TRUE(stream.append(block).empty());
  EXPECT_EQ(clauseFailureOf([&] { (void)stream.append("b"); }), SemanticSpeechClauseStreamError::bufferLimitExceeded);
  EXPECT_TRUE(stream.finished());
  EXPECT_TRUE(stream.buffer().empty());
  EXPECT_EQ(clauseFailureOf([&] { (void)stream.append("c"); }), SemanticSpeechClauseStreamError::alreadyFinished);

  // Text already cut into clauses no longer counts.
  SemanticSpeechClauseStream cut("en");
  // With ". " the delta is exactly the limit and is cut at once. The next full-size delta fits
  // only because the spoken text has left the buffer.
  EXPECT_EQ(cut.append(std::string(SemanticSpeechClauseStream::bufferLimitBytes - 2, 'a') + ". ").size(), 1u);
  EXPECT_TRUE(cut.append(std::string(SemanticSpeechClauseStream::bufferLimitBytes, 'b')).empty());
  EXPECT_EQ(clauseFailureOf([&] { (void)cut.append("x"); }),
            SemanticSpeechClauseStreamError::bufferLimitExceeded);
}

TEST(SemanticSpeechClauseStreamTest, RefusesALanguageThatIsNotConcrete) {
  // The constructor itself refuses, so no stream exists with a language that still has to be
  // detected.
  EXPECT_EQ(clauseFailureOf([] { SemanticSpeechClauseStream stream("auto"); }),
            SemanticSpeechClauseStreamError::invalidLanguage);
  EXPECT_EQ(clauseFailureOf([] { SemanticSpeechClauseStream stream(""); }),
            SemanticSpeechClauseStreamError::invalidLanguage);
}

TEST(SemanticSpeechClauseStreamTest, ManySmallDeltasCutTheSameAsOne) {
  // A closing quote in a later delta than its terminator starts the next clause, so the answer has none.
  const std::string answer = "First part, still going; then a stop. Quoted! he said… and 3.5 more? 好。Yes.\nEnd";
  SemanticSpeechClauseStream whole("en");
  auto expected = texts(whole.append(answer));
  for (auto& text : texts(whole.finish())) expected.push_back(text);

  SemanticSpeechClauseStream pieces("en");
  std::vector<std::string> got;
  // Goes byte by byte, which also splits "…" and "。" in the middle. The stream has to join such
  // bytes across deltas before it can recognize a terminator.
  for (std::size_t i = 0; i < answer.size(); ++i) {
    for (auto& text : texts(pieces.append(answer.substr(i, 1)))) got.push_back(text);
  }
  for (auto& text : texts(pieces.finish())) got.push_back(text);
  EXPECT_EQ(got, expected);
}

// The last piece may be shorter, since substr stops at the end of the text. A pieceSize of 0 would
// never advance the loop.
std::vector<std::string> streamedInPieces(std::string_view answer, std::size_t pieceSize) {
  SemanticSpeechClauseStream stream("en");
  std::vector<std::string> got;
  for (std::size_t i = 0; i < answer.size(); i += pieceSize) {
    for (auto& text : texts(stream.append(answer.substr(i, pieceSize)))) got.push_back(text);
  }
  for (auto& text : texts(stream.finish())) got.push_back(text);
  return got;
}

// Each line of a fenced block is a clause of its own, and most code lines look harmless alone: the stream
// remembers that a fence is open and says nothing until it closes.
TEST(SemanticSpeechClauseStreamTest, NothingInsideAFencedBlockIsSpoken) {
  const std::string safety = "Sensitive or executable details are available only on the secure text surface.";
  // A whole block gives one safety sentence, however many lines it has. In the last case the open
  // fence gives it too, although no closing line ever arrives.
  const struct {
    std::string answer;
    std::vector<std::string> spoken;
  } cases[] = {
      {"Here is the fix:\n```python\nresult = compute(1)\nprint(result)\nhello world\n```\nThat should work.",
       {"Here is the fix:", safety, "That should work."}},
      {"Try:\r\n~~~\r\nmake install\r\n~~~\r\nDone.", {"Try:", safety, "Done."}},
      // Inside a fence of backticks, a line of tildes is code; an answer that ends inside a fence says no more.
      {"A.\n````\nx\n~~~\nsecret plans\n````\nB.\n```\nunfinished code", {"A.", safety, "B.", safety}},
  };
  for (const auto& c : cases) {
    // One byte at a time and pieces of 7 split the fence markers and line ends between deltas; the
    // full size delivers everything at once.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, c.answer.size()}) {
      EXPECT_EQ(streamedInPieces(c.answer, pieceSize), c.spoken) << c.answer << " in pieces of " << pieceSize;
    }
  }
}

// 256 KiB in one delta is a legal answer; cutting it must not cost a pass over the rest per clause.
TEST(SemanticSpeechClauseStreamTest, OneDeltaOfTheWholeBufferIsCutIntoEveryClause) {
  // Each round adds 7 bytes, so with a limit of 262,144 the text ends at 262,143 bytes, which
  // makes 37,449 clauses.
  std::string answer;
  while (answer.size() + 8 <= SemanticSpeechClauseStream::bufferLimitBytes) answer += "Go on. ";
  SemanticSpeechClauseStream stream("en");
  const auto clauses = stream.append(answer);
  ASSERT_EQ(clauses.size(), answer.size() / 7);
  EXPECT_EQ(clauses.back(), (SemanticSpeechClause{clauses.size(), "en", "Go on."}));
  // The final space completes the last clause too, so nothing waits for finish.
  EXPECT_TRUE(stream.buffer().empty());
}

}  // namespace
}  // namespace roridud

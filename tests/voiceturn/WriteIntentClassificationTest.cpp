/*
 * Pins the policy that decides what kind of write a spoken command asks for and which texts may be
 * written. classify sorts a command into fidelity, generated or ambiguous, and ambiguous is also
 * the answer when nothing matches. isSafeArtifactText checks characters and length, and
 * generatedArtifactIsDistinct rejects generated text that merely repeats the command. The tables
 * place rows on both sides of a limit, so a shifted bound or a reordered step shows up as a
 * failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace roridud {
namespace {

namespace Policy = VoiceTurnWriteMutationAdmissionPolicy;
using Intent = VoiceTurnWriteIntentKind;

// A command can match several patterns, so the order of the steps is part of the contract. "Please
// type this: x, then send it" is a literal payload because that step runs before the one for
// chained actions.
TEST(WriteIntentClassification, ClassifiesCommandsByTheFirstDecidingStep) {
  struct Case {
    std::string command;
    Intent expected;
  };
  // The size limit is inclusive: "We " plus 2,045 letters makes 2,048 and is classified as a
  // statement, while one letter more is refused. Full-width "ｗｅ" is accepted where a Cyrillic
  // look-alike is not. A bare "Translate" stays ambiguous because it names nothing to translate.
  const Case cases[] = {
      // Refused before any pattern: control and format characters, size, blank.
      {"Type: Hello\nworld", Intent::ambiguous},
      {"We will meet\tat three.", Intent::ambiguous},
      {"We will\u200Dmeet at three.", Intent::ambiguous},
      {"   ", Intent::ambiguous},
      {"We " + std::string(2045, 'a'), Intent::fidelityArtifact},
      {"We " + std::string(2046, 'a'), Intent::ambiguous},
      // Host controls are never writes, even when a write pattern also matches.
      {"静音", Intent::ambiguous},
      {"用文字回答，我们明天见", Intent::ambiguous},
      {"Mute", Intent::ambiguous},
      // A look-alike first word (Cyrillic "а" in a Latin word).
      {"Tуpe: hello", Intent::ambiguous},
      {"Wе will meet at three.", Intent::ambiguous},
      // Explicit literal payloads come before the chained-action patterns.
      {"Type: Hello world", Intent::fidelityArtifact},
      {"输入：你好", Intent::fidelityArtifact},
      {"请写下这段文字: 周五交付", Intent::fidelityArtifact},
      {"Please type this: x, then send it", Intent::fidelityArtifact},
      {"  please WRITE DOWN the following: milk, eggs  ", Intent::fidelityArtifact},
      // Chained actions.
      {"写完后发送给老板", Intent::ambiguous},
      {"给老板写一封邮件，发送给他", Intent::ambiguous},
      {"Write an email to the team and send it", Intent::ambiguous},
      {"Write an email to the team. Send it now", Intent::ambiguous},
      // Composition and rewrite.
      {"Write an email to the team about the delay", Intent::generatedArtifact},
      {"帮我写一封邮件给团队说明延期", Intent::generatedArtifact},
      {"给张三写几句生日祝福", Intent::generatedArtifact},
      {"Could you draft a reply to Anna", Intent::generatedArtifact},
      {"Translate this: bonjour", Intent::generatedArtifact},
      {"把“今天很忙”翻译成英文", Intent::generatedArtifact},
      {"润色一下这段话：我们明天开会", Intent::generatedArtifact},
      {"Fix grammar: he go to school", Intent::generatedArtifact},
      // Questions and commands.
      {"What time is it?", Intent::ambiguous},
      {"今天天气好吗", Intent::ambiguous},
      {"Translate", Intent::ambiguous},
      {"翻译", Intent::ambiguous},
      {"帮我查一下明天的航班", Intent::ambiguous},
      {"Remember that I like tea", Intent::ambiguous},
      {"Send the report to Bob", Intent::ambiguous},
      {"把这个文件发给老王", Intent::ambiguous},
      {"开始录音", Intent::ambiguous},
      // Plain statements.
      {"We will meet at three.", Intent::fidelityArtifact},
      {"我们明天下午三点开会", Intent::fidelityArtifact},
      {"3点开会，别迟到", Intent::fidelityArtifact},
      {"你好，明天的会议改到十点", Intent::fidelityArtifact},
      {"Hello team, the build is green", Intent::fidelityArtifact},
      {"Roridud ships on Friday", Intent::fidelityArtifact},
      {"ｗｅ will meet at three", Intent::fidelityArtifact},
      // Nothing decides.
      {"嗯", Intent::ambiguous},
      {"banana", Intent::ambiguous},
  };
  for (const Case& c : cases) {
    // Cuts the label to 80 bytes so that a failure in the 2,048-byte rows stays readable.
    EXPECT_EQ(Policy::classify(c.command), c.expected) << c.command.substr(0, 80);
  }
}

// One pattern set serves five commands that end in different ways: literal, composed, question,
// statement and undecided. Using it must leave nothing behind that sways the next call.
TEST(WriteIntentClassification, PatternsCompiledPerCallDecideAlike) {
  const VoiceTurnWriteIntentPatterns fresh;
  for (const char* command : {"Type: Hello world", "Write an email to the team about the delay", "What time is it?",
                              "We will meet at three.", "banana"}) {
    EXPECT_EQ(Policy::classify(command, fresh), Policy::classify(command)) << command;
  }
}

TEST(WriteIntentClassification, SafeArtifactText) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool safe;
  };
  // Line breaks and tabs are allowed here, although classify refuses them in a command. The limit
  // is inclusive, as "abc" passes with 3 and "abcd" does not. Empty text, invalid UTF-8, and
  // control, format, private-use and unassigned characters fail.
  const Case cases[] = {
      {"line one\n\tline two\r\n", 64, true},
      {"", 64, false},
      {"abcd", 3, false},
      {"abc", 3, true},
      {"zero\u200Dwidth", 64, false},
      {"bell\a", 64, false},
      {"private \uE000 use", 64, false},
      {"unassigned \U000E0080", 64, false},
      {std::string("bad \xFF utf8"), 64, false},
      {"中文 😀", 64, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::isSafeArtifactText(c.text, c.limit), c.safe) << c.text;
  }
}

TEST(WriteIntentClassification, GeneratedArtifactMustBeMoreThanTheCommand) {
  const std::string command = "summarize the meeting";  // 19 letters once reduced
  const std::string ninety(90, 'x');
  struct Case {
    std::string artifact;
    std::string command;
    bool distinct;
  };
  // Case, spaces, punctuation and character width are dropped before comparing, so "!!!" becomes
  // empty and is refused. Text containing the 19-letter command needs 25 further letters, which
  // may be split around it as 12 + 13; 24 are too few. A longer command demands more: with 90
  // letters, 30 extra fail and 31 pass. For the very short "hi", the five letters of "there" are
  // enough.
  const Case cases[] = {
      {"Hello, world!", "hello world", false},
      {"", "hello world", false},
      {"Ｈｅｌｌｏ ｗｏｒｌｄ", "hello world", false},
      {"Summarize the meeting " + std::string(24, 'a'), command, false},
      {"Summarize the meeting " + std::string(25, 'a'), command, true},
      {std::string(12, 'b') + " summarize, the meeting! " + std::string(13, 'c'), command, true},
      {"The meeting covered three topics.", command, true},
      {ninety + std::string(30, 'y'), ninety, false},
      {ninety + std::string(31, 'y'), ninety, true},
      {"hi there", "hi", true},
      {"!!!", "hi", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::generatedArtifactIsDistinct(c.artifact, c.command), c.distinct)
        << c.artifact.substr(0, 60) << " / " << c.command.substr(0, 20);
  }
}

}  // namespace
}  // namespace roridud

/*
 * Feeds spoken phrases to the parser and compares whole parse results, so a row fails if the mode,
 * surface, audio intent, voice, proposal or leftover request differs. Two builders assemble the
 * expected results: one for controls that use up the transcript, one for overrides that leave a
 * request to answer. A second test hands ready-made proposals to authorizes together with a
 * transcript, and a third pins the sizes of the phrase tables. Each test builds its own parser
 * without arguments, and no row sets up state for another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "voiceturn/HostControlParser.hpp"

namespace roridud {
namespace {

using Mode = AgentLoopResponseMode;
using Surface = AgentLoopRequestedSurface;

// The default nullopt stands for a control without a value, so a row for speech.stop passes only
// the kind.
HostControlParseResult terminal(std::string_view kind, std::optional<std::string_view> value = std::nullopt) {
  return HostControlParseResult::terminal(HostControlProposal(kind, value));
}

// A row states its choice twice, once as typed fields and once as the proposal's kind and value
// text; the male voice, for instance, appears as VoiceProfileID::malePrimary and as
// "male.primary". The braces fill the fields by position, so the order mode, surface, intent,
// voice, proposal has to stay as it is.
HostControlParseResult override(std::optional<Mode> mode, std::optional<Surface> surface,
                                std::optional<TurnSemanticAudioIntent> intent, std::optional<VoiceProfileID> voice,
                                std::string_view kind, std::string_view value, std::string remaining) {
  return HostControlParseResult::turnOverride({mode, surface, intent, voice, HostControlProposal(kind, value)},
                                              std::move(remaining));
}

const HostControlParseResult kNone = HostControlParseResult::none();

struct ParseCase {
  const char* transcript;
  HostControlParseResult expected;
};

TEST(HostControlParser, ParsesSpokenControlsAndOverrides) {
  // One phrase can end in three ways. 别念了 alone is speech.stop, 别念了，贴出来 is an exact phrase of its
  // own, and 别念了，今天天气怎么样 is a silent override that leaves 今天天气怎么样. Matching ignores letter case,
  // yet the leftover request keeps its capitals, as in "What Is The Capital?". A connector word
  // stays in the request: 用男声回答这个问题 leaves 回答这个问题, while 用男声讲个故事 has neither connector nor
  // separator and gives none.
  const ParseCase cases[] = {
      // Exact phrases, terminal punctuation stripped; an ASCII full stop is not terminal punctuation.
      {"静音", terminal("response_mode.set", "silent")},
      {"静音。", terminal("response_mode.set", "silent")},
      {"静音!", terminal("response_mode.set", "silent")},
      {"静音！ 。", terminal("response_mode.set", "silent")},
      {"静音.", kNone},
      {"  MUTE  ", terminal("response_mode.set", "silent")},
      {"Silent", terminal("response_mode.set", "silent")},
      {"Fully   Silent", terminal("response_mode.set", "fully_silent")},
      {"ｍｕｔｅ", terminal("response_mode.set", "silent")},
      // Exact rows come before prefix rows.
      {"别念了", terminal("speech.stop")},
      {"完全静音", terminal("response_mode.set", "fully_silent")},
      // Row 11 with either comma, and the query row with a full-width question mark or a full stop.
      {"别念了，贴出来", terminal("last_response.stop_and_show")},
      {"别念了,贴出来", terminal("last_response.stop_and_show")},
      {"现在是什么声音？", terminal("voice_profile.query")},
      {"现在是什么声音。", terminal("voice_profile.query")},
      {"用男声重新读一遍", terminal("last_response.speak", "male.primary")},
      {"Copy last answer!", terminal("last_response.copy")},
      // Prefix overrides: a separator, white space or a connector word lets a request follow.
      {"别念了，今天天气怎么样", override(Mode::silent, Surface::text, std::nullopt, std::nullopt,
                                           "turn.response_mode", "silent", "今天天气怎么样")},
      {"完全静音，告诉我时间", override(Mode::fullySilent, Surface::text, std::nullopt, std::nullopt,
                                         "turn.response_mode", "fully_silent", "告诉我时间")},
      {"answer in text, What Is The Capital?", override(std::nullopt, Surface::text, std::nullopt, std::nullopt,
                                                        "turn.response_mode", "text", "What Is The Capital?")},
      {"Answer aloud：why is the sky blue", override(std::nullopt, Surface::voice,
                                                      TurnSemanticAudioIntent::silentOneShot, std::nullopt,
                                                      "turn.semantic_audio_once", "voice", "why is the sky blue")},
      {"语音和文字回答 今天几号", override(std::nullopt, Surface::both, TurnSemanticAudioIntent::silentOneShot,
                                            std::nullopt, "turn.semantic_audio_once", "voice", "今天几号")},
      {"用男声回答这个问题", override(std::nullopt, std::nullopt, std::nullopt, VoiceProfileID::malePrimary,
                                      "turn.voice_profile", "male.primary", "回答这个问题")},
      {"用男声 讲个故事", override(std::nullopt, std::nullopt, std::nullopt, VoiceProfileID::malePrimary,
                                   "turn.voice_profile", "male.primary", "讲个故事")},
      {"这次用原女声，、 念一首诗", override(std::nullopt, std::nullopt, std::nullopt, VoiceProfileID::femaleOriginal,
                                             "turn.voice_profile", "female.original", "念一首诗")},
      {"answer silently，Tell me", override(Mode::silent, Surface::text, std::nullopt, std::nullopt,
                                            "turn.response_mode", "silent", "Tell me")},
      // Nothing after the phrase, a question about the phrase, or a word that merely starts with it.
      {"用男声是什么意思", kNone},
      {"用男声讲个故事", kNone},
      {"念出来", kNone},
      {"念出来，。", kNone},
      {"静音室在哪里", kNone},
      {"", kNone},
      {" \n\t ", kNone},
      {"今天天气怎么样", kNone},
  };
  const HostControlParser parser;
  for (const ParseCase& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed transcript
    // tells which row failed.
    EXPECT_EQ(parser.parse(c.transcript), c.expected) << c.transcript;
  }
}

TEST(HostControlParser, AuthorizesOnlyWhatTheTranscriptItselfSays) {
  struct Case {
    const char* kind;
    std::optional<const char*> value;
    const char* transcript;
    bool authorized;
  };
  // Kind and value must both fit the transcript. 完全静音 contains 静音 but means fully_silent, so a
  // proposal for silent is refused. 这次用男声 is refused for lack of a request after the phrase, and
  // speech.stop with the value "now" is refused because 停 carries no value.
  const Case cases[] = {
      {"response_mode.set", "silent", "静音", true},
      {"response_mode.set", "silent", "完全静音", false},
      {"response_mode.set", "fully_silent", "完全静音", true},
      {"turn.voice_profile", "male.primary", "这次用男声，讲个笑话", true},
      {"turn.voice_profile", "male.primary", "这次用男声", false},
      {"turn.voice_profile", "female.original", "这次用男声，讲个笑话", false},
      {"speech.stop", std::nullopt, "停", true},
      {"speech.stop", "now", "停", false},
      {"response_mode.set", "silent", "今天天气怎么样", false},
  };
  const HostControlParser parser;
  for (const Case& c : cases) {
    // The value is dereferenced only when there is one; an empty value must become nullopt and not
    // a view made from a missing pointer.
    const HostControlProposal proposal(c.kind, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(parser.authorizes(proposal, c.transcript), c.authorized) << c.kind << " / " << c.transcript;
  }
}

TEST(HostControlParser, TablesHoldEveryPhrase) {
  const HostControlParser parser;
  // Phrases are summed apart from rows, so a phrase lost from a row is noticed even while the row
  // count stays at 19. Adding or removing a phrase or row means changing these numbers. A phrase
  // swapped for another leaves the sums alone and can only show up in the parse cases.
  std::size_t exactPhrases = 0;
  for (const auto& row : parser.exactControls()) exactPhrases += row.phrases.size();
  std::size_t prefixPhrases = 0;
  for (const auto& row : parser.prefixControls()) prefixPhrases += row.phrases.size();
  EXPECT_EQ(parser.exactControls().size(), 19u);
  EXPECT_EQ(exactPhrases, 82u);
  EXPECT_EQ(parser.prefixControls().size(), 11u);
  EXPECT_EQ(prefixPhrases, 18u);
}

}  // namespace
}  // namespace roridud

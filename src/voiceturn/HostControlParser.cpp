/*
 * Turns a transcript into a host control by comparing it with two fixed phrase tables. The
 * constructor copies both tables into the parser, and parsing then only reads them. A transcript
 * is normalized and lower-cased, looked up whole among the exact phrases, and only after that
 * tried against the prefix phrases, where the text behind the phrase must also be acceptable as a
 * request. Authorization runs the same parse again and compares proposals, so the two answers
 * cannot drift apart.
 */
#include "voiceturn/HostControlParser.hpp"

#include <array>
#include <initializer_list>

#include "base/Text.hpp"
#include "voiceturn/VoiceTurnTextRules.hpp"

namespace roridud {

namespace {

struct ExactRow {
  std::string_view kind;
  std::optional<std::string_view> value;
  // Does not own its strings: the list refers to a backing array that lives as long as the static
  // table, because each row is brace-initialized in place. A row built as a local and copied in
  // would point at an array that is gone.
  std::initializer_list<std::string_view> phrases;
};

// Stored with both the full-width and the ASCII comma (row 11) although the match key is NFKC-normalized, so
// the table reads as the phrases are spoken.
const std::array<ExactRow, 19>& exactRows() {
  // The size must equal the number of rows: a surplus row does not compile, but a missing one
  // leaves a blank row without phrases. A phrase can match only if it is written in NFKC form and
  // lower case.
  static const std::array<ExactRow, 19> rows{{
      {"response_mode.set", "silent",
       {"静音", "不要说话", "进入静音模式", "开启静音模式", "之后不要念", "只显示文字", "silent", "mute"}},
      {"response_mode.toggle", std::nullopt, {"切换静音模式"}},
      {"response_mode.set", "fully_silent", {"完全静音", "彻底静音", "提示音也关掉", "fully silent"}},
      {"response_mode.set", "auto",
       {"恢复语音", "继续说话", "取消静音", "退出静音模式", "退出完全静音", "可以说了", "resume voice", "unmute"}},
      {"speech.stop", std::nullopt, {"停", "别说了", "停止播报", "别念了", "停止说话", "stop speaking"}},
      {"last_response.copy", std::nullopt, {"复制上一条回答", "复制上一条结果", "copy last answer"}},
      {"last_response.paste", std::nullopt, {"贴出上一条回答", "贴出上一条结果", "paste last answer"}},
      {"last_response.speak", std::nullopt, {"朗读上一条回答", "朗读上一条结果", "read last answer"}},
      {"last_response.speak", "male.primary", {"用男声重新读一遍", "用男声重新朗读一遍", "用男声从头读一遍"}},
      {"last_response.speak", "female.original",
       {"用女声重新读一遍", "用原女声重新读一遍", "用女声重新朗读一遍", "用原女声从头读一遍"}},
      {"last_response.stop_and_show", std::nullopt,
       {"别念了，贴出来", "别念了,贴出来", "别念了贴出来", "别念了，显示出来", "别念了,显示出来"}},
      {"voice_profile.select", "male.primary", {"换成男声", "使用男声", "以后用男声", "以后都用男声", "use male voice"}},
      {"voice_profile.select", "female.original",
       {"换回原女声", "换回原来的女声", "使用原女声", "以后用女声", "以后都用女声", "use original female voice"}},
      {"voice_profile.toggle", std::nullopt, {"换个声音", "切换声音", "toggle voice"}},
      {"voice_profile.session_select", "male.primary", {"这段对话都用男声", "这段对话用男声", "接下来这段对话用男声"}},
      {"voice_profile.session_select", "female.original",
       {"这段对话都用女声", "这段对话用女声", "这段对话都用原女声", "这段对话用原女声", "接下来这段对话用女声"}},
      {"voice_profile.preview", "male.primary", {"试听男声", "试听一下男声"}},
      {"voice_profile.preview", "female.original", {"试听女声", "试听一下女声", "试听原女声", "试听一下原女声"}},
      {"voice_profile.query", std::nullopt,
       {"现在是什么声音", "当前是什么声音", "我现在用的是什么声音", "现在是什么声音?", "当前是什么声音?",
        "我现在用的是什么声音?"}},
  }};
  return rows;
}

// Each row gives its phrases, then response mode, surface, audio intent and voice profile; nullopt
// means the row says nothing about that setting. Phrases are compared with lower-cased text, so
// one with a capital letter would never match.
std::vector<HostControlParser::PrefixControl> prefixRows() {
  using R = AgentLoopResponseMode;
  using S = AgentLoopRequestedSurface;
  constexpr auto once = TurnSemanticAudioIntent::silentOneShot;
  return {
      {{"完全静音"}, R::fullySilent, S::text, std::nullopt, std::nullopt},
      {{"静音"}, R::silent, S::text, std::nullopt, std::nullopt},
      {{"别念了", "别念"}, R::silent, S::text, std::nullopt, std::nullopt},
      {{"用文字回答", "只用文字"}, std::nullopt, S::text, std::nullopt, std::nullopt},
      {{"念出来", "语音回答"}, std::nullopt, S::voice, once, std::nullopt},
      {{"语音和文字回答"}, std::nullopt, S::both, once, std::nullopt},
      {{"answer silently"}, R::silent, S::text, std::nullopt, std::nullopt},
      {{"answer in text"}, std::nullopt, S::text, std::nullopt, std::nullopt},
      {{"answer aloud"}, std::nullopt, S::voice, once, std::nullopt},
      {{"这次用男声", "用男声"}, std::nullopt, std::nullopt, std::nullopt, VoiceProfileID::malePrimary},
      {{"这次用原女声", "这次用女声", "用原女声", "用女声"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       VoiceProfileID::femaleOriginal},
  };
}

// A question mark is not stripped, so the voice query row lists its phrases with and without one.
// The ASCII mark is enough there, since NFKC turns the full-width one into it.
constexpr std::array<std::string_view, 3> kTerminalPunctuation{"。", "！", "!"};
constexpr std::array<std::string_view, 8> kSeparators{"，", ",", "。", ":", "：", "；", ";", "、"};
// Words that may follow a prefix phrase with no separator, as in "用文字回答为什么", where the rest starts
// with "为什么". They are tested against lower-cased text and must be lower case themselves.
constexpr std::array<std::string_view, 17> kConnectors{"回答", "告诉", "解释", "查",  "搜索", "帮",  "请",
                                                       "把",   "列出", "总结", "为什么", "what", "why", "how",
                                                       "tell", "show", "find"};
constexpr std::array<std::string_view, 4> kQuestionEndings{"是什么意思", "是什么含义", "这句话是什么意思",
                                                           "这个短语是什么意思"};


template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
  for (std::string_view entry : set) {
    if (character == entry) return true;
  }
  return false;
}

std::string_view firstCharacter(std::string_view text) { return text::graphemePrefix(text, 1); }
std::string_view lastCharacter(std::string_view text) { return text::graphemeSuffix(text, 1); }

bool isWhitespaceCharacter(std::string_view character) {
  const auto scalars = text::decodeUtf8(character);
  return scalars && !scalars->empty() && text::isWhitespaceOrNewline(scalars->front());
}

// NFKC runs before trimming, so a full-width space at either end has already become a plain space
// and is removed too. The composed string is a named local because trimming works on a view of it.
std::string normalize(std::string_view transcript) {
  const std::string composed = text::nfkc(transcript);
  return voiceturn_text::collapsingWhitespace(text::trimmed(composed));
}

// Trims after each removed mark, so "静音! 。" loses "。", then the space, then "!", and ends as "静音".
// Text made only of such marks gives an empty key. The result is a view into the argument, which
// must outlive it.
std::string_view withoutTerminalSentencePunctuation(std::string_view text) {
  std::string_view key = text;
  while (!key.empty() && isOneOf(lastCharacter(key), kTerminalPunctuation)) {
    key.remove_suffix(lastCharacter(key).size());
    key = text::trimmed(key);
  }
  return key;
}

// Takes the text right behind a prefix phrase, untrimmed, because its first character decides
// whether the phrase really ended there. For "answer in texture" the rest is "ure", which starts
// with neither a separator nor a connector, so it is refused. Leading separators are dropped from
// what is returned, and a rest with nothing else in it gives nullopt.
std::optional<std::string> acceptedRemainder(std::string_view rest) {
  std::string_view trimmed = text::trimmed(rest);
  while (!trimmed.empty() && isOneOf(firstCharacter(trimmed), kSeparators)) {
    trimmed.remove_prefix(firstCharacter(trimmed).size());
    trimmed = text::trimmed(trimmed);
  }
  if (trimmed.empty()) return std::nullopt;
  const std::string_view directlyAfter = firstCharacter(rest);
  if (isWhitespaceCharacter(directlyAfter) || isOneOf(directlyAfter, kSeparators)) return std::string(trimmed);
  const std::string lower = text::lowercased(trimmed);
  for (std::string_view connector : kConnectors) {
    if (std::string_view(lower).starts_with(connector)) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string_view responseModeValue(AgentLoopResponseMode mode) { return rawValue(mode); }
std::string_view surfaceValue(AgentLoopRequestedSurface surface) { return rawValue(surface); }

// A row may set several fields but yields one proposal, taken from the first field present in this
// order. The row for "语音和文字回答" sets both a surface and an audio intent, and the intent decides:
// "turn.semantic_audio_once" with "voice".
HostControlProposal authorizationProposal(const HostControlParser::PrefixControl& row) {
  if (row.voiceProfileID) return HostControlProposal("turn.voice_profile", rawValue(*row.voiceProfileID));
  if (row.semanticAudioIntent) return HostControlProposal("turn.semantic_audio_once", "voice");
  if (row.responseMode) return HostControlProposal("turn.response_mode", responseModeValue(*row.responseMode));
  if (row.requestedSurface) return HostControlProposal("turn.response_mode", surfaceValue(*row.requestedSurface));
  return HostControlProposal("turn.response_mode", std::nullopt);
}

}  // namespace

HostControlParser::HostControlParser() : prefixControls_(prefixRows()) {
  exactControls_.reserve(exactRows().size());
  for (const ExactRow& row : exactRows()) {
    ExactControl control{{}, HostControlProposal(row.kind, row.value)};
    for (std::string_view phrase : row.phrases) control.phrases.emplace(phrase);
    exactControls_.push_back(std::move(control));
  }
}

HostControlParseResult HostControlParser::parse(std::string_view authoritativeTranscript) const {
  const std::string normalized = normalize(authoritativeTranscript);
  if (normalized.empty()) return HostControlParseResult::none();
  const std::string lower = text::lowercased(normalized);
  const std::string matchKey(withoutTerminalSentencePunctuation(lower));

  // Exact phrases must be tried first. "别念了，贴出来" is a control of its own, but the prefix "别念了"
  // would also accept it and pass "贴出来" on as a request.
  for (const ExactControl& row : exactControls_) {
    if (row.phrases.contains(matchKey)) return HostControlParseResult::terminal(row.proposal);
  }

  // The first phrase whose remainder is accepted wins; a refused one only moves the search on to
  // the next phrase or row.
  for (const PrefixControl& row : prefixControls_) {
    for (const std::string& phrase : row.phrases) {
      if (!std::string_view(lower).starts_with(phrase)) continue;
      if (row.voiceProfileID) {
        bool asksMeaning = false;
        for (std::string_view ending : kQuestionEndings) asksMeaning = asksMeaning || std::string_view(lower).ends_with(ending);
        if (asksMeaning) continue;
      }
      // The remainder keeps the letter case in which it was spoken: cut the phrase's characters from the
      // normalized text rather than from its lower-case form.
      const std::size_t phraseCharacters = text::graphemeCount(phrase);
      // The cut is counted in characters because lower-casing can change byte lengths. For "Answer
      // in text: Who is Ada?" the phrase has 14 characters, the rest is ": Who is Ada?" and the
      // remainder "Who is Ada?".
      const std::string_view rest =
          std::string_view(normalized).substr(text::graphemePrefix(normalized, phraseCharacters).size());
      std::optional<std::string> remainder = acceptedRemainder(rest);
      if (!remainder) continue;
      AgentLoopTurnOverride override{row.responseMode, row.requestedSurface, row.semanticAudioIntent,
                                     row.voiceProfileID, authorizationProposal(row)};
      return HostControlParseResult::turnOverride(std::move(override), std::move(*remainder));
    }
  }
  return HostControlParseResult::none();
}

// The proposal must equal the one the transcript itself yields. "静音" backs "response_mode.set",
// while "静音，讲个故事" parses as a one-turn override and backs only "turn.response_mode". A transcript
// without a control backs nothing.
bool HostControlParser::authorizes(const HostControlProposal& proposal, std::string_view authoritativeTranscript) const {
  const HostControlParseResult result = parse(authoritativeTranscript);
  if (const auto* terminal = std::get_if<HostControlParseResult::Terminal>(&result.value)) {
    return terminal->proposal == proposal;
  }
  if (const auto* override = std::get_if<HostControlParseResult::TurnOverride>(&result.value)) {
    return override->override.authorizationProposal == proposal;
  }
  return false;
}

}  // namespace roridud

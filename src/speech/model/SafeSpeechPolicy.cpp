#include "speech/model/SafeSpeechPolicy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"
#include "speech/model/SpeechScalars.hpp"

namespace roridud {

namespace {

constexpr std::string_view englishSafetySentence =
    "Sensitive or executable details are available only on the secure text surface.";
constexpr std::string_view chineseSafetySentence = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";
constexpr std::string_view japaneseSafetySentence =
    "機密情報または実行可能な内容を検出しました。詳細は安全なテキスト画面にのみ表示されます。";
constexpr std::string_view koreanSafetySentence =
    "민감하거나 실행 가능한 내용이 감지되었습니다. 자세한 내용은 안전한 텍스트 화면에만 표시됩니다.";

bool isBidirectionalControl(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Whether `found` holds for a piece of the text between scalars for which `isSeparator` holds (empty pieces are
// not asked about), in order, stopping at the first that it holds for. Every spoken text runs through here several
// times, so it decodes in place and keeps no list: an ill-formed sequence is one piece of text, never a separator.
template <class Predicate, class Found>
bool anyPieceBetween(std::string_view text, Predicate isSeparator, Found found) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  std::int32_t index = 0;
  while (index < length) {
    const std::int32_t scalarStart = index;
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (c >= 0 && isSeparator(static_cast<char32_t>(c))) {
      if (scalarStart > start && found(text.substr(start, scalarStart - start))) return true;
      start = index;
    }
  }
  return start < length && found(text.substr(start));
}

// The pieces between scalars for which `isSeparator` holds, empty ones dropped.
template <class Predicate>
std::vector<std::string_view> splitAtScalars(std::string_view text, Predicate isSeparator) {
  std::vector<std::string_view> pieces;
  (void)anyPieceBetween(text, isSeparator, [&](std::string_view piece) {
    pieces.push_back(piece);
    return false;
  });
  return pieces;
}

// Unicode White_Space, without a property lookup for ASCII.
bool isSpeechWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return text::isWhitespace(c);
}

std::vector<std::string_view> whitespaceSeparated(std::string_view text) {
  return splitAtScalars(text, isSpeechWhitespace);
}

std::vector<std::string_view> lines(std::string_view text) { return splitAtScalars(text, isLineBreak); }

// A set of ASCII characters, asked about in one look (every word of every spoken line is trimmed of some).
class AsciiCharacters {
 public:
  constexpr explicit AsciiCharacters(std::string_view characters) {
    for (const char c : characters) members_[static_cast<unsigned char>(c)] = true;
  }
  [[nodiscard]] constexpr bool contains(char c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> members_{};
};

constexpr AsciiCharacters wordPunctuation("\"'`()[]{}<>,.;:");
constexpr AsciiCharacters tokenPunctuation("\"'`()[]{}<>,;");
constexpr AsciiCharacters annotationMarks("@#");

// Removes the given characters at both ends.
std::string_view trimmedOf(std::string_view text, const AsciiCharacters& characters) {
  std::size_t first = 0;
  while (first < text.size() && characters.contains(text[first])) ++first;
  std::size_t end = text.size();
  while (end > first && characters.contains(text[end - 1])) --end;
  return text.substr(first, end - first);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsCredential(std::string_view text) {
  return SensitiveDataFilter::containsCredential(text);
}

template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, word) != list.end();
}

constexpr std::array<std::string_view, 34> commandWords{
    "bash",      "cat",      "chmod", "chown",     "codesign", "curl",  "defaults", "env",      "eval",
    "export",    "git",      "id",    "launchctl", "ls",       "make",  "node",     "npm",      "open",
    "osascript", "printenv", "pwd",   "python",    "python3",  "rm",    "scp",      "security", "sh",
    "ssh",       "sudo",     "swift", "wget",      "whoami",   "xattr", "zsh"};
constexpr std::array<std::string_view, 6> bareCommands{"env", "id", "ls", "printenv", "pwd", "whoami"};
constexpr std::array<std::string_view, 9> leadInVerbs{"command", "execute", "executed", "paste", "pasted",
                                                      "ran",     "run",     "type",     "typed"};
constexpr std::array<std::string_view, 12> leadInVerbEndings{"执行", "執行", "运行", "運行", "粘贴", "貼上",
                                                             "输入", "輸入", "実行", "入力", "실행", "입력"};
constexpr std::array<std::string_view, 3> promptMarkers{"$", "%", ">"};
constexpr std::array<std::string_view, 2> wrappers{"env", "sudo"};
constexpr std::array<std::string_view, 14> codeKeywords{"class", "const",    "def",      "enum",   "extension",
                                                        "from",  "func",     "function", "import", "interface",
                                                        "let",   "protocol", "struct",   "var"};

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isLeadIn(std::string_view word) {
  if (isOneOf(word, leadInVerbs)) return true;
  return std::ranges::any_of(leadInVerbEndings, [&](std::string_view ending) { return word.ends_with(ending); });
}

// Whether the word, trimmed as a command line's words are, may lower-case to one of the command words. A scalar
// beyond ASCII whose lower case is beyond ASCII too keeps the word from being one (the full lower case of a scalar
// differs from its simple one only for U+0130, whose simple one is ASCII and so is let through); nothing is
// allocated, since most lines of an answer hold no command word at all and are settled here.
bool mayBeCommandWord(std::string_view piece) {
  const std::string_view word = trimmedOf(piece, wordPunctuation);
  if (!text::isAscii(word)) {
    // An ill-formed sequence stays as it is in the lower case, never ASCII; it reads as U+FFFD here.
    return !speechAnyScalar(word, [](char32_t c) { return c >= 0x80 && u_tolower(static_cast<UChar32>(c)) >= 0x80; });
  }
  return std::ranges::any_of(commandWords, [&](std::string_view command) {
    return command.size() == word.size() && startsWithIgnoringAsciiCase(word, command);
  });
}

bool isCommandLine(std::string_view rawLine) {
  const std::string_view line = text::trimmed(rawLine);
  if (line.empty()) return false;
  if (!anyPieceBetween(line, isSpeechWhitespace, mayBeCommandWord)) return false;
  auto pieces = whitespaceSeparated(line);
  bool prompted = false;
  if (!pieces.empty() && isOneOf(pieces.front(), promptMarkers)) {
    pieces.erase(pieces.begin());
    prompted = true;
  }
  std::vector<std::string> words;
  for (auto piece : pieces) words.push_back(text::lowercased(trimmedOf(piece, wordPunctuation)));
  if (words.empty()) return false;

  std::size_t position = 0;
  if (!prompted) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (isLeadIn(words[i])) {
        position = i + 1;
        break;
      }
    }
  }
  // Environment assignments before the command ("FOO=1 git push") are skipped.
  while (position < words.size() && contains(words[position], "=") && !words[position].starts_with("=")) {
    ++position;
  }
  if (position >= words.size()) return false;
  if (isOneOf(std::string_view(words[position]), wrappers)) ++position;
  if (position >= words.size() || !isOneOf(std::string_view(words[position]), commandWords)) return false;
  return contains(line, "&&") || contains(line, "||") || contains(line, "$(") || contains(line, "|") ||
         position + 1 < words.size() || prompted || line.ends_with(";") ||
         isOneOf(std::string_view(words[position]), bareCommands);
}

// The white space "\s" matches beyond ASCII: general category Z.
bool isSpeechSeparator(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

bool hasDriveLetterShape(const std::vector<std::string_view>& characters) {
  if (characters.size() < 4) return false;
  const auto first = text::decodeUtf8(characters[0]);
  return first && !first->empty() && text::isLetter((*first)[0]) && characters[1] == ":" &&
         (characters[2] == "\\" || characters[2] == "/");
}

}  // namespace

namespace {

// `normalizedUnicode` of a text already in NFC, which a caller that holds the composed text need not compose again.
// One pass: removed scalars vanish; line feeds, tabs and separators (what "\s" still matches once the other
// controls are gone) become one space between words and nothing at either end.
std::string normalizedComposed(std::string_view composed) {
  std::string out;
  out.reserve(composed.size());
  bool spacePending = false;
  const auto append = [&](const std::uint8_t* scalar, std::int32_t size) {
    if (spacePending && !out.empty()) out += ' ';
    spacePending = false;
    out.append(reinterpret_cast<const char*>(scalar), static_cast<std::size_t>(size));
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(composed.data());
  const auto length = static_cast<std::int32_t>(composed.size());
  std::int32_t index = 0;
  while (index < length) {
    const std::int32_t start = index;
    UChar32 scalar = 0;
    U8_NEXT(bytes, index, length, scalar);
    if (scalar < 0) {
      // An ill-formed sequence reads as U+FFFD, which stays like any other character (spaces around it too).
      static constexpr std::uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
      append(replacement, 3);
      continue;
    }
    const auto c = static_cast<char32_t>(scalar);
    if (c < 0x80) {
      if (c == ' ' || c == '\n' || c == '\t') {
        spacePending = true;
      } else if (c >= 0x20 && c != 0x7F) {
        append(bytes + start, index - start);
      }
      continue;
    }
    if (isBidirectionalControl(c) || text::isControl(c) || text::isFormat(c) || text::isIllegal(c)) continue;
    if (isSpeechSeparator(c)) {
      spacePending = true;
      continue;
    }
    append(bytes + start, index - start);
  }
  return out;
}

}  // namespace

std::string SafeSpeechPolicy::normalizedUnicode(std::string_view input) { return normalizedComposed(text::nfc(input)); }

bool SafeSpeechPolicy::containsRawPath(std::string_view input) {
  return anyPieceBetween(input, isSpeechWhitespace, [](std::string_view piece) {
    const std::string_view token = trimmedOf(piece, tokenPunctuation);
    if (token.empty()) return false;
    // Lower-casing maps no other character onto the ASCII of these schemes, so an ASCII comparison is exact.
    if (startsWithIgnoringAsciiCase(token, "file://") || startsWithIgnoringAsciiCase(token, "http://") ||
        startsWithIgnoringAsciiCase(token, "https://")) {
      return true;
    }
    // "~", "." and ".." end a character before "/", so these prefixes are always two characters or more.
    if (token.starts_with("~/") || token.starts_with("./") || token.starts_with("../")) return true;
    // "/" with a combining mark is one character.
    if (token.starts_with("/") && token.size() >= 2 && text::graphemeCount(token) >= 2) return true;
    const auto colon = token.find(':');
    if (colon != std::string_view::npos && colon + 1 < token.size() &&
        (token[colon + 1] == '\\' || token[colon + 1] == '/') && hasDriveLetterShape(text::graphemes(token))) {
      return true;
    }
    return false;
  });
}

bool SafeSpeechPolicy::containsStructuredCommand(std::string_view input) {
  return anyPieceBetween(input, isLineBreak, isCommandLine);
}

bool SafeSpeechPolicy::isStructuredCodeLine(std::string_view rawLine) {
  const std::string_view line = text::trimmed(rawLine);
  if (line.empty()) return false;
  const auto words = whitespaceSeparated(line);
  if (!words.empty() && isOneOf(trimmedOf(words.front(), annotationMarks), codeKeywords)) return true;
  for (std::string_view operatorText : {"=>", ":=", "==", "!=", "+=", "-="}) {
    if (contains(line, operatorText)) return true;
  }
  if (line.ends_with("{") || line.ends_with("}") || line.ends_with(";")) return true;
  const auto indentEnd = rawLine.find_first_not_of(" \t");
  const std::size_t indent = indentEnd == std::string_view::npos ? rawLine.size() : indentEnd;
  if (indent < 2) return false;
  return contains(line, "(") || contains(line, "[") || line.ends_with(":");
}

std::optional<SafeSpeechPolicy::UnsafeContent> SafeSpeechPolicy::classifyUnsafeContent(std::string_view input) {
  if (containsCredential(input)) return UnsafeContent::credential;
  if (containsRawPath(input)) return UnsafeContent::rawPath;
  if (contains(input, "`")) return contains(input, "\n") ? UnsafeContent::codeBlock : UnsafeContent::command;
  if (containsStructuredCommand(input)) return UnsafeContent::command;
  if (contains(input, "\n")) {
    const auto codeLines = std::ranges::count_if(lines(input), isStructuredCodeLine);
    if (codeLines >= 2) return UnsafeContent::codeBlock;
  }
  return std::nullopt;
}

namespace {

// `unsafeContent` of a text, given its NFC form and that form normalized (which is the text normalized).
std::optional<SafeSpeechPolicy::UnsafeContent> unsafeContentOf(const std::string& composed, const std::string& normalized) {
  using Policy = SafeSpeechPolicy;
  if (auto found = Policy::classifyUnsafeContent(composed)) return found;
  // A text that lost only the white space at its ends holds nothing the rules did not see in it with that
  // space (a clause of a streamed answer ends in the space before the next one).
  if (normalized != composed && normalized != text::trimmed(composed)) {
    if (auto found = Policy::classifyUnsafeContent(normalized)) return found;
  }
  // Compatibility forms (full-width letters, ligatures) read aloud as the ASCII they stand for, so
  // "ｐａｓｓｗｏｒｄ＝…" must be caught like "password=…". Folding only ever adds findings.
  if (text::isAscii(normalized)) return std::nullopt;
  const std::string folded = text::nfkc(normalized);
  if (folded != normalized) {
    if (auto found = Policy::classifyUnsafeContent(folded)) return found;
  }
  // Invisible fillers inside a word and letters of other scripts that look like Latin ones are the detector's
  // own reading of every text it is asked about: the first question above already saw through them.
  return std::nullopt;
}

}  // namespace

std::optional<SafeSpeechPolicy::UnsafeContent> SafeSpeechPolicy::unsafeContent(std::string_view input) {
  const std::string composed = text::nfc(input);
  return unsafeContentOf(composed, normalizedComposed(composed));
}

std::string SafeSpeechPolicy::safeMeaning(std::string_view input, std::optional<std::string_view> language) {
  if (language) {
    const std::string tag = text::lowercased(text::trimmed(*language));
    const auto is = [&](std::string_view primary) {
      return tag == primary || tag.starts_with(std::string(primary) + "-");
    };
    if (is("zh")) return std::string(chineseSafetySentence);
    if (is("ja")) return std::string(japaneseSafetySentence);
    if (is("ko")) return std::string(koreanSafetySentence);
    if (is("en")) return std::string(englishSafetySentence);
    return {};
  }
  // Read leniently: one ill-formed byte must not turn a Chinese text's sentence into the English one.
  const bool holdsHan = speechAnyScalar(input, [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; });
  return std::string(holdsHan ? chineseSafetySentence : englishSafetySentence);
}

std::string SafeSpeechPolicy::sanitize(std::string_view input, std::optional<std::int64_t> limit,
                                       std::optional<std::string_view> language) {
  if (limit && *limit <= 0) return {};
  const std::string composed = text::nfc(input);
  std::string normalized = normalizedComposed(composed);
  std::string result = unsafeContentOf(composed, normalized) ? safeMeaning(input, language) : std::move(normalized);
  if (!limit) return result;
  return std::string(text::trimmed(text::graphemePrefix(result, static_cast<std::size_t>(*limit))));
}

std::string SpeechTextIdentity::normalized(std::string_view input, std::optional<std::string_view> language) {
  return SafeSpeechPolicy::sanitize(input, std::nullopt, language);
}

}  // namespace roridud

namespace roridud {

namespace {

// The policy's white-space split and character cut, shared by the bounded field and the summary.
std::string speechCutTrimmed(std::string_view text, std::int64_t limit) {
  return std::string(text::trimmed(text::graphemePrefix(text, static_cast<std::size_t>(limit))));
}

}  // namespace

std::optional<std::string> SafeSpeechPolicy::sanitizeField(std::string_view input, std::int64_t limit) {
  if (limit <= 0 || unsafeContent(input)) return std::nullopt;
  std::string field = speechCutTrimmed(normalizedUnicode(input), limit);
  if (field.empty()) return std::nullopt;
  return field;
}

namespace {

// At most 22 of the words, joined by one space, within `limit` characters.
std::string firstWordsWithin(const std::vector<std::string_view>& words, std::int64_t limit) {
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < 22; ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return speechCutTrimmed(joined, limit);
}

}  // namespace

std::optional<std::string> SafeSpeechPolicy::safeSummary(std::string_view input, std::int64_t limit) {
  if (limit <= 0 || unsafeContent(input)) return std::nullopt;
  const std::string cut = speechCutTrimmed(normalizedUnicode(input), limit);
  const auto words = whitespaceSeparated(cut);
  if (words.size() < 4 && text::isAscii(cut)) return std::nullopt;
  return firstWordsWithin(words, limit);
}

std::optional<std::string> SafeSpeechPolicy::safeApprovalPrompt(std::string_view input, std::int64_t limit) {
  if (limit <= 0) return std::nullopt;
  // Every form `unsafeContent` reads, where only a one-line command (what an approval asks by its nature) may
  // stand: a credential, a path, a backquote or a second line in any of them refuses the prompt.
  const auto refused = [](std::string_view form) {
    if (contains(form, "`") || contains(form, "\n")) return true;
    const std::optional<UnsafeContent> found = classifyUnsafeContent(form);
    return found && *found != UnsafeContent::command;
  };
  const std::string composed = text::nfc(input);
  const std::string normalized = normalizedComposed(composed);
  const std::string folded = text::nfkc(normalized);
  if (refused(composed) || refused(normalized) || refused(folded)) {
    return std::nullopt;
  }
  const std::string cut = speechCutTrimmed(normalizedUnicode(input), limit);
  const auto words = whitespaceSeparated(cut);
  if (words.empty()) return std::nullopt;
  return firstWordsWithin(words, limit);
}

bool SafeSpeechPolicy::containsDecimalDigit(std::string_view input) {
  return speechAnyScalar(input, [](char32_t c) { return text::isDecimalDigit(c); });
}

}  // namespace roridud

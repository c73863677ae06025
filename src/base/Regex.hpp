#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.hpp"

namespace roridud {

enum class RegexError {
  invalidPattern,  // the pattern does not compile; the message carries ICU's error and its position
  invalidTemplate, // a replacement template names a group the pattern does not have, or ends in "$" or "\\"
  matchFailed,     // ICU gave up during a match (backtracking stack exhausted, ...)
};

std::string_view describe(RegexError e);

struct RegexOptions {
  bool caseInsensitive = false;
  bool multiline = false;  // ^ and $ match at line ends
  bool dotAll = false;     // . matches line terminators
};

// One capture: its text and its byte range [begin, end) in the searched text.
struct RegexCapture {
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const RegexCapture&, const RegexCapture&) = default;
};

struct RegexMatch {
  // groups[0] is the whole match; a group that did not take part in the match is nullopt.
  std::vector<std::optional<RegexCapture>> groups;

  [[nodiscard]] const RegexCapture& whole() const { return *groups.front(); }
  // The text of group `index`; empty when the group did not take part or does not exist.
  [[nodiscard]] std::string group(std::size_t index) const;
};

class Regex;

// A text converted for ICU once, to be searched by several patterns (`Regex::matches`) without converting it
// again for each of them; with `withRanges`, also where each of its UTF-16 units lies in the text, which the
// searches that give byte ranges need.
// Threading: immutable once built; any thread.
class RegexText {
 public:
  explicit RegexText(std::string_view text, bool withRanges = false);
  ~RegexText();
  RegexText(const RegexText&) = delete;
  RegexText& operator=(const RegexText&) = delete;

 private:
  friend class Regex;
  struct Units;
  std::unique_ptr<const Units> units_;
};

// An ICU regular expression, compiled once.
// Threading: immutable once built; const members from any thread at the same time: each search runs its own
// matcher over the shared compiled pattern.
//
// Texts are UTF-8; ranges are byte offsets into the searched text. Ill-formed UTF-8 reads as U+FFFD, and bytes
// outside the matches are kept as they are by the replacing functions.
class Regex {
 public:
  // Throws Error<RegexError> (invalidPattern) carrying ICU's error when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  [[nodiscard]] const std::string& pattern() const;

  // True when the pattern matches somewhere in the text.
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] bool matches(const RegexText& text) const;
  // True when the pattern matches the whole text.
  [[nodiscard]] bool matchesEntirely(std::string_view text) const;

  [[nodiscard]] std::optional<RegexMatch> firstMatch(std::string_view text) const;
  // Every non-overlapping match, left to right.
  [[nodiscard]] std::vector<RegexMatch> findAll(std::string_view text) const;

  using ByteRange = std::pair<std::size_t, std::size_t>;
  // The byte range of every non-overlapping match, left to right (of the first only, with `firstOnly`), in a
  // text built `withRanges`.
  [[nodiscard]] std::vector<ByteRange> findRanges(const RegexText& text, bool firstOnly = false) const;
  // As `findRanges`, but trying a match only at the given byte offsets (ascending, each at a character's
  // start): the same answer when no match can begin anywhere else, for the cost of a try at each offset
  // rather than a search through the whole text. A match still looks behind and around its start.
  [[nodiscard]] std::vector<ByteRange> findRangesBeginningAt(const RegexText& text, std::span<const std::size_t> starts,
                                                             bool firstOnly = false) const;

  // Replaces every match by the template, where $n is group n (empty when it did not take part), ${name} a
  // named group, and a backslash takes the next character literally. Throws Error<RegexError> (invalidTemplate)
  // for a template that refers to a missing group, when the text has a match.
  [[nodiscard]] std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
  // Replaces every match by the replacement as it is, with no $ or backslash processing.
  [[nodiscard]] std::string replaceAllLiteral(std::string_view text, std::string_view replacement) const;

 private:
  bool search(std::string_view text, bool whole) const;

  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// A pattern compiled the first time it is asked for: a table of many patterns, of which a run needs few, then
// pays only for those (a pattern under "(?i)" costs ICU a closure of every set over case, the letter classes
// too). `get` throws what compiling throws, every time it is asked again.
// Threading: any thread; the first `get` compiles once while the others wait.
class LazyRegex {
 public:
  explicit LazyRegex(std::string pattern, RegexOptions options = {})
      : state_(std::make_unique<State>(std::move(pattern), options)) {}

  [[nodiscard]] const Regex& get() const {
    std::call_once(state_->once, [&] { state_->compiled.emplace(state_->pattern, state_->options); });
    return *state_->compiled;
  }

 private:
  struct State {
    State(std::string p, RegexOptions o) : pattern(std::move(p)), options(o) {}
    std::string pattern;
    RegexOptions options;
    std::once_flag once;
    std::optional<Regex> compiled;
  };
  std::unique_ptr<State> state_;
};

}  // namespace roridud

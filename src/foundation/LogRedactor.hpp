#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roridud {

class Regex;

// One redaction rule: every match of the ICU pattern is replaced by the template ($1, $2 name groups).
struct LogRedactionRule {
  std::string_view pattern;
  std::string_view replacement;
  // A failure's detail: the match is replaced, then the facts of it a closed list knows (the program's error
  // names, errno names, HTTP statuses; see `logFailureFacts`) follow in parentheses.
  bool keepsFailureFacts = false;
  // What a line needs for the rule to match at all, in case-folded literals: each entry lists alternatives
  // between "|", and a line that holds none of some entry's alternatives skips the rule. A search costs a try
  // at nearly every character of a line that holds nothing the rule looks for.
  std::array<std::string_view, 2> needs = {};
  // Where every match begins, for a rule whose replacement is literal (no "$" or "\\"): case-folded words
  // between "|". The rule is then tried at each of them instead of being searched for through the line.
  std::string_view beginsAt = {};
  // A further need no literal says; a line for which it is false skips the rule.
  bool (*holds)(std::string_view line) = nullptr;
};

// Makes one operator line safe to keep: transcript and prompt fields, credentials, session identifiers,
// UUIDs, paths and upstream error details become markers; control characters and runs of whitespace become
// one space; the result is trimmed and cut to 768 characters (grapheme clusters). Percent-escapes, control
// characters, ill-formed UTF-8, invisible characters and full-width letters are neutralised and white-space
// runs collapsed before any rule runs, so that none of them can hide a key or a value from a rule; the rules see
// a bounded prefix of the line, which is more than the 768 characters kept.
//
// Every rule is compiled when the redactor is built. If any rule fails to compile, no text is let through:
// `redact` answers `kUnavailableLine` for every message, since a silently skipped rule would log secrets. The
// standard redactor compiles each rule the first time a line may match it (most lines of a run need few), and a
// rule that failed then would withhold that line the same way.
// Threading: immutable once built; redact() from any thread at the same time.
class LogRedactor {
 public:
  static constexpr std::string_view kUnavailableLine = "log line withheld: redaction rules unavailable";
  static constexpr std::size_t kMaximumCharacters = 768;

  // The application's rules, in the order they apply.
  [[nodiscard]] static std::span<const LogRedactionRule> standardRules();
  // The redactor over the standard rules, built once on first use; safe from any thread.
  [[nodiscard]] static const LogRedactor& standard();

  // When `credentialValuesBeforeRule` is given, the shared credential detector cuts credential values out just
  // before the rule of that index, and every other credential it knows after the last rule.
  enum class Compilation { atOnce, onFirstNeed };
  explicit LogRedactor(std::span<const LogRedactionRule> rules,
                       std::optional<std::size_t> credentialValuesBeforeRule = std::nullopt,
                       Compilation compilation = Compilation::atOnce);
  ~LogRedactor();
  LogRedactor(const LogRedactor&) = delete;
  LogRedactor& operator=(const LogRedactor&) = delete;

  [[nodiscard]] bool valid() const noexcept { return valid_; }
  [[nodiscard]] std::string redact(std::string_view text) const;

  // `value` marked for a line to keep as it is, past every rule: what the program itself chose to name there and
  // knows to hold nothing personal (a folder whose mode it asks the user to change). The marks carry a number
  // drawn once per process, so that text from elsewhere (a window title, an agent's output) cannot mark itself;
  // a mark without it is dropped and what it held is redacted as usual. Its control characters become spaces.
  [[nodiscard]] static std::string named(std::string_view value);

 private:
  struct CompiledRule;
  std::vector<CompiledRule> rules_;
  std::optional<std::size_t> credentialValuesBeforeRule_;
  std::unique_ptr<Regex> whitespaceRuns_;
  bool valid_ = false;
};

}  // namespace roridud

#include "runtime/output/SafeDisplayPolicy.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "agents/model/VendorCredentialShapes.hpp"
#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

struct DisplayRedaction {
  Regex pattern;
  std::string_view replacement;
  // A text without any of these characters cannot match: the pattern need not run.
  std::string_view anyOfRequired;
};

// Credentials first, so that a link or path that carries one is not left to betray it by its shape.
const std::array<DisplayRedaction, 5>& displayRedactions() {
  static const std::array<DisplayRedaction, 5> rules{
      DisplayRedaction{Regex(R"((?i)\b(?:bearer|api[_ -]?key|token|secret|password|private[_ -]?key)\s*[:=]\s*\S+)"),
                       "redacted", ":="},
      DisplayRedaction{Regex(R"((?i)(?:https?|file)://\S+)"), "link redacted", ":"},
      // The match takes the white space or parenthesis before the path, so the replacement gives it back.
      DisplayRedaction{
          Regex(R"((?i)(?:^|[\s(])(?:~/?|/Users/|/Volumes/|/private/|/tmp/|/var/|/opt/|/home/|\.\.?/)[^\s,;)]*)"),
          " path redacted", "/~"},
      DisplayRedaction{Regex(vendor_credentials::keyOrTokenPattern), "credential redacted", "-_"},
      DisplayRedaction{Regex(vendor_credentials::accessKeyIDPattern), "credential redacted", "A"},
  };
  return rules;
}

const Regex& whitespaceRuns() {
  static const Regex pattern(R"(\s+)");
  return pattern;
}

bool isBidirectionalControl(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isRemoved(char32_t c) {
  return text::isControl(c) || text::isFormat(c) || text::isIllegal(c) || isBidirectionalControl(c);
}

bool isEdgeCharacter(char c) { return c == ' ' || c == '.' || c == ',' || c == '-'; }

// A character may carry any number of combining marks (one letter with a million of them is one character of
// megabytes), so a count of characters is bounded in bytes as well: on average 32 bytes a character, where an
// emoji family with skin tones, among the longest real ones, takes 41.
constexpr std::size_t kBytesPerCharacter = 32;

std::string_view withinCharacters(std::string_view text, std::size_t characters) {
  const std::size_t bytes =
      characters > text.size() / kBytesPerCharacter ? text.size() : characters * kBytesPerCharacter;
  return text::graphemePrefix(text::utf8PrefixWithin(text, bytes), characters);
}

// The last component of a file path: trailing slashes do not count, and the root stays "/".
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withoutRemovedCharacters(std::string_view value) {
  const auto scalars = text::decodeUtf8(value);
  if (!scalars) return {};  // bytes that are not text show nothing rather than a guess
  std::u32string kept;
  kept.reserve(scalars->size());
  for (char32_t c : *scalars) {
    if (!isRemoved(c)) kept.push_back(c);
  }
  return text::encodeUtf8(kept);
}

}  // namespace

std::string_view SafeDisplayPolicy::trimmedOfEdgeCharacters(std::string_view value) {
  while (!value.empty() && isEdgeCharacter(value.front())) value.remove_prefix(1);
  while (!value.empty() && isEdgeCharacter(value.back())) value.remove_suffix(1);
  return value;
}

std::string_view SafeDisplayPolicy::boundedTitle(std::string_view title, std::size_t characters) {
  const std::string_view bounded = withinCharacters(title, characters);
  if (bounded.size() == title.size()) return bounded;
  const std::size_t lastSpace = bounded.find_last_of(" \t\n\r\f\v");
  return lastSpace == std::string_view::npos ? std::string_view() : bounded.substr(0, lastSpace);
}

std::string SafeDisplayPolicy::projectTitle(std::string_view title, int limit) {
  if (limit < 1) return {};
  try {
    return boundedLabel(boundedTitle(title, std::max(longestRuleInput, static_cast<std::size_t>(limit) * 4)), limit);
  } catch (const std::exception&) {
    return {};  // a label that could not be made safe shows nothing
  }
}

std::string SafeDisplayPolicy::boundedLabel(std::string_view title, int limit) {
  const std::string composed = text::nfc(title);
  const std::string_view trimmed = text::trimmed(composed);
  std::string label;
  if (trimmed.starts_with("/")) {
    label = lastPathComponent(trimmed);
  } else if (trimmed.starts_with("~/")) {
    label = lastPathComponent(trimmed.substr(2));
  } else {
    label = composed;
  }
  for (const auto& rule : displayRedactions()) {
    if (label.find_first_of(rule.anyOfRequired) == std::string::npos) continue;
    label = rule.pattern.replaceAllLiteral(label, rule.replacement);
  }
  // Every other credential the one detector knows goes the same way; a title it still finds one in is withheld
  // whole, and the caller shows its fixed text.
  label = SensitiveDataFilter::redactCredentials(label, "credential redacted");
  if (SensitiveDataFilter::containsCredential(label)) return {};
  label = withoutRemovedCharacters(label);
  label = whitespaceRuns().replaceAllLiteral(label, " ");
  std::string_view cut = text::trimmed(label);
  cut = withinCharacters(cut, static_cast<std::size_t>(limit));
  return std::string(trimmedOfEdgeCharacters(cut));
}

}  // namespace roridud

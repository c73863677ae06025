#include "island/AgentIslandTextPolicy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"

namespace roridud {

namespace {

// Only this much of an agent's text reaches the patterns, which bounds their work.
constexpr std::size_t inputCharacterLimit = 4096;
constexpr int sanitizerLimitCap = 2048;

struct IslandRedaction {
  Regex pattern;
  std::string_view replacement;
  // Whether the text may match at all; false skips the pattern.
  bool (*mayMatch)(std::string_view);
};

bool hasAnyOf(std::string_view value, std::string_view characters) {
  return value.find_first_of(characters) != std::string_view::npos;
}

bool hasBearer(std::string_view value) {
  constexpr std::string_view word = "bearer";
  for (std::size_t i = 0; i + word.size() <= value.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (value[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool hasLongHexRun(std::string_view value) {
  std::size_t run = 0;
  for (char c : value) {
    run = std::isxdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

// Whole blocks first, so that an identifier or token inside a quoted context block goes with its block.
const std::array<IslandRedaction, 6>& islandRedactions() {
  static const std::array<IslandRedaction, 6> rules{
      IslandRedaction{Regex(R"((?is)<(?:screen[_ -]?context|context[_ -]?capsule)[^>]*>.*?</(?:screen[_ -]?context|context[_ -]?capsule)>)"),
                      "context redacted", [](std::string_view v) { return hasAnyOf(v, "<"); }},
      IslandRedaction{
          Regex(R"((?i)\b(?:screen[_ -]?context|context[_ -]?capsule|cwd|working[_ -]?directory)\s*[:=]\s*[^\n;]+)"),
          "context redacted", [](std::string_view v) { return hasAnyOf(v, ":="); }},
      IslandRedaction{
          Regex(R"((?i)\b(?:run|task|binding|interaction|session|thread|conversation|turn|request)(?:[_ -]?id)?\s*[:=#_-]+\s*[A-Za-z0-9][A-Za-z0-9._:/-]{5,})"),
          "identifier redacted", [](std::string_view v) { return hasAnyOf(v, ":=#_-"); }},
      IslandRedaction{Regex(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{6,})"), "credential redacted", hasBearer},
      IslandRedaction{Regex(R"(\b[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"), "credential redacted",
                      [](std::string_view v) { return hasAnyOf(v, "."); }},
      IslandRedaction{Regex(R"((?i)\b[0-9a-f]{32,}\b)"), "identifier redacted", hasLongHexRun},
  };
  return rules;
}

}  // namespace

std::string AgentIslandTextPolicy::detail(std::string_view input, int limit) {
  if (limit < 1) return {};
  std::string value = text::nfc(text::graphemePrefix(input, inputCharacterLimit));
  for (const auto& rule : islandRedactions()) {
    if (rule.mayMatch(value)) value = rule.pattern.replaceAllLiteral(value, rule.replacement);
  }
  // Every other credential the one detector knows is cut the same way; a text it still finds one in after that is
  // withheld whole, and the caller shows its fixed text.
  value = SensitiveDataFilter::redactCredentials(value, "credential redacted");
  if (SensitiveDataFilter::containsCredential(value)) return {};
  const int sanitizerLimit = limit > sanitizerLimitCap / 4 ? sanitizerLimitCap : limit * 4;
  value = SafeDisplayPolicy::projectTitle(value, sanitizerLimit);
  return std::string(
      SafeDisplayPolicy::trimmedOfEdgeCharacters(text::graphemePrefix(value, static_cast<std::size_t>(limit))));
}

}  // namespace roridud

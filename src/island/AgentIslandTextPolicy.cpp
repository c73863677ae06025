#include "island/AgentIslandTextPolicy.hpp"

#include <algorithm>
#include <array>

#include "base/Regex.hpp"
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
};

// Whole blocks first, so that an identifier or token inside a quoted context block goes with its block.
const std::array<IslandRedaction, 6>& islandRedactions() {
  static const std::array<IslandRedaction, 6> rules{
      IslandRedaction{Regex(R"((?is)<(?:screen[_ -]?context|context[_ -]?capsule)[^>]*>.*?</(?:screen[_ -]?context|context[_ -]?capsule)>)"),
                      "context redacted"},
      IslandRedaction{
          Regex(R"((?i)\b(?:screen[_ -]?context|context[_ -]?capsule|cwd|working[_ -]?directory)\s*[:=]\s*[^\n;]+)"),
          "context redacted"},
      IslandRedaction{
          Regex(R"((?i)\b(?:run|task|binding|interaction|session|thread|conversation|turn|request)(?:[_ -]?id)?\s*[:=#_-]+\s*[A-Za-z0-9][A-Za-z0-9._:/-]{5,})"),
          "identifier redacted"},
      IslandRedaction{Regex(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{6,})"), "credential redacted"},
      IslandRedaction{Regex(R"(\b[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"), "credential redacted"},
      IslandRedaction{Regex(R"((?i)\b[0-9a-f]{32,}\b)"), "identifier redacted"},
  };
  return rules;
}

}  // namespace

std::string AgentIslandTextPolicy::detail(std::string_view input, int limit) {
  if (limit < 1) return {};
  std::string value = text::nfc(text::graphemePrefix(input, inputCharacterLimit));
  for (const auto& rule : islandRedactions()) value = rule.pattern.replaceAllLiteral(value, rule.replacement);
  const int sanitizerLimit = limit > sanitizerLimitCap / 4 ? sanitizerLimitCap : limit * 4;
  value = SafeDisplayPolicy::projectTitle(value, sanitizerLimit);
  return std::string(
      SafeDisplayPolicy::trimmedOfEdgeCharacters(text::graphemePrefix(value, static_cast<std::size_t>(limit))));
}

}  // namespace roridud

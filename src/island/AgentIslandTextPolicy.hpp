#pragma once

#include <string>
#include <string_view>

namespace roridud {

// Turns text that agents wrote (progress lines, questions, task summaries) into a short display line: context
// blocks and working directories, labelled identifiers, bearer and signed tokens, long hexadecimal digests and
// every other credential the sensitive-data detector finds are redacted before the project-title policy cleans
// and cuts it. Stateless.
struct AgentIslandTextPolicy {
  AgentIslandTextPolicy() = delete;

  // At most `limit` characters (grapheme clusters); empty for a limit below 1 or when nothing is left.
  [[nodiscard]] static std::string detail(std::string_view text, int limit);
};

}  // namespace roridud

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agents/model/AgentEventKind.hpp"
#include "agents/model/AgentSource.hpp"
#include "base/CanonicalEquality.hpp"

namespace roridud {

class SpeechLanguagePolicy;

// One provider line read as an agent event: its kind and a detail that is safe to show and speak.
struct AgentEvent {
  AgentEventKind kind = AgentEventKind::progress;
  // At most 96 characters from the safe-detail rule, at most 120 when it is the agent's voice summary; may be
  // empty.
  std::string safeDetail;

  friend bool operator==(const AgentEvent& a, const AgentEvent& b) {
    return a.kind == b.kind && sameText(a.safeDetail, b.safeDetail);
  }
};

// Maps one JSON line of a coding agent (Claude stream-JSON records and hook events, Codex-style dotted thread,
// turn and item events) to an agent event, or to nothing when the line carries no event of interest. Both
// provider families follow the same rules. Pure and stateless: callable from any thread.
struct AgentEventNormalizer {
  static constexpr std::size_t safeDetailCharacters = 96;
  // The longest line a provider delivers (its line buffer's bound); anything longer is no event, unread.
  static constexpr std::size_t longestLineBytes = 4'194'304;

  // Malformed lines, lines that are not a JSON object and uninteresting records give nothing; unsafe detail
  // text becomes the speech gate's fixed notice. `languages` picks the notice's language of a voice summary.
  [[nodiscard]] static std::optional<AgentEvent> parse(std::string_view line, AgentSource source,
                                                       const SpeechLanguagePolicy& languages);
};

}  // namespace roridud

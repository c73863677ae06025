#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

struct ParsedVoiceCorrection {
  std::string cue;
  std::string preferredValue;
  // False for the bare rewrite forms ("把 A 改成 B", "change A to B"), which may also be an instruction to an
  // agent rather than a correction of the last dictation.
  bool explicitIntent = false;

  friend bool operator==(const ParsedVoiceCorrection&, const ParsedVoiceCorrection&) = default;
};

// Whether one utterance is a spoken correction ("no, I said X, not Y", "纠正上一句，把甲改成乙") and what it
// corrects. A fixed grammar tried in order; the first pattern that matches decides, even when its captures are
// then refused. Pure; any thread.
struct VoiceCorrectionCommandParser {
  static constexpr std::size_t maximumUtteranceBytes = 2048;

  [[nodiscard]] static std::optional<ParsedVoiceCorrection> parse(std::string_view utterance);
};

}  // namespace roridud

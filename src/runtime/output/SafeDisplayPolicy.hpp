#pragma once

#include <string>
#include <string_view>

namespace roridud {

// Turns a project title that came from outside (another tool's sessions document, a picked folder) into a short,
// single-line label that is safe to show and to read aloud: a path becomes its last component; credentials,
// links and paths inside it are redacted; control, unassigned and bidirectional control characters go; runs of
// white space become one space; the label is cut to `limit` characters and loses separators at its ends.
// Pure: the same title and limit always give the same label.
struct SafeDisplayPolicy {
  SafeDisplayPolicy() = delete;

  // `limit` counts characters (grapheme clusters); below 1 the label is empty.
  [[nodiscard]] static std::string projectTitle(std::string_view title, int limit);
  // The text without spaces, full stops, commas and hyphen-minus signs at its ends: what is left after a cut.
  [[nodiscard]] static std::string_view trimmedOfEdgeCharacters(std::string_view text);
};

}  // namespace roridud

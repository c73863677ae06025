#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace roridud {

// Turns a project title that came from outside (another tool's sessions document, a picked folder) into a short,
// single-line label that is safe to show and to read aloud: a path becomes its last component; credentials (every
// one the sensitive-data detector knows), links and paths inside it are redacted, and a title in which the
// detector still finds a credential is withheld (empty); control, unassigned and bidirectional control characters go; runs of
// white space become one space; the label is cut to `limit` characters and loses separators at its ends.
// Only the title's first 1,024 characters (or four times the limit) are read, less the word the bound cut.
// Pure and never fails: the same title and limit always give the same label, empty when none can be made.
struct SafeDisplayPolicy {
  // The rules read at most this many characters: a title of megabytes (the sessions document allows 4 MiB)
  // would overflow the patterns' stack. Far beyond any label, however many characters a redaction takes away.
  static constexpr std::size_t longestRuleInput = 1024;

  SafeDisplayPolicy() = delete;

  // The title's first `characters` characters, and no more than 32 bytes a character on average (a character
  // of a thousand combining marks is no title). When that cuts the title, the word it cut goes too, so no part of
  // a link or credential is left that its rule would no longer recognize. What every other reader of an outside
  // title (the speech composer) reads too.
  [[nodiscard]] static std::string_view boundedTitle(std::string_view title,
                                                     std::size_t characters = longestRuleInput);

  // `limit` counts characters (grapheme clusters); below 1 the label is empty.
  [[nodiscard]] static std::string projectTitle(std::string_view title, int limit);
  // The text without spaces, full stops, commas and hyphen-minus signs at its ends: what is left after a cut.
  [[nodiscard]] static std::string_view trimmedOfEdgeCharacters(std::string_view text);

 private:
  static std::string boundedLabel(std::string_view title, int limit);
};

}  // namespace roridud

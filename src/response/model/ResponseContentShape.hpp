#pragma once

#include <string_view>

namespace roridud {

// The shape of a response text. `short` is a C++ keyword: that case is spelt `shortText`. Only the agent-event
// projection sets `exactText`; the reply policy treats it like `longOrStructured`.
enum class ResponseContentShape { shortText, longOrStructured, exactText };

// `shortText` or `longOrStructured`: long means more than 280 characters (grapheme clusters); structured means
// three or more non-blank lines, or a line that opens as a list item ("- ", "* ", "1. ", "2) ").
[[nodiscard]] ResponseContentShape semanticResponse(std::string_view text);

}  // namespace roridud

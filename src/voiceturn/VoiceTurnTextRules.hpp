#pragma once

#include <string>
#include <string_view>

// Character checks shared by the voice turn's local language decisions.
namespace roridud::voiceturn_text {

// Control (Cc), format (Cf), surrogate (Cs), private use (Co) or unassigned (Cn).
[[nodiscard]] bool isDisallowedScalar(char32_t c);

// True when the bytes are not UTF-8 or hold a scalar that `isDisallowedScalar` refuses.
[[nodiscard]] bool containsDisallowedScalar(std::string_view text);

// Every run of white space (Unicode White_Space) becomes one space.
[[nodiscard]] std::string collapsingWhitespace(std::string_view text);

}  // namespace roridud::voiceturn_text

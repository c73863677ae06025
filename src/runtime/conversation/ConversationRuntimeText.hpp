#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace roridud::conversation_text {

// Project titles in outputs are cut to this many characters.
inline constexpr int displayTitleLimit = 48;

// A reason the runtime stores, shows and speaks: its normalized one-line form when nothing in it may not be
// spoken, else the speech policy's safety sentence (Chinese for a text with Han ideographs); cut to `limit`
// characters and trimmed.
[[nodiscard]] std::string safeDetail(std::string_view detail, std::size_t limit);

}  // namespace roridud::conversation_text

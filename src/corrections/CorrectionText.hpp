#pragma once

// Small text helpers correction learning's own files share (not part of its interface).

#include <string>
#include <string_view>
#include <vector>

namespace roridud::correction_text {

// The 64 hex digits of the public digest of the parts, as tombstone, audit and scope identifiers carry them.
[[nodiscard]] std::string digestHex(const std::vector<std::string_view>& parts);

// Space separators and the tab.
[[nodiscard]] bool isHorizontalSpace(char32_t c);
[[nodiscard]] std::string_view trimmedHorizontal(std::string_view text);

// The first scalar of a character (U+FFFD for ill-formed text).
[[nodiscard]] char32_t firstScalar(std::string_view character);
// CJK Unified Ideographs and Extension A.
[[nodiscard]] bool isHanScalar(char32_t c);

}  // namespace roridud::correction_text

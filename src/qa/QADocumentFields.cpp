/*
 * Whole-value text tests; isLowerHex takes two length bounds, so it needs a wrapper with fixed
 * bounds before a table row's `form` can point to it.
 */
#include "qa/QADocumentFields.hpp"

#include <algorithm>

namespace roridud::qa {

bool isLowerHex(std::string_view value, std::size_t minimum, std::size_t maximum) {
  const auto lowerHexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // With a minimum of 0 the empty text passes, since all_of holds over no characters.
  return value.size() >= minimum && value.size() <= maximum && std::all_of(value.begin(), value.end(), lowerHexDigit);
}

bool isCommitHex(std::string_view value) { return isLowerHex(value, 40, 40); }

bool isCodeHash(std::string_view value) { return isLowerHex(value, 40, 64); }

bool isAbsolutePath(std::string_view value) { return value.starts_with('/'); }

}  // namespace roridud::qa

/*
 * Keeps a short list ordered by recency: noting a word first removes its case-folded match and
 * then appends it, and forgetting uses the same folded comparison.
 */
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"

#include <algorithm>

#include "base/Text.hpp"

namespace roridud {

void SessionCorrectionHotwords::noteSessionCorrectionHotword(std::string_view word) {
  const std::string_view trimmed = text::trimmed(word);
  if (trimmed.empty() || text::graphemeCount(trimmed) > maximumCharacters) return;
  const std::string folded = text::caseFolded(trimmed);
  std::erase_if(words_, [&](const std::string& entry) { return text::caseFolded(entry) == folded; });
  words_.emplace_back(trimmed);
  if (words_.size() > maximumEntries) {
    // The oldest words are at the front, so 13 entries against a limit of 12 drop exactly the
    // first.
    words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(words_.size() - maximumEntries));
  }
}

void SessionCorrectionHotwords::forget(std::string_view word) {
  const std::string folded = text::caseFolded(word);
  std::erase_if(words_, [&](const std::string& entry) { return text::caseFolded(entry) == folded; });
}

}  // namespace roridud

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/DictationHotwords.hpp"

namespace roridud {

// The words the user corrected during this process run (in a reviewed prompt, by a spoken correction, in a
// self-correction or an edited span), offered to the next dictations as recognition hints. Kept in memory only:
// at most 12, each 1 to 64 characters once trimmed, no two equal ignoring case, the newest last. A word noted
// again moves to the end in its new spelling. Beside them, the promoted and candidate spellings correction
// learning keeps, asked for afresh at each request.
// Threading: main executor.
class SessionCorrectionHotwords final : public DictationHotwords {
 public:
  static constexpr std::size_t maximumEntries = 12;
  static constexpr std::size_t maximumCharacters = 64;

  void noteSessionCorrectionHotword(std::string_view word);
  // A forgotten correction's spelling stops being a hint at once, in any letter case; the others keep their order.
  void forget(std::string_view word);
  void clear() { words_.clear(); }

  // Where the learned lists come from; until this is called (or while a source answers nothing) they are empty.
  void learnFrom(std::function<std::vector<std::string>()> promoted, std::function<std::vector<std::string>()> candidates) {
    promoted_ = std::move(promoted);
    candidates_ = std::move(candidates);
  }

  [[nodiscard]] std::vector<std::string> promoted() const override { return promoted_ ? promoted_() : std::vector<std::string>{}; }
  [[nodiscard]] std::vector<std::string> candidates() const override {
    return candidates_ ? candidates_() : std::vector<std::string>{};
  }
  [[nodiscard]] std::vector<std::string> session() const override { return words_; }
  [[nodiscard]] const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::function<std::vector<std::string>()> promoted_;
  std::function<std::vector<std::string>()> candidates_;
};

}  // namespace roridud

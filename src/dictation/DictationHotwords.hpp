#pragma once

#include <string>
#include <vector>

namespace roridud {

// The hot-words correction learning offers to recognition. The defaults answer "nothing learned".
// Threading: main executor.
class DictationHotwords {
 public:
  virtual ~DictationHotwords() = default;

  // At most 48 promoted lexicon hot-words.
  [[nodiscard]] virtual std::vector<std::string> promoted() const { return {}; }
  // At most 16 candidate lexicon hot-words.
  [[nodiscard]] virtual std::vector<std::string> candidates() const { return {}; }
  // The hot-words learned from corrections in this session.
  [[nodiscard]] virtual std::vector<std::string> session() const { return {}; }
};

}  // namespace roridud

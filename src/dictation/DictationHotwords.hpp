#pragma once

#include <string>
#include <vector>

namespace roridud {

// The hot-words correction learning offers to recognition. Where there is no correction learning, the
// composition names a source that answers "nothing learned".
// Threading: main executor.
class DictationHotwords {
 public:
  virtual ~DictationHotwords() = default;

  // At most 48 promoted lexicon hot-words.
  [[nodiscard]] virtual std::vector<std::string> promoted() const = 0;
  // At most 16 candidate lexicon hot-words.
  [[nodiscard]] virtual std::vector<std::string> candidates() const = 0;
  // The hot-words learned from corrections in this session.
  [[nodiscard]] virtual std::vector<std::string> session() const = 0;
};

}  // namespace roridud

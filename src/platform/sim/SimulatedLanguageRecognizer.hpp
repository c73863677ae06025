#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/LanguageRecognizer.hpp"

namespace roridud {

// Answers what the test scripted for a text, or a default (nothing unless set).
// Threading: the script is guarded by `mutex_`.
class SimulatedLanguageRecognizer final : public LanguageRecognizer {
 public:
  void script(std::string text, std::optional<std::string> language);
  void setDefault(std::optional<std::string> language);

  [[nodiscard]] std::optional<std::string> dominantLanguage(std::string_view text) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> answers_;
  std::optional<std::string> defaultAnswer_;
};

}  // namespace roridud

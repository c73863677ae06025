/*
 * Looks the exact text up in the script under the lock and falls back to the default when there is
 * no entry.
 */
#include "platform/sim/SimulatedLanguageRecognizer.hpp"

#include <utility>

namespace roridud {

void SimulatedLanguageRecognizer::script(std::string text, std::optional<std::string> language) {
  std::lock_guard lock(mutex_);
  answers_[std::move(text)] = std::move(language);
}

void SimulatedLanguageRecognizer::setDefault(std::optional<std::string> language) {
  std::lock_guard lock(mutex_);
  defaultAnswer_ = std::move(language);
}

std::optional<std::string> SimulatedLanguageRecognizer::dominantLanguage(std::string_view text) const {
  std::lock_guard lock(mutex_);
  const auto found = answers_.find(text);
  // A text scripted with nullopt counts as found, so it answers nothing even when a default is
  // set.
  return found != answers_.end() ? found->second : defaultAnswer_;
}

}  // namespace roridud

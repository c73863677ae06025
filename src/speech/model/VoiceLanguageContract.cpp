#include "speech/model/VoiceLanguageContract.hpp"

#include <algorithm>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {

std::optional<std::string> VoiceLanguageContract::normalizeConcrete(std::string_view tag) {
  const std::string_view trimmedTag = text::trimmed(tag);
  if (trimmedTag.empty() || trimmedTag.size() > 32) return std::nullopt;
  static const Regex shape(R"(^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8}){0,3}$)");
  if (!shape.matchesEntirely(trimmedTag)) return std::nullopt;

  std::vector<std::string_view> subtags;
  for (std::size_t start = 0; start <= trimmedTag.size();) {
    const auto dash = std::min(trimmedTag.find('-', start), trimmedTag.size());
    if (dash > start) subtags.push_back(trimmedTag.substr(start, dash - start));
    start = dash + 1;
  }
  const std::string primary = text::lowercased(subtags.front());
  if (std::ranges::find(forbiddenPrimarySubtags, primary) != forbiddenPrimarySubtags.end()) return std::nullopt;
  if (primary == "en") return "en";
  if (primary == "zh" || primary == "cmn") {
    bool traditional = false;
    bool macau = false;
    for (std::size_t i = 1; i < subtags.size(); ++i) {
      const std::string lower = text::lowercased(subtags[i]);
      traditional = traditional || lower == "hant" || lower == "tw" || lower == "hk";
      macau = macau || lower == "mo";
    }
    return traditional || macau ? "zh-Hant" : "zh-Hans";
  }
  if (primary == "ja" || primary == "ko") return primary;
  std::string result = primary;
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    result += '-';
    result += subtags[i].size() == 2 ? text::uppercased(subtags[i]) : std::string(subtags[i]);
  }
  return result;
}

}  // namespace roridud

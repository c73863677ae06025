#include "speech/model/VoiceProfileRules.hpp"

#include <algorithm>
#include <cstdint>

#include "base/Bytes.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "speech/model/SpeechScalars.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud::voice_rules {

bool isDigest(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool containsControl(std::string_view text) {
  return speechAnyScalar(text, [](char32_t c) { return text::isControl(c) || text::isFormat(c); });
}

std::optional<std::vector<std::string>> languageList(const std::vector<std::string>& languages, bool rejectDuplicates) {
  std::vector<std::string> sorted = languages;
  std::ranges::sort(sorted);
  const auto duplicates = std::ranges::unique(sorted);
  if (rejectDuplicates && !duplicates.empty()) return std::nullopt;
  sorted.erase(duplicates.begin(), duplicates.end());
  if (sorted.empty() || sorted.size() > 16) return std::nullopt;
  for (const auto& tag : sorted) {
    if (!VoiceLanguageContract::normalizeConcrete(tag)) return std::nullopt;
  }
  return sorted;
}

std::string lengthPrefixedDigest(const std::vector<std::string>& fields) {
  Bytes framed;
  for (const auto& field : fields) {
    const auto length = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<std::uint8_t>(length >> shift));
    framed.insert(framed.end(), field.begin(), field.end());
  }
  return crypto::sha256Hex(framed);
}

std::string joined(const std::vector<std::string>& fields, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += separator;
    out += fields[i];
  }
  return out;
}

}  // namespace roridud::voice_rules

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Checks shared by voice profiles, receipts, catalogs and render descriptors, so that each rule exists once.
namespace roridud::voice_rules {

inline constexpr std::string_view provider = "fish";
inline constexpr std::string_view providerModel = "s2-pro";
inline constexpr long long sampleRate = 24000;

// 64 lowercase hexadecimal digits and nothing else.
[[nodiscard]] bool isDigest(std::string_view text);
// True when a scalar has the general category Cc or Cf.
[[nodiscard]] bool containsControl(std::string_view text);
// Deduplicated and sorted ascending (code-point order), 1 to 16 entries, each accepted by the language
// contract; nothing otherwise. `rejectDuplicates` refuses a list that holds one twice instead of merging.
[[nodiscard]] std::optional<std::vector<std::string>> languageList(const std::vector<std::string>& languages,
                                                                   bool rejectDuplicates);
// Each field as its UTF-8 byte count, 4 bytes big-endian, then its bytes; the lowercase hexadecimal SHA-256.
[[nodiscard]] std::string lengthPrefixedDigest(const std::vector<std::string>& fields);
// The fields joined with `separator`.
[[nodiscard]] std::string joined(const std::vector<std::string>& fields, std::string_view separator);

}  // namespace roridud::voice_rules

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace roridud {

class JSONValue;

// SHA-256 over the UTF-8 fields joined by U+001F (nothing before the first or after the last), as 64 lower-case
// hexadecimal digits: the form of every digest of the voice turn's tool records.
[[nodiscard]] std::string voiceTurnFieldDigest(std::initializer_list<std::string_view> fields);

// SHA-256 of the canonical JSON of `value` (sorted keys, "/" unescaped); of empty input when it has none.
[[nodiscard]] std::string canonicalJSONDigest(const JSONValue& value);

}  // namespace roridud

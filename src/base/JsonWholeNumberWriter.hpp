#pragma once

#include <string>

#include "base/Json.hpp"

namespace roridud::json {

// The canonical writer with one difference, for the JSON value model's text: a double that is a whole number is
// written in plain digits at any magnitude (1e20 as "100000000000000000000", never "1e+20"). The canonical writer
// itself keeps the exponent form above 2^53 that the digests pinned on it were computed with.
[[nodiscard]] std::string writeWholeNumbersAsDigits(const Value& value, WriteOptions options = {});

}  // namespace roridud::json

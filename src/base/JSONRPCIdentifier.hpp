#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/JSONValue.hpp"

namespace roridud {

// A JSON-RPC request id as a plain string key and back, without loss, so that ids can index maps and be stored,
// and an id echoed to the peer is the id it sent. Two shapes: "n:" and the canonical decimal text of an integer
// of magnitude at most 2^53 - 1, and "s:" and the padded standard Base64 of a string id of at most 512 UTF-8
// bytes. Stateless.
struct JSONRPCIdentifier {
  static constexpr double largestExactInteger = 9007199254740991.0;
  static constexpr std::size_t longestStringID = 512;

  // Nothing for a fractional, non-finite or too large number, a string of more than 512 bytes, and every other
  // case. -0 and 5.0 key as 0 and 5.
  [[nodiscard]] static std::optional<std::string> key(const JSONValue& id);
  // Nothing unless `key` is exactly what `key` writes for some id.
  [[nodiscard]] static std::optional<JSONValue> value(std::string_view key);
};

}  // namespace roridud

#pragma once

#include <memory>
#include <string_view>

#include "base/JsonFwd.hpp"

namespace roridud {

// A JSON value as the agent loop reads event frames, tool arguments and context search outputs: null, a
// Boolean, a number (always a double: 2, 2.0 and 2e0 are one value, and an integer beyond 2^53 keeps only a
// double's precision), a string, an array or an object. Equality compares kind and payload recursively (object
// members as a map, array elements in order, numbers as doubles). Immutable; copies share the tree.
// Threading: a plain value, usable from any thread.
class JSONValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  // The JSON null.
  JSONValue();

  // Strict RFC 8259 text (the kit's strict reader: repeated keys, a byte-order mark, ill-formed UTF-8 and
  // trailing bytes are refused). Throws json::JsonException.
  [[nodiscard]] static JSONValue parse(std::string_view text);
  // The same value with every number made a double.
  [[nodiscard]] static JSONValue from(const json::Value& value);

  [[nodiscard]] Kind kind() const noexcept;
  // The tree, every number a double; write it with the canonical writer to encode it.
  [[nodiscard]] const json::Value& value() const noexcept { return *value_; }

  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  explicit JSONValue(std::shared_ptr<const json::Value> value) : value_(std::move(value)) {}

  std::shared_ptr<const json::Value> value_;
};

}  // namespace roridud

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFwd.hpp"

namespace roridud {

// The one in-memory model of an arbitrary JSON document: what providers, the agent loop's tool calls and their
// outputs and every free-form JSON carry. Six cases: a Boolean, a number (always a double: 2, 2.0 and 2e0 are
// one value, and an integer beyond 2^53 keeps only a double's precision), a string, an array, an object (member
// order carries no meaning) and null.
//
// Equality is per case: numbers compare numerically (0 equals -0, NaN equals nothing), strings and object keys as
// Unicode text (canonically equivalent spellings are equal), arrays in order, objects as maps. Hashing agrees
// with it. Immutable; copies share the tree. Threading: a plain value, usable from any thread.
class JSONValue {
 public:
  enum class Kind { boolean, number, string, array, object, null };

  // The JSON null.
  JSONValue();

  [[nodiscard]] static JSONValue boolean(bool value);
  [[nodiscard]] static JSONValue number(double value);
  [[nodiscard]] static JSONValue string(std::string value);
  [[nodiscard]] static JSONValue array(const std::vector<JSONValue>& elements);
  [[nodiscard]] static JSONValue object(const std::map<std::string, JSONValue>& members);

  // Strict RFC 8259 text (the kit's strict reader: repeated keys, a byte-order mark, ill-formed UTF-8, a number
  // beyond a double's range and trailing bytes are refused). Throws json::JsonException.
  [[nodiscard]] static JSONValue parse(std::string_view text);
  // The same value with every number made a double.
  [[nodiscard]] static JSONValue from(const json::Value& value);

  [[nodiscard]] Kind kind() const noexcept;
  // The tree, every number a double; write it with the canonical writer to encode it.
  [[nodiscard]] const json::Value& value() const noexcept { return *value_; }

  // Compact JSON text: no whitespace, an integral number without a fraction (7, not 7.0), "/" written as "\/",
  // members in byte order of their keys. Throws json::JsonException (nonFiniteNumber) when a NaN or an infinity
  // is anywhere in the value: nothing is written then.
  [[nodiscard]] std::string encoded() const;

  [[nodiscard]] std::size_t hash() const noexcept;

  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  explicit JSONValue(std::shared_ptr<const json::Value> value) : value_(std::move(value)) {}

  std::shared_ptr<const json::Value> value_;
};

}  // namespace roridud

template <>
struct std::hash<roridud::JSONValue> {
  std::size_t operator()(const roridud::JSONValue& value) const noexcept { return value.hash(); }
};

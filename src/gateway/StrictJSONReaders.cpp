#include "gateway/StrictJSONReaders.hpp"

#include <cmath>
#include <limits>

#include "base/Json.hpp"

namespace roridud {

namespace {

// 2^63 and 2^64 are exact doubles; a double is in range when it lies below them.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

std::optional<double> integralDouble(const json::Value& value) {
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::int64_t> StrictJSONInteger::parse(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case json::Value::value_t::number_integer: return value->get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto number = value->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case json::Value::value_t::number_float: {
      const auto number = integralDouble(*value);
      if (!number || *number < -twoTo63 || *number >= twoTo63) return std::nullopt;
      return static_cast<std::int64_t>(*number);
    }
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> StrictJSONUInt64::parse(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case json::Value::value_t::number_integer: {
      const auto number = value->get<std::int64_t>();
      if (number < 0) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    case json::Value::value_t::number_unsigned: return value->get<std::uint64_t>();
    case json::Value::value_t::number_float: {
      const auto number = integralDouble(*value);
      if (!number || *number < 0.0 || *number >= twoTo64) return std::nullopt;
      return static_cast<std::uint64_t>(*number);
    }
    default: return std::nullopt;
  }
}

std::optional<bool> StrictJSONBoolean::parse(const json::Value* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> boundedString(const json::Value* value, std::size_t maximumBytes,
                                         std::optional<std::string> defaultValue) {
  if (value == nullptr) return defaultValue;
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > maximumBytes) return std::nullopt;
  return text;
}

const json::Value* memberOf(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace roridud

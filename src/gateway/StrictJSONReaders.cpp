#include "gateway/StrictJSONReaders.hpp"

namespace roridud {

namespace {

// The kit's typed reader holds the one rule for integers on the wire: the parser reads them exactly from the
// literal's text, so a number kept as a double is never taken for an integer (save zero), however close it is.
template <class Int>
std::optional<Int> strictIntegerOf(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  try {
    return json::as<Int>(*value);
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> StrictJSONInteger::parse(const json::Value* value) {
  return strictIntegerOf<std::int64_t>(value);
}

std::optional<std::uint64_t> StrictJSONUInt64::parse(const json::Value* value) {
  return strictIntegerOf<std::uint64_t>(value);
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

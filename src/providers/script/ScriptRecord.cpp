/*
 * Reads single members out of a script's record through one shared lookup, so that a record that
 * is no object, a missing key and a wrongly typed value all come out as nothing instead of an
 * error.
 */
#include "providers/script/ScriptRecord.hpp"

#include <cmath>

#include "base/Json.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

const json::Value* member(const JSONValue& record, const char* key) {
  const json::Value& value = record.value();
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> ScriptRecord::string(const JSONValue& record, const char* key) {
  const json::Value* value = member(record, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> ScriptRecord::whole(const JSONValue& record, const char* key) {
  const json::Value* value = member(record, key);
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  // The bounds are -2^63, which fits, and 2^63, which does not, hence < and >=; casting a double
  // outside them would be undefined. So 3.0 gives 3, while 3.5 gives nothing.
  if (!std::isfinite(number) || std::floor(number) != number || number < -9223372036854775808.0 ||
      number >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

std::optional<std::string> ScriptRecord::safeDetail(const JSONValue& record) {
  std::string detail = SafeSpeechPolicy::sanitize(string(record, "detail").value_or(std::string()), 120, std::nullopt);
  if (detail.empty()) return std::nullopt;
  return detail;
}

}  // namespace roridud

#include "base/JSONValue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Json.hpp"
#include "base/JsonWholeNumberWriter.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

json::Value withDoubleNumbers(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return json::Value(value.get<double>());
    case json::Value::value_t::array: {
      json::Value array = json::Value::array();
      for (const auto& element : value) array.push_back(withDoubleNumbers(element));
      return array;
    }
    case json::Value::value_t::object: {
      json::Value object = json::Value::object();
      for (const auto& [key, member] : value.items()) object[key] = withDoubleNumbers(member);
      return object;
    }
    default:
      return value;
  }
}

const std::shared_ptr<const json::Value>& nullTree() {
  static const auto tree = std::make_shared<const json::Value>(nullptr);
  return tree;
}

JSONValue::Kind kindOf(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean:
      return JSONValue::Kind::boolean;
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return JSONValue::Kind::number;
    case json::Value::value_t::string:
      return JSONValue::Kind::string;
    case json::Value::value_t::array:
      return JSONValue::Kind::array;
    case json::Value::value_t::object:
      return JSONValue::Kind::object;
    default:
      return JSONValue::Kind::null;
  }
}

// Members ordered by their keys' composed form, so that two objects whose keys differ only in their Unicode
// spelling line up member by member. Keys already composed (nearly all) are not copied into a new form.
std::vector<std::pair<std::string, const json::Value*>> composedMembers(const json::Value& object) {
  std::vector<std::pair<std::string, const json::Value*>> members;
  members.reserve(object.size());
  for (const auto& [key, member] : object.items()) {
    members.emplace_back(text::isNfc(key) ? key : text::nfc(key), &member);
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  const JSONValue::Kind kind = kindOf(a);
  if (kind != kindOf(b)) return false;
  switch (kind) {
    case JSONValue::Kind::boolean:
      return a.get<bool>() == b.get<bool>();
    case JSONValue::Kind::number:
      return a.get<double>() == b.get<double>();
    case JSONValue::Kind::string:
      return text::canonicallyEqual(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case JSONValue::Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) return false;
      }
      return true;
    }
    case JSONValue::Kind::object: {
      if (a.size() != b.size()) return false;
      // Byte-equal keys are the common case: walk both maps in step and fall back only on a mismatch.
      bool sameKeys = true;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key()) {
          sameKeys = false;
          break;
        }
        if (!sameValue(i.value(), j.value())) return false;
      }
      if (sameKeys) return true;
      const auto left = composedMembers(a);
      const auto right = composedMembers(b);
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].first != right[i].first || !sameValue(*left[i].second, *right[i].second)) return false;
      }
      return true;
    }
    case JSONValue::Kind::null:
      return true;
  }
  return false;
}

std::size_t combined(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t textHash(const std::string& value) {
  return text::isNfc(value) ? std::hash<std::string>{}(value) : std::hash<std::string>{}(text::nfc(value));
}

std::size_t hashOf(const json::Value& value) {
  const JSONValue::Kind kind = kindOf(value);
  const auto tag = static_cast<std::size_t>(kind == JSONValue::Kind::null ? 0 : static_cast<int>(kind) + 1);
  switch (kind) {
    case JSONValue::Kind::boolean:
      return combined(tag, std::hash<bool>{}(value.get<bool>()));
    case JSONValue::Kind::number: {
      const double number = value.get<double>();
      return combined(tag, std::hash<double>{}(number == 0 ? 0.0 : number));
    }
    case JSONValue::Kind::string:
      return combined(tag, textHash(value.get_ref<const std::string&>()));
    case JSONValue::Kind::array: {
      std::size_t seed = tag;
      for (const auto& element : value) seed = combined(seed, hashOf(element));
      return seed;
    }
    case JSONValue::Kind::object: {
      // A sum of the members' hashes does not depend on their order.
      std::size_t sum = 0;
      for (const auto& [key, member] : value.items()) sum += combined(textHash(key), hashOf(member));
      return combined(tag, sum);
    }
    case JSONValue::Kind::null:
      return tag;
  }
  return tag;
}

}  // namespace

JSONValue::JSONValue() : value_(nullTree()) {}

JSONValue JSONValue::boolean(bool value) { return JSONValue(std::make_shared<const json::Value>(value)); }

JSONValue JSONValue::number(double value) { return JSONValue(std::make_shared<const json::Value>(value)); }

JSONValue JSONValue::string(std::string value) {
  return JSONValue(std::make_shared<const json::Value>(std::move(value)));
}

JSONValue JSONValue::array(const std::vector<JSONValue>& elements) {
  json::Value array = json::Value::array();
  for (const auto& element : elements) array.push_back(element.value());
  return JSONValue(std::make_shared<const json::Value>(std::move(array)));
}

JSONValue JSONValue::object(const std::map<std::string, JSONValue>& members) {
  json::Value object = json::Value::object();
  for (const auto& [key, member] : members) object[key] = member.value();
  return JSONValue(std::make_shared<const json::Value>(std::move(object)));
}

JSONValue JSONValue::parse(std::string_view text) { return from(json::parse(text)); }

JSONValue JSONValue::from(const json::Value& value) {
  return JSONValue(std::make_shared<const json::Value>(withDoubleNumbers(value)));
}

JSONValue::Kind JSONValue::kind() const noexcept { return kindOf(*value_); }

// An integral number is written without a fraction or exponent at any magnitude.
std::string JSONValue::encoded() const { return json::writeWholeNumbersAsDigits(*value_, {.escapeSlashes = true}); }

std::size_t JSONValue::hash() const noexcept { return hashOf(*value_); }

bool operator==(const JSONValue& a, const JSONValue& b) { return sameValue(*a.value_, *b.value_); }

}  // namespace roridud

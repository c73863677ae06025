#include "agentloop/model/JSONValue.hpp"

#include "base/Json.hpp"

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

}  // namespace

JSONValue::JSONValue() : value_(nullTree()) {}

JSONValue JSONValue::parse(std::string_view text) { return from(json::parse(text)); }

JSONValue JSONValue::from(const json::Value& value) {
  return JSONValue(std::make_shared<const json::Value>(withDoubleNumbers(value)));
}

JSONValue::Kind JSONValue::kind() const noexcept {
  switch (value_->type()) {
    case json::Value::value_t::boolean:
      return Kind::boolean;
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return Kind::number;
    case json::Value::value_t::string:
      return Kind::string;
    case json::Value::value_t::array:
      return Kind::array;
    case json::Value::value_t::object:
      return Kind::object;
    default:
      return Kind::null;
  }
}

bool operator==(const JSONValue& a, const JSONValue& b) { return *a.value_ == *b.value_; }

}  // namespace roridud

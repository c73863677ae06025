#pragma once

#include <set>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

enum class SensitiveDataClass { passwordOrSecret, accessToken, privateKey, paymentCard, email, phone, address };

template <>
struct RawValues<SensitiveDataClass> {
  static constexpr std::string_view typeName = "SensitiveDataClass";
  static constexpr std::pair<SensitiveDataClass, std::string_view> entries[] = {
      {SensitiveDataClass::passwordOrSecret, "passwordOrSecret"}, {SensitiveDataClass::accessToken, "accessToken"},
      {SensitiveDataClass::privateKey, "privateKey"},             {SensitiveDataClass::paymentCard, "paymentCard"},
      {SensitiveDataClass::email, "email"},                       {SensitiveDataClass::phone, "phone"},
      {SensitiveDataClass::address, "address"}};
};

// Secrets and personal data that must not leave the machine or be learned: a text in which any class is found
// is refused whole by its callers.
// Threading: pure; the patterns are compiled once, safely under concurrent first use; any thread.
namespace SensitiveDataFilter {

// Every class found anywhere in the text; empty when it is clean.
[[nodiscard]] std::set<SensitiveDataClass> classify(std::string_view text);

// Whether some card-shaped number of 13 to 19 digits in the text passes the Luhn check.
[[nodiscard]] bool containsLuhnCard(std::string_view text);

}  // namespace SensitiveDataFilter
}  // namespace roridud

#pragma once

#include <string>
#include <string_view>

#include "base/JsonFwd.hpp"

namespace roridud {

// The label of the privacy epoch under which responses are stored ("privacy-7-open"). Holders only compare
// labels for equality; a label always passes the identifier rule under the field name "privacy_epoch".
class ResponsePrivacyEpoch {
 public:
  // Throws `Error<ResponseEnvelopeValidationError>` when the text fails the identifier rule.
  explicit ResponsePrivacyEpoch(std::string value);

  [[nodiscard]] const std::string& value() const noexcept { return value_; }

  // The bare string.
  [[nodiscard]] json::Value toJson() const;
  // A string that fails the identifier rule is an invalidValue error "invalid privacy epoch".
  [[nodiscard]] static ResponsePrivacyEpoch fromJson(const json::Value& value);

  friend bool operator==(const ResponsePrivacyEpoch& a, const ResponsePrivacyEpoch& b);

 private:
  std::string value_;
};

}  // namespace roridud

template <>
struct std::hash<roridud::ResponsePrivacyEpoch> {
  std::size_t operator()(const roridud::ResponsePrivacyEpoch& epoch) const;
};

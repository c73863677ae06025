#include "response/model/ResponsePrivacyEpoch.hpp"

#include <exception>
#include <utility>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"

namespace roridud {

ResponsePrivacyEpoch::ResponsePrivacyEpoch(std::string value) : value_(std::move(value)) {
  ResponseEnvelopeValidation::validateIdentifier(value_, "privacy_epoch");
}

json::Value ResponsePrivacyEpoch::toJson() const {
  return json::Value(value_);
}

ResponsePrivacyEpoch ResponsePrivacyEpoch::fromJson(const json::Value& value) {
  auto text = json::as<std::string>(value);
  try {
    return ResponsePrivacyEpoch(std::move(text));
  } catch (const Error<ResponseEnvelopeValidationError>&) {
    throw json::JsonException(json::JsonError::invalidValue, "invalid privacy epoch");
  }
}

bool operator==(const ResponsePrivacyEpoch& a, const ResponsePrivacyEpoch& b) {
  return text::canonicallyEqual(a.value_, b.value_);
}

}  // namespace roridud

std::size_t std::hash<roridud::ResponsePrivacyEpoch>::operator()(const roridud::ResponsePrivacyEpoch& epoch) const {
  return std::hash<std::string>{}(roridud::text::nfc(epoch.value()));
}

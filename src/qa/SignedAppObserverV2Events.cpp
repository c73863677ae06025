#include "qa/SignedAppObserverV2Events.hpp"

#include "base/Json.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {

namespace observer {

// The patterns are fixed ASCII classes, checked byte by byte: every event of the trace passes through here on
// the main thread, and a regular expression per field would cost more than the rest of the line's encoding.
namespace {

bool isObserverLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isObserverAlphanumeric(char c) { return isObserverLowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isToken(std::string_view value) {
  if (value.empty() || value.size() > 96 || !(value[0] >= 'a' && value[0] <= 'z')) return false;
  for (const char c : value) {
    if (!isObserverLowerOrDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool isIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 128 || !isObserverAlphanumeric(value[0])) return false;
  for (const char c : value) {
    if (!isObserverAlphanumeric(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

bool isDecimalNanoseconds(std::string_view value) {
  if (value.empty() || value.size() > 20 || value[0] < '1' || value[0] > '9') return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DocumentHeader DocumentHeader::decode(const json::Value& document) {
  return {json::get<std::int64_t>(document, "schema_version"), json::get<std::string>(document, "kind"),
          json::get<bool>(document, "content_free"),       json::get<std::string>(document, "campaign_id"),
          json::get<std::string>(document, "nonce"),       json::get<std::string>(document, "scenario_plan_sha256")};
}

bool DocumentHeader::fits(std::int64_t schema, std::string_view documentKind) const {
  return schemaVersion == schema && kind == documentKind && contentFree && isIdentifier(campaignID) &&
         qa::isDigestHex(nonce) && qa::isDigestHex(scenarioPlanSHA256);
}

}  // namespace observer

namespace {

bool observerTextObeys(observer::AttributeRule rule, const std::string& value) {
  switch (rule) {
    case observer::AttributeRule::token: return observer::isToken(value);
    case observer::AttributeRule::digest: return qa::isDigestHex(value);
    case observer::AttributeRule::identifier: return observer::isIdentifier(value);
    case observer::AttributeRule::nanoseconds: return observer::isDecimalNanoseconds(value);
    case observer::AttributeRule::nonNegative:
    case observer::AttributeRule::flag: return false;
  }
  return false;
}

}  // namespace

bool observer::isValid(const SignedAppObserverV2Attributes& attributes) {
  for (const auto& field : observer::kAttributeFields) {
    const bool fits = std::visit(
        [&](auto member) {
          const auto& value = attributes.*member;
          if (!value) return true;
          using Value = typename std::remove_cvref_t<decltype(value)>::value_type;
          if constexpr (std::is_same_v<Value, std::string>) {
            return observerTextObeys(field.rule, *value);
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            return field.rule == observer::AttributeRule::nonNegative && *value >= 0;
          } else {
            return field.rule == observer::AttributeRule::flag;
          }
        },
        field.member);
    if (!fits) return false;
  }
  return true;
}

json::Value observer::toJson(const SignedAppObserverV2Attributes& attributes) {
  json::Value object = json::Value::object();
  for (const auto& field : observer::kAttributeFields) {
    std::visit(
        [&](auto member) {
          if (const auto& value = attributes.*member) object[std::string(field.key)] = *value;
        },
        field.member);
  }
  return object;
}

}  // namespace roridud

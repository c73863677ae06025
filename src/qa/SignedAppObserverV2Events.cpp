/*
 * Proves the observer trace's values by fixed character classes, lengths and ranges, and writes
 * the present attributes as JSON. The checks answer with a bool, so the caller chooses how to
 * refuse. Both attribute functions walk kAttributeFields, so a new row there is checked and
 * written without a change here, as long as its member has one of the variant's three types.
 * Checking and writing are separate steps: toJson does not call isValid.
 */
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

// The first character is tested apart because the loop's class is wider: "a1" passes, while "1a"
// and "_a" fail on their first byte.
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

// This proves form, not magnitude: "0" and "007" fail on the first digit, and a 20-digit value can
// pass though it is beyond 64 bits.
bool isDecimalNanoseconds(std::string_view value) {
  if (value.empty() || value.size() > 20 || value[0] < '1' || value[0] > '9') return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The class has no slash, so a passing name is a single path component; a name such as ".ready"
// fails on its first character.
bool isFixtureLeaf(std::string_view name) {
  if (name.empty() || name.size() > 160 || name == "." || name == ".." || !isObserverAlphanumeric(name[0])) {
    return false;
  }
  for (const char c : name) {
    if (!isObserverAlphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::array<qa::DocumentField<DocumentHeader>, 6> DocumentHeader::fields(std::int64_t schema,
                                                                      std::string_view documentKind,
                                                                      CampaignForms forms) {
  const bool proven = forms == CampaignForms::proven;
  return {{
      {.key = "schema_version", .member = &DocumentHeader::schemaVersion, .minimum = schema, .maximum = schema},
      {.key = "kind", .member = &DocumentHeader::kind, .equals = documentKind},
      {.key = "content_free", .member = &DocumentHeader::contentFree, .minimum = 1},
      {.key = "campaign_id", .member = &DocumentHeader::campaignID, .form = proven ? isIdentifier : nullptr},
      {.key = "nonce", .member = &DocumentHeader::nonce, .form = proven ? qa::isDigestHex : nullptr},
      {.key = "scenario_plan_sha256",
       .member = &DocumentHeader::scenarioPlanSHA256,
       .form = proven ? qa::isDigestHex : nullptr},
  }};
}

}  // namespace observer

namespace {

bool observerTextObeys(observer::AttributeRule rule, const std::string& value) {
  switch (rule) {
    case observer::AttributeRule::token: return observer::isToken(value);
    case observer::AttributeRule::digest: return qa::isDigestHex(value);
    case observer::AttributeRule::identifier: return observer::isIdentifier(value);
    case observer::AttributeRule::nanoseconds: return observer::isDecimalNanoseconds(value);
    // These rules describe integers and booleans. A table row that gave one of them to a text
    // member would make a present value invalid instead of letting it through unchecked.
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
            // A count of 0 passes and -1 fails; an integer under a text rule fails whatever its
            // value.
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
          // The test is on the optional, not on its value, so a present false or 0 is written,
          // while an absent field leaves no key at all, not a null.
          if (const auto& value = attributes.*member) object[std::string(field.key)] = *value;
        },
        field.member);
  }
  return object;
}

}  // namespace roridud

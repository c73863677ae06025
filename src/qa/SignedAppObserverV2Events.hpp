#pragma once

#include <array>
#include <type_traits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "qa/QADocumentFields.hpp"

// How the observer trace checks and writes the product events' attributes (their words are in
// foundation/SignedAppObserverV2ProductEvents.hpp), and the text receipts' status codes.
namespace roridud {

namespace observer {

// Every present field obeys its rule (the empty set is valid).
[[nodiscard]] bool isValid(const SignedAppObserverV2Attributes& attributes);
// The present fields under their trace keys; {} when none is present.
[[nodiscard]] json::Value toJson(const SignedAppObserverV2Attributes& attributes);

// What a present attribute must be.
enum class AttributeRule {
  token,           // "^[a-z][a-z0-9_.-]{0,95}$"
  digest,          // "^[0-9a-f]{64}$"
  identifier,      // "^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$"
  nanoseconds,     // "^[1-9][0-9]{0,19}$"
  nonNegative,     // an integer of at least 0
  flag,            // any boolean
};

struct AttributeField {
  std::string_view key;
  AttributeRule rule;
  std::variant<std::optional<std::string> SignedAppObserverV2Attributes::*,
               std::optional<std::int64_t> SignedAppObserverV2Attributes::*,
               std::optional<bool> SignedAppObserverV2Attributes::*>
      member;
};

using A = SignedAppObserverV2Attributes;
// The one table of the attributes: their trace keys, rules and fields, in declaration order.
inline constexpr std::array<AttributeField, 26> kAttributeFields = {{
    {"action", AttributeRule::token, &A::action},
    {"count", AttributeRule::nonNegative, &A::count},
    {"device_digest", AttributeRule::digest, &A::deviceDigest},
    {"digest", AttributeRule::digest, &A::digest},
    {"duration_ns", AttributeRule::nanoseconds, &A::durationNanoseconds},
    {"edge", AttributeRule::token, &A::edge},
    {"effect_kind", AttributeRule::token, &A::effectKind},
    {"generation_id", AttributeRule::identifier, &A::generationID},
    {"gesture", AttributeRule::token, &A::gesture},
    {"mutated", AttributeRule::flag, &A::mutated},
    {"outcome", AttributeRule::token, &A::outcome},
    {"pid", AttributeRule::nonNegative, &A::pid},
    {"reason", AttributeRule::token, &A::reason},
    {"response_mode", AttributeRule::token, &A::responseMode},
    {"response_surface", AttributeRule::token, &A::responseSurface},
    {"route_digest", AttributeRule::digest, &A::routeDigest},
    {"sample_index", AttributeRule::nonNegative, &A::sampleIndex},
    {"selection_scope", AttributeRule::token, &A::selectionScope},
    {"session_kind", AttributeRule::token, &A::sessionKind},
    {"status_code", AttributeRule::token, &A::statusCode},
    {"success", AttributeRule::flag, &A::success},
    {"target_digest", AttributeRule::digest, &A::targetDigest},
    {"value_digest", AttributeRule::digest, &A::valueDigest},
    {"visible", AttributeRule::flag, &A::visible},
    {"voice_profile", AttributeRule::token, &A::voiceProfile},
    {"zero_egress", AttributeRule::flag, &A::zeroEgress},
}};

// The patterns every observer document proves its fields by (whole-value matches).
[[nodiscard]] bool isToken(std::string_view value);
[[nodiscard]] bool isIdentifier(std::string_view value);
[[nodiscard]] bool isDecimalNanoseconds(std::string_view value);

// The file-name rule of the runner's fixture documents and capture files: "^[A-Za-z0-9][A-Za-z0-9._-]{0,159}$",
// and neither "." nor "..".
[[nodiscard]] bool isFixtureLeaf(std::string_view name);

// The members every observer document opens with: its schema, its kind, its content-free flag and the campaign
// it belongs to ("campaign_id", "nonce", "scenario_plan_sha256").
struct DocumentHeader {
  std::int64_t schemaVersion = 0;
  std::string kind;
  bool contentFree = false;
  std::string campaignID;
  std::string nonce;
  std::string scenarioPlanSHA256;

  // Whether the document itself proves the campaign's three values by their forms (a campaign identifier and
  // two bare lower-case SHA-256 digests), or leaves them to a comparison made later.
  enum class CampaignForms { proven, comparedLater };
  // The header's rows: this schema and kind, content-free, and the campaign's three values.
  [[nodiscard]] static std::array<qa::DocumentField<DocumentHeader>, 6> fields(std::int64_t schema,
                                                                              std::string_view documentKind,
                                                                              CampaignForms forms);
};

}  // namespace observer

// The outcome class of one text delivery, with the status code the trace writes.
enum class SignedAppObserverV2TextStatus { delivered, unsupportedTarget, secureTarget, focusDrift, clipboardUserRace };

template <>
struct RawValues<SignedAppObserverV2TextStatus> {
  using T = SignedAppObserverV2TextStatus;
  static constexpr std::string_view typeName = "SignedAppObserverV2TextStatus";
  static constexpr std::pair<T, std::string_view> entries[] = {{T::delivered, "delivered"},
                                                               {T::unsupportedTarget, "unsupported_target"},
                                                               {T::secureTarget, "secure_target"},
                                                               {T::focusDrift, "focus_drift"},
                                                               {T::clipboardUserRace, "clipboard_user_race"}};
};

}  // namespace roridud

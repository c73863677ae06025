#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "context/ContextSourceManifest.hpp"

namespace roridud {

// What a caller asks the hub; never stored.
// Threading: a plain value.
struct ContextQuery {
  std::string text;
  std::int64_t topK = 0;
  // Never empty for a query the hub searches: an empty set is refused, it does not mean "any".
  std::set<std::string> dataClasses;
  // For sources that search by meaning; empty when the caller has none.
  std::vector<double> embedding;
};

// Threading: a plain value.
struct ContextCitation {
  std::string sourceID;
  std::string recordID;
  std::string locator;
  std::string label;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextCitation fromJson(const json::Value& value);
  friend auto operator<=>(const ContextCitation&, const ContextCitation&) = default;
};

// What a retrieved text may do once it reaches a model: nothing but sit in the prompt as inert user context.
// Reading one from JSON always yields the canonical policy, so stored data cannot loosen it.
// Threading: a plain value.
struct UntrustedContextPolicy {
  static constexpr std::string_view untrustedUserContext = "untrusted_user_context";

  bool mayChangePolicy = false;
  bool mayApprove = false;
  bool mayCauseSideEffects = false;
  bool mayCreatePermanentMemory = false;
  std::string placement;

  [[nodiscard]] static UntrustedContextPolicy canonical() {
    return {false, false, false, false, std::string(untrustedUserContext)};
  }
  [[nodiscard]] bool isCanonical() const {
    return !mayChangePolicy && !mayApprove && !mayCauseSideEffects && !mayCreatePermanentMemory &&
           placement == untrustedUserContext;
  }
  [[nodiscard]] json::Value toJson() const;
  // The key must be present; its content is never consulted.
  [[nodiscard]] static UntrustedContextPolicy fromJson(const json::Value& value);
  friend bool operator==(const UntrustedContextPolicy&, const UntrustedContextPolicy&) = default;
};

// Threading: a plain value.
struct ContextHit {
  std::string sourceID;
  std::string recordID;
  std::string dataClass;
  std::string untrustedText;
  double relevance = 0;
  ContextCitation citation;
  std::string provenance;
  Date retrievedAt;
  std::optional<Date> validUntil;
  UntrustedContextPolicy policy;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextHit fromJson(const json::Value& value);
  friend bool operator==(const ContextHit&, const ContextHit&) = default;
};

enum class ContextSourceAvailabilityState { available, unavailable, timedOut, invalidResponse };

template <>
struct RawValues<ContextSourceAvailabilityState> {
  static constexpr std::string_view typeName = "ContextSourceAvailabilityState";
  static constexpr std::pair<ContextSourceAvailabilityState, std::string_view> entries[] = {
      {ContextSourceAvailabilityState::available, "available"},
      {ContextSourceAvailabilityState::unavailable, "unavailable"},
      {ContextSourceAvailabilityState::timedOut, "timed_out"},
      {ContextSourceAvailabilityState::invalidResponse, "invalid_response"}};
};

// Threading: a plain value.
struct ContextSourceAvailability {
  std::string sourceID;
  ContextSourceAvailabilityState state = ContextSourceAvailabilityState::available;
  // Hits the source contributed before fusion.
  std::int64_t resultCount = 0;
  std::string detail;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextSourceAvailability fromJson(const json::Value& value);
  friend bool operator==(const ContextSourceAvailability&, const ContextSourceAvailability&) = default;
};

// One source's result inside the hub; only the accepted answer has hits.
// Threading: a plain value.
struct ContextSourceOutcome {
  std::string sourceID;
  std::vector<ContextHit> hits;
  ContextSourceAvailabilityState state = ContextSourceAvailabilityState::available;
  std::string detail;
};

// Threading: a plain value.
struct ContextBundle {
  std::vector<ContextHit> hits;
  std::vector<ContextSourceAvailability> sources;
  std::int64_t softDeadlineMilliseconds = 0;
  double elapsedMilliseconds = 0;
  UntrustedContextPolicy policy = UntrustedContextPolicy::canonical();

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextBundle fromJson(const json::Value& value);
  friend bool operator==(const ContextBundle&, const ContextBundle&) = default;
};

namespace context_limits {
inline constexpr std::size_t maximumQueryBytes = 8192;
inline constexpr std::size_t maximumHitsPerSource = 50;
inline constexpr std::size_t maximumHitTextBytes = 16384;
inline constexpr std::size_t maximumAnswerTextBytes = 65536;
inline constexpr double maximumFutureSeconds = 300;
}  // namespace context_limits

// The check of one source's answer against its manifest, the classes asked of it and the current time; throws
// ContextSourceError invalidResponse with the sentence of the first rule it breaks.
void validateContextHits(const std::vector<ContextHit>& hits, const PersonalContextSourceManifest& manifest,
                         const std::set<std::string>& requestedClasses, Date now);

}  // namespace roridud

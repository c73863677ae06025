/*
 * Converts context hits, citations, source states and bundles to JSON and back, and checks a
 * source's answer against its limits. A bundle converts its hits and sources one by one, and a hit
 * does the same with its citation and policy, so a change to one shape reaches the JSON form of
 * those around it. Reading never takes a policy from the data. The validation works on decoded
 * hits and accepts or refuses an answer as a whole.
 */
#include "context/ContextValues.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "context/ContextSourceError.hpp"

namespace roridud {

json::Value ContextCitation::toJson() const {
  return json::Value{{"sourceID", sourceID}, {"recordID", recordID}, {"locator", locator}, {"label", label}};
}

// The braces fill the struct by position, so this order must follow the declaration: all four
// members are strings, and two swapped ones would compile and mix up their values.
ContextCitation ContextCitation::fromJson(const json::Value& value) {
  json::asObject(value);
  return {json::get<std::string>(value, "sourceID"), json::get<std::string>(value, "recordID"),
          json::get<std::string>(value, "locator"), json::get<std::string>(value, "label")};
}

// The four permissions are written as false whatever the members hold; only the placement is taken
// from the object.
json::Value UntrustedContextPolicy::toJson() const {
  return json::Value{{"mayChangePolicy", false},
                     {"mayApprove", false},
                     {"mayCauseSideEffects", false},
                     {"mayCreatePermanentMemory", false},
                     {"placement", placement}};
}

UntrustedContextPolicy UntrustedContextPolicy::fromJson(const json::Value& /*value*/) { return canonical(); }

json::Value ContextHit::toJson() const {
  json::Value object{{"sourceID", sourceID},
                     {"recordID", recordID},
                     {"dataClass", dataClass},
                     {"untrustedText", untrustedText},
                     {"relevance", relevance},
                     {"citation", citation.toJson()},
                     {"provenance", provenance},
                     {"retrievedAt", json::fromDate(retrievedAt)},
                     {"policy", policy.toJson()}};
  // An open-ended hit has no validUntil key at all, rather than a null; fromJson reads it as
  // optional to match.
  if (validUntil) object["validUntil"] = json::fromDate(*validUntil);
  return object;
}

ContextHit ContextHit::fromJson(const json::Value& value) {
  json::asObject(value);
  return ContextHit{json::get<std::string>(value, "sourceID"),
                    json::get<std::string>(value, "recordID"),
                    json::get<std::string>(value, "dataClass"),
                    json::get<std::string>(value, "untrustedText"),
                    json::get<double>(value, "relevance"),
                    ContextCitation::fromJson(json::getObject(value, "citation")),
                    json::get<std::string>(value, "provenance"),
                    json::get<Date>(value, "retrievedAt"),
                    json::getOptional<Date>(value, "validUntil"),
                    UntrustedContextPolicy::fromJson(json::member(value, "policy"))};
}

json::Value ContextSourceAvailability::toJson() const {
  return json::Value{
      {"sourceID", sourceID}, {"state", rawValueJson(state)}, {"resultCount", resultCount}, {"detail", detail}};
}

ContextSourceAvailability ContextSourceAvailability::fromJson(const json::Value& value) {
  json::asObject(value);
  return {json::get<std::string>(value, "sourceID"),
          rawValueFromJson<ContextSourceAvailabilityState>(json::member(value, "state")),
          json::get<std::int64_t>(value, "resultCount"), json::get<std::string>(value, "detail")};
}

json::Value ContextBundle::toJson() const {
  json::Value hitArray = json::Value::array();
  for (const ContextHit& hit : hits) hitArray.push_back(hit.toJson());
  json::Value sourceArray = json::Value::array();
  for (const ContextSourceAvailability& source : sources) sourceArray.push_back(source.toJson());
  return json::Value{{"hits", std::move(hitArray)},
                     {"sources", std::move(sourceArray)},
                     {"softDeadlineMilliseconds", softDeadlineMilliseconds},
                     {"elapsedMilliseconds", elapsedMilliseconds},
                     {"policy", policy.toJson()}};
}

ContextBundle ContextBundle::fromJson(const json::Value& value) {
  json::asObject(value);
  // Starts with empty lists and appends in array order, so hits and sources keep their order
  // through a round trip.
  ContextBundle bundle;
  for (const json::Value& hit : json::getArray(value, "hits")) bundle.hits.push_back(ContextHit::fromJson(hit));
  for (const json::Value& source : json::getArray(value, "sources")) {
    bundle.sources.push_back(ContextSourceAvailability::fromJson(source));
  }
  bundle.softDeadlineMilliseconds = json::get<std::int64_t>(value, "softDeadlineMilliseconds");
  bundle.elapsedMilliseconds = json::get<double>(value, "elapsedMilliseconds");
  bundle.policy = UntrustedContextPolicy::fromJson(json::member(value, "policy"));
  return bundle;
}

void validateContextHits(const std::vector<ContextHit>& hits, const PersonalContextSourceManifest& manifest,
                         const std::set<std::string>& requestedClasses, Date now) {
  // The count comes first, so the loop below sees at most 50 hits; an empty answer passes every
  // check.
  if (hits.size() > context_limits::maximumHitsPerSource) {
    throw context_source_error::invalidResponse("Too many context records.");
  }
  std::size_t totalBytes = 0;
  for (const ContextHit& hit : hits) {
    // One failed condition refuses the whole answer, not just the hit. The citation has to point
    // at the hit's own record, and the class has to be both held by the source and asked for. With
    // now at 1000 s, a hit retrieved at 1300 passes and one at 1301 does not; a validUntil of
    // exactly 1000 has already expired.
    const bool wellFormed =
        hit.sourceID == manifest.sourceID && manifest.dataClasses.contains(hit.dataClass) &&
        requestedClasses.contains(hit.dataClass) && hit.citation.sourceID == manifest.sourceID &&
        hit.citation.recordID == hit.recordID && !hit.citation.recordID.empty() && !hit.citation.locator.empty() &&
        !hit.citation.label.empty() && hit.untrustedText.size() <= context_limits::maximumHitTextBytes &&
        hit.retrievedAt.secondsSince(now) <= context_limits::maximumFutureSeconds &&
        (!hit.validUntil || *hit.validUntil > now) && hit.policy.isCanonical();
    if (!wellFormed) {
      throw context_source_error::invalidResponse("Missing citation, stale context, or invalid context policy.");
    }
    totalBytes += hit.untrustedText.size();
  }
  // Hits within their own limit can still be too much together: four texts of 16384 bytes make
  // exactly 65536 and pass, and one more byte in a fifth is refused.
  if (totalBytes > context_limits::maximumAnswerTextBytes) {
    throw context_source_error::invalidResponse("Context response exceeded the byte bound.");
  }
}

}  // namespace roridud

/*
 * Converts the set of identifiers and digests that pin down one pending interaction to JSON and
 * back, and hashes it for unordered containers. The member names written must match those read,
 * and a field added to the type has to be carried through both conversions and the hash.
 */
#include "foundation/PendingInteractionAuthority.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "base/Text.hpp"

namespace roridud {

json::Value PendingInteractionAuthority::toJson() const {
  return json::Value{{"runID", runID.toJson()},
                     {"bindingID", bindingID.toJson()},
                     {"generation", generation},
                     {"interactionID", interactionID.toJson()},
                     {"operationID", operationID.toJson()},
                     {"providerRequestID", providerRequestID},
                     {"providerEventID", providerEventID},
                     {"kind", rawValueJson(kind)},
                     {"schemaCanonicalDigest", schemaCanonicalDigest},
                     {"exactActionDigest", exactActionDigest}};
}

PendingInteractionAuthority PendingInteractionAuthority::fromJson(const json::Value& value) {
  // The result is not used; the call stands here to check the value's shape before any member is
  // looked up.
  json::asObject(value);
  return PendingInteractionAuthority{
      .runID = AgentRunID::fromJson(json::member(value, "runID")),
      .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
      .generation = json::get<std::uint64_t>(value, "generation"),
      .interactionID = StableRuntimeID<ProviderInteractionIDScope>::fromJson(json::member(value, "interactionID")),
      .operationID = AgentOperationID::fromJson(json::member(value, "operationID")),
      .providerRequestID = json::get<std::string>(value, "providerRequestID"),
      .providerEventID = json::get<std::string>(value, "providerEventID"),
      .kind = rawValueFromJson<ProviderInteractionKind>(json::member(value, "kind")),
      .schemaCanonicalDigest = json::get<std::string>(value, "schemaCanonicalDigest"),
      .exactActionDigest = json::get<std::string>(value, "exactActionDigest"),
  };
}

}  // namespace roridud

std::size_t std::hash<roridud::PendingInteractionAuthority>::operator()(
    const roridud::PendingInteractionAuthority& authority) const {
  // Combines the hashes of all ten fields, each consistent with its equality.
  std::size_t seed = 0;
  // The running seed feeds into each step through the shifts, so the order of the calls counts.
  // Plain XOR would cancel two equal field hashes to 0 and could not tell swapped values apart.
  // From seed 0 the first call leaves just the value plus the constant; unsigned overflow wraps
  // and is well defined.
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  // Texts are normalised first, so canonically equivalent spellings of a request or event ID land
  // in the same bucket.
  const auto text = [](const std::string& s) { return std::hash<std::string>{}(roridud::text::nfc(s)); };
  mix(std::hash<roridud::AgentRunID>{}(authority.runID));
  mix(std::hash<roridud::SessionBindingID>{}(authority.bindingID));
  mix(std::hash<std::uint64_t>{}(authority.generation));
  mix(std::hash<roridud::StableRuntimeID<roridud::ProviderInteractionIDScope>>{}(authority.interactionID));
  mix(std::hash<roridud::AgentOperationID>{}(authority.operationID));
  mix(text(authority.providerRequestID));
  mix(text(authority.providerEventID));
  // The enum is hashed through its numeric value, whereas the JSON form goes through rawValueJson.
  mix(std::hash<int>{}(static_cast<int>(authority.kind)));
  mix(text(authority.schemaCanonicalDigest));
  mix(text(authority.exactActionDigest));
  return seed;
}

#include "foundation/PendingInteractionRecord.hpp"

#include <utility>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

constexpr std::string_view interactionPrefix = "interaction";
constexpr std::string_view actionPrefix = "action";
constexpr std::string_view schemaPrefix = "schema";
constexpr std::string_view sessionOnlySchemaMaterial = "provider-session-only";

std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

bool presentAndNonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool schemaMatchesKind(const ProviderInteractionSchema& schema, ProviderInteractionKind kind) {
  return schema.isQuestion() ? kind == ProviderInteractionKind::question : kind == ProviderInteractionKind::approval;
}

// Swift's split(separator: "_", maxSplits: 1) with empty pieces omitted: empty pieces are dropped without
// counting as the cut, and everything after the first kept piece and its separator is the remainder.
std::vector<std::string_view> splitOnceAtUnderscore(std::string_view digest) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t index = 0; index < digest.size(); ++index) {
    if (digest[index] != '_') continue;
    const bool appended = index > start;
    if (appended) pieces.push_back(digest.substr(start, index - start));
    start = index + 1;
    if (appended) break;
  }
  if (start < digest.size()) pieces.push_back(digest.substr(start));
  return pieces;
}

}  // namespace

std::string PendingInteractionRecord::field(const std::optional<std::string_view>& value) {
  if (!value) return "nil";
  return "s" + std::to_string(value->size()) + ":" + std::string(*value);
}

std::string PendingInteractionRecord::stableValue(std::string_view prefix, std::string_view material) {
  return std::string(prefix) + "_" + crypto::sha256Hex(material).substr(0, 40);
}

std::string PendingInteractionRecord::schemaText(const ProviderInteractionSchema& schema) {
  return base64::encode(asBytes(json::write(schema.toJson(), {.escapeSlashes = true})));
}

PendingInteractionRecord PendingInteractionRecord::minted(PendingInteractionContent content) {
  PendingInteractionRecord record{
      std::move(content), StableRuntimeID<ProviderInteractionIDScope>(std::string(interactionPrefix)), std::string()};
  const std::string material = record.canonicalMaterial();
  record.id = StableRuntimeID<ProviderInteractionIDScope>(stableValue(interactionPrefix, material));
  record.exactActionDigest = stableValue(actionPrefix, material);
  return record;
}

std::string PendingInteractionRecord::canonicalMaterial() const {
  const std::string generationText = std::to_string(generation);
  const std::optional<std::string> schema =
      interactionSchema ? std::optional<std::string>(schemaText(*interactionSchema)) : std::nullopt;
  const std::optional<std::string_view> elements[] = {
      materialLabel,
      std::string_view(ownerID.rawValue()),
      std::string_view(runID.rawValue()),
      std::string_view(bindingID.rawValue()),
      std::string_view(generationText),
      rawValue(kind),
      view(operationID),
      std::string_view(providerRequestID),
      view(actionClass),
      view(providerEventID),
      view(schema),
  };
  std::string material;
  for (const auto& element : elements) {
    if (!material.empty()) material += "|";
    material += field(element);
  }
  return material;
}

bool PendingInteractionRecord::hasDerivedIdentity() const {
  const std::string material = canonicalMaterial();
  return text::canonicallyEqual(id.rawValue(), stableValue(interactionPrefix, material)) &&
         text::canonicallyEqual(exactActionDigest, stableValue(actionPrefix, material));
}

std::optional<PendingInteractionAuthority> PendingInteractionRecord::immutableAuthority() const {
  if (!hasDerivedIdentity()) return std::nullopt;
  if (providerRequestID.empty() || !presentAndNonEmpty(providerEventID) || !presentAndNonEmpty(actionClass) ||
      !presentAndNonEmpty(operationID)) {
    return std::nullopt;
  }
  if (interactionSchema && !schemaMatchesKind(*interactionSchema, kind)) return std::nullopt;
  const std::string schemaMaterial =
      interactionSchema ? schemaText(*interactionSchema) : std::string(sessionOnlySchemaMaterial);
  return PendingInteractionAuthority{
      .runID = runID,
      .bindingID = bindingID,
      .generation = generation,
      .interactionID = id,
      .operationID = AgentOperationID(*operationID),
      .providerRequestID = providerRequestID,
      .providerEventID = *providerEventID,
      .kind = kind,
      .schemaCanonicalDigest = stableValue(schemaPrefix, schemaMaterial),
      .exactActionDigest = exactActionDigest,
  };
}

std::string PendingInteractionRecord::approvalChallengeToken() const {
  const auto pieces = splitOnceAtUnderscore(exactActionDigest);
  const std::string_view last = pieces.empty() ? std::string_view(exactActionDigest) : pieces.back();
  return text::lowercased(text::graphemePrefix(last, 12));
}

bool PendingInteractionRecord::hasSameImmutableIdentity(const PendingInteractionRecord& other) const {
  if (!hasDerivedIdentity() || !other.hasDerivedIdentity()) return false;
  return text::canonicallyEqual(canonicalMaterial(), other.canonicalMaterial()) && id == other.id &&
         text::canonicallyEqual(exactActionDigest, other.exactActionDigest);
}

bool PendingInteractionRecord::permitsInlineAction() const {
  if (!immutableAuthority() || !interactionSchema) return false;
  return interactionSchema->permitsInlineAction() && schemaMatchesKind(*interactionSchema, kind);
}

json::Value PendingInteractionRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"runID", runID.toJson()},
                     {"bindingID", bindingID.toJson()},
                     {"generation", generation},
                     {"providerRequestID", providerRequestID},
                     {"kind", rawValueJson(kind)},
                     {"exactActionDigest", exactActionDigest},
                     {"prompt", prompt},
                     {"state", rawValueJson(state)},
                     {"expiresAt", json::fromDate(expiresAt)},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (providerEventID) object["providerEventID"] = *providerEventID;
  if (actionClass) object["actionClass"] = *actionClass;
  if (operationID) object["operationID"] = *operationID;
  if (interactionSchema) object["interactionSchema"] = interactionSchema->toJson();
  return object;
}

PendingInteractionRecord PendingInteractionRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  const auto decodeSchema = [&]() -> std::optional<ProviderInteractionSchema> {
    const json::Value* schema = json::optionalMember(value, "interactionSchema");
    if (schema == nullptr) return std::nullopt;
    return ProviderInteractionSchema::fromJson(*schema);
  };
  auto id = StableRuntimeID<ProviderInteractionIDScope>::fromJson(json::member(value, "id"));
  PendingInteractionContent content{
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .runID = AgentRunID::fromJson(json::member(value, "runID")),
      .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
      .generation = json::get<std::uint64_t>(value, "generation"),
      .providerRequestID = json::get<std::string>(value, "providerRequestID"),
      .kind = rawValueFromJson<ProviderInteractionKind>(json::member(value, "kind")),
      .providerEventID = json::getOptional<std::string>(value, "providerEventID"),
      .actionClass = json::getOptional<std::string>(value, "actionClass"),
      .operationID = json::getOptional<std::string>(value, "operationID"),
      .interactionSchema = decodeSchema(),
      .prompt = {},
      .state = ProviderInteractionState::acknowledged,
      .expiresAt = {},
      .createdAt = {},
      .updatedAt = {},
  };
  auto exactActionDigest = json::get<std::string>(value, "exactActionDigest");
  content.prompt = json::get<std::string>(value, "prompt");
  content.state = rawValueFromJson<ProviderInteractionState>(json::member(value, "state"));
  content.expiresAt = json::get<Date>(value, "expiresAt");
  content.createdAt = json::get<Date>(value, "createdAt");
  content.updatedAt = json::get<Date>(value, "updatedAt");
  return PendingInteractionRecord{std::move(content), std::move(id), std::move(exactActionDigest)};
}

}  // namespace roridud

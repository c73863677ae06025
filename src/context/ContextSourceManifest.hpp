#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

// Declaration order is rank order where the hub ranks by it (health, transport).
enum class PersonalContextTransport { localEncrypted, stdio, streamableHTTP };
enum class ContextReadCapability { semanticSearch, keywordSearch, records };
enum class ContextWriteCapability { upsertFacts, deleteRecords };
enum class ContextTrustZone { localPersonal, externalPersonal, organization, ephemeral };
enum class ContextSourceHealthState { healthy, degraded, unavailable };

template <>
struct RawValues<PersonalContextTransport> {
  static constexpr std::string_view typeName = "PersonalContextTransport";
  static constexpr std::pair<PersonalContextTransport, std::string_view> entries[] = {
      {PersonalContextTransport::localEncrypted, "local_encrypted"},
      {PersonalContextTransport::stdio, "stdio"},
      {PersonalContextTransport::streamableHTTP, "streamable_http"}};
};
template <>
struct RawValues<ContextReadCapability> {
  static constexpr std::string_view typeName = "ContextReadCapability";
  static constexpr std::pair<ContextReadCapability, std::string_view> entries[] = {
      {ContextReadCapability::semanticSearch, "semantic_search"},
      {ContextReadCapability::keywordSearch, "keyword_search"},
      {ContextReadCapability::records, "records"}};
};
template <>
struct RawValues<ContextWriteCapability> {
  static constexpr std::string_view typeName = "ContextWriteCapability";
  static constexpr std::pair<ContextWriteCapability, std::string_view> entries[] = {
      {ContextWriteCapability::upsertFacts, "upsert_facts"}, {ContextWriteCapability::deleteRecords, "delete_records"}};
};
template <>
struct RawValues<ContextTrustZone> {
  static constexpr std::string_view typeName = "ContextTrustZone";
  static constexpr std::pair<ContextTrustZone, std::string_view> entries[] = {
      {ContextTrustZone::localPersonal, "local_personal"},
      {ContextTrustZone::externalPersonal, "external_personal"},
      {ContextTrustZone::organization, "organization"},
      {ContextTrustZone::ephemeral, "ephemeral"}};
};
template <>
struct RawValues<ContextSourceHealthState> {
  static constexpr std::string_view typeName = "ContextSourceHealthState";
  static constexpr std::pair<ContextSourceHealthState, std::string_view> entries[] = {
      {ContextSourceHealthState::healthy, "healthy"},
      {ContextSourceHealthState::degraded, "degraded"},
      {ContextSourceHealthState::unavailable, "unavailable"}};
};

// Threading: a plain value.
struct ContextSourceHealth {
  ContextSourceHealthState state = ContextSourceHealthState::healthy;
  Date checkedAt;
  // Shown as the source's availability text when the state is unavailable and this is not empty.
  std::string detail;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextSourceHealth fromJson(const json::Value& value);
  friend bool operator==(const ContextSourceHealth&, const ContextSourceHealth&) = default;
};

// How one personal-context source declares itself: the hub decides from it whether, in which order and with how
// much of the query the source is asked.
// Threading: a plain value.
struct PersonalContextSourceManifest {
  std::string sourceID;
  std::string displayName;
  PersonalContextTransport transport = PersonalContextTransport::localEncrypted;
  // Where the source's credential is kept, never the credential.
  std::optional<std::string> authReference;
  std::set<ContextReadCapability> readCapabilities;
  std::set<ContextWriteCapability> writeCapabilities;
  ContextTrustZone trustZone = ContextTrustZone::localPersonal;
  std::set<std::string> dataClasses;
  bool supportsDelete = false;
  bool supportsCitations = false;
  // The source's own limit for its server requests; retrieval is bounded by the hub's deadline instead.
  std::int64_t timeoutMilliseconds = 0;
  std::string retentionPolicy;
  ContextSourceHealth health;

  // Reading demands every key but "authReference" (null reads as absent), ignores unknown keys, and throws
  // json::JsonException on an unknown stored value or a wrong type.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static PersonalContextSourceManifest fromJson(const json::Value& value);
  friend bool operator==(const PersonalContextSourceManifest&, const PersonalContextSourceManifest&) = default;
};

}  // namespace roridud

#include "foundation/ProviderCreateAttemptRecord.hpp"

#include <utility>

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

namespace {

ProviderCreateAttemptRecord moved(ProviderCreateAttemptRecord record, ProviderCreateAttemptState state,
                                  ProviderCreateCleanupDisposition disposition, Date now) {
  record.state = state;
  record.cleanupDisposition = disposition;
  record.updatedAt = now;
  return record;
}

}  // namespace

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::prepared(StableRuntimeID<ProviderCreateAttemptIDScope> id,
                                                                  OwnerID owner,
                                                                  const ProviderEffectAuthorization& authorization,
                                                                  const SessionProfile& profile,
                                                                  const SessionProjectReference& project, Date now) {
  return ProviderCreateAttemptRecord{
      .id = std::move(id),
      .ownerID = std::move(owner),
      .logicalGeneration = authorization.logicalGeneration(),
      .providerID = profile.providerID,
      .projectID = project.projectID,
      .projectPath = project.devicePath,
      .providerSessionID = std::nullopt,
      .state = ProviderCreateAttemptState::prepared,
      .cleanupDisposition = ProviderCreateCleanupDisposition::notRequired,
      .createdAt = now,
      .updatedAt = now,
  };
}

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::afterSessionCreated(
    std::string createdProviderSessionID, const ProviderEffectAuthorization& authorization, Date now) const {
  ProviderCreateAttemptRecord record = *this;
  record.providerSessionID = std::move(createdProviderSessionID);
  if (authorization.state() == ProviderEffectAuthorizationState::active) {
    return moved(std::move(record), ProviderCreateAttemptState::created, ProviderCreateCleanupDisposition::notRequired,
                 now);
  }
  return moved(std::move(record), ProviderCreateAttemptState::abandoned,
               ProviderCreateCleanupDisposition::providerDeleteUnsupported, now);
}

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::afterCreationFailed(
    const ProviderEffectAuthorization& authorization, Date now) const {
  if (authorization.hasEntered(ProviderEffectKind::create)) {
    return moved(*this, ProviderCreateAttemptState::outcomeUncertain,
                 ProviderCreateCleanupDisposition::exactSessionUnavailable, now);
  }
  const auto state = authorization.state() == ProviderEffectAuthorizationState::active
                         ? ProviderCreateAttemptState::failedBeforeEffect
                         : ProviderCreateAttemptState::cancelledBeforeEffect;
  return moved(*this, state, ProviderCreateCleanupDisposition::notRequired, now);
}

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::afterDispatchScheduled(Date now) const {
  return moved(*this, ProviderCreateAttemptState::dispatchScheduled, ProviderCreateCleanupDisposition::notRequired,
               now);
}

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::abandonedAfterCreation(Date now) const {
  if (state == ProviderCreateAttemptState::abandoned) return *this;
  return moved(*this, ProviderCreateAttemptState::abandoned,
               ProviderCreateCleanupDisposition::providerDeleteUnsupported, now);
}

json::Value ProviderCreateAttemptRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"logicalGeneration", logicalGeneration},
                     {"providerID", providerID},
                     {"projectID", projectID},
                     {"projectPath", projectPath},
                     {"state", rawValueJson(state)},
                     {"cleanupDisposition", rawValueJson(cleanupDisposition)},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (providerSessionID) object["providerSessionID"] = *providerSessionID;
  return object;
}

ProviderCreateAttemptRecord ProviderCreateAttemptRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return ProviderCreateAttemptRecord{
      .id = StableRuntimeID<ProviderCreateAttemptIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .logicalGeneration = json::get<std::uint64_t>(value, "logicalGeneration"),
      .providerID = json::get<std::string>(value, "providerID"),
      .projectID = json::get<std::string>(value, "projectID"),
      .projectPath = json::get<std::string>(value, "projectPath"),
      .providerSessionID = json::getOptional<std::string>(value, "providerSessionID"),
      .state = rawValueFromJson<ProviderCreateAttemptState>(json::member(value, "state")),
      .cleanupDisposition =
          rawValueFromJson<ProviderCreateCleanupDisposition>(json::member(value, "cleanupDisposition")),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud

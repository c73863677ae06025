#include "foundation/SpeechAttemptReceipt.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value SpeechAttemptReceipt::toJson() const {
  json::Value object{{"attemptID", attemptID}, {"queuedAt", json::fromDate(queuedAt)}};
  if (renderIdentity) object["renderIdentity"] = renderIdentity->toJson();
  if (playbackStartedAt) object["playbackStartedAt"] = json::fromDate(*playbackStartedAt);
  if (firstPlayedSampleAt) object["firstPlayedSampleAt"] = json::fromDate(*firstPlayedSampleAt);
  if (firstPlayedSampleHostTimeNanos) object["firstPlayedSampleHostTimeNanos"] = *firstPlayedSampleHostTimeNanos;
  if (playbackFinishedAt) object["playbackFinishedAt"] = json::fromDate(*playbackFinishedAt);
  if (routeDescription) object["routeDescription"] = *routeDescription;
  if (failureCode) object["failureCode"] = *failureCode;
  return object;
}

SpeechAttemptReceipt SpeechAttemptReceipt::fromJson(const json::Value& value) {
  json::asObject(value);
  const auto decodeIdentity = [&]() -> std::optional<SpeechRenderAttemptIdentity> {
    const json::Value* identity = json::optionalMember(value, "renderIdentity");
    if (identity == nullptr) return std::nullopt;
    return SpeechRenderAttemptIdentity::fromJson(*identity);
  };
  return SpeechAttemptReceipt{
      .attemptID = json::get<std::string>(value, "attemptID"),
      .queuedAt = json::get<Date>(value, "queuedAt"),
      .renderIdentity = decodeIdentity(),
      .playbackStartedAt = json::getOptional<Date>(value, "playbackStartedAt"),
      .firstPlayedSampleAt = json::getOptional<Date>(value, "firstPlayedSampleAt"),
      .firstPlayedSampleHostTimeNanos = json::getOptional<std::uint64_t>(value, "firstPlayedSampleHostTimeNanos"),
      .playbackFinishedAt = json::getOptional<Date>(value, "playbackFinishedAt"),
      .routeDescription = json::getOptional<std::string>(value, "routeDescription"),
      .failureCode = json::getOptional<std::string>(value, "failureCode"),
  };
}

}  // namespace roridud

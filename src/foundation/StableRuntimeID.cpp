#include "foundation/StableRuntimeID.hpp"

#include "base/Json.hpp"
#include "base/Uuid.hpp"

namespace roridud {

namespace runtime_id_detail {

std::string invalidRuntimeID() { return "invalid-runtime-id-" + Uuid::random().lowercaseString(); }

std::string decodeRuntimeID(const json::Value& value) {
  auto raw = json::as<std::string>(value);
  if (raw.empty()) throw json::JsonException(json::JsonError::invalidValue, "runtime IDs cannot be empty");
  return raw;
}

}  // namespace runtime_id_detail

template <RuntimeIDScopeTag Scope>
json::Value StableRuntimeID<Scope>::toJson() const {
  return json::Value(rawValue_);
}

template <RuntimeIDScopeTag Scope>
StableRuntimeID<Scope> StableRuntimeID<Scope>::fromJson(const json::Value& value) {
  return StableRuntimeID(runtime_id_detail::decodeRuntimeID(value));
}

template class StableRuntimeID<VoiceConversationIDScope>;
template class StableRuntimeID<VoiceTurnIDScope>;
template class StableRuntimeID<ProviderInteractionIDScope>;
template class StableRuntimeID<AgentEventIDScope>;
template class StableRuntimeID<SpeechDeliveryIDScope>;
template class StableRuntimeID<ContextRecordIDScope>;
template class StableRuntimeID<CorrectionRecordIDScope>;
template class StableRuntimeID<OutboxRecordIDScope>;
template class StableRuntimeID<TombstoneIDScope>;
template class StableRuntimeID<ProviderCreateAttemptIDScope>;

}  // namespace roridud

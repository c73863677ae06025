/*
 * Checks that a tools/call request is the very one its authorization was given for, and runs the
 * sending step only under that authorization. Each kind of admission has two stages: a preflight
 * that tests and throws without running anything, and withAdmission, which reads the request
 * again, also compares the server generation, and passes the body to the authorization's
 * admitWhileCurrent. Writes and reconciliations are first reduced to a binding of the fields that
 * identify them, which is then compared with the authorization's fields. A mismatch throws, so the
 * body is not run.
 */
#include "mcp/client/MCPEffectAdmissions.hpp"

#include <nlohmann/json.hpp>

#include "context/ContextSourceError.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"

namespace roridud {

namespace {

// The refusals throw and are marked noreturn; the code after a call to one may therefore
// dereference the optionals that were just tested.
[[noreturn]] void refuseSearch() {
  throw context_source_error::disconnected("Typed context.search.v1 authority is inactive.");
}
[[noreturn]] void refuseWrite() {
  throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedBeforeEffect);
}
[[noreturn]] void refuseReconcile() {
  throw MemoryReconcileAuthorizationFailure(MemoryReconcileAuthorizationError::inactive);
}

// The result points into `object` and is valid only as long as that value lives. A value that is
// not an object has no members, which spares the callers a type test.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<ContextMutationKind> effectOf(const json::Value& arguments, const char* key) {
  const auto text = stringMember(arguments, key);
  // An empty optional equals no string, so an absent or non-string member falls through to no
  // effect, as does an unknown word.
  if (text == "upsert") return ContextMutationKind::upsert;
  if (text == "forget") return ContextMutationKind::forget;
  return std::nullopt;
}

// "record_id": a string, or null or absent for none; false for anything else.
bool recordIDOf(const json::Value& arguments, std::optional<std::string>& recordID) {
  const json::Value* value = member(arguments, "record_id");
  // Leaves `recordID` untouched, so the caller has to pass in an empty one.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  recordID = value->get<std::string>();
  return true;
}

// The tool call's name and arguments object; nothing when the request is not a tools/call of that shape.
struct ToolCall {
  std::string name;
  // Points into the params the call was read from, which must outlive this struct. May be null, or
  // not an object, when the arguments were not required.
  const json::Value* arguments = nullptr;
};
// Writes and reconciliations need the arguments, since their binding is read from them; a search
// is matched by its tool name alone.
std::optional<ToolCall> toolCallOf(const std::string& method, const JSONValue& params, bool needsArguments) {
  if (method != "tools/call") return std::nullopt;
  const json::Value& object = params.value();
  auto name = stringMember(object, "name");
  if (!object.is_object() || !name) return std::nullopt;
  const json::Value* arguments = member(object, "arguments");
  if (needsArguments && (arguments == nullptr || !arguments->is_object())) return std::nullopt;
  return ToolCall{std::move(*name), arguments};
}

// The request's "method" and "params" as written; nothing when the payload has no such members.
std::optional<std::pair<std::string, JSONValue>> methodAndParams(const JSONValue& payload) {
  // Works on the complete JSON-RPC message, so that the later comparison concerns what is about to
  // be sent and not values passed beside it.
  const auto method = stringMember(payload.value(), "method");
  const json::Value* params = member(payload.value(), "params");
  if (!method || params == nullptr) return std::nullopt;
  return std::make_pair(*method, JSONValue::from(*params));
}

}  // namespace

// --- Context search ----------------------------------------------------------------------------------------------

void MCPContextSearchAdmission::preflight(const std::string& method, const JSONValue& params,
                                          const CancellationToken& cancellation) const {
  const auto call = toolCallOf(method, params, false);
  if (!call) refuseSearch();
  // The source and the generation are the authorization's own at this stage; from the request
  // comes only the tool name. The generation actually in use is compared in withAdmission.
  authorization->check(authorization->sourceID(), call->name, authorization->serverGeneration(), cancellation);
}

void MCPContextSearchAdmission::withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                                              const std::function<void()>& body,
                                              const CancellationToken& cancellation) const {
  const auto request = methodAndParams(jsonRPCPayload);
  if (!request) refuseSearch();
  const auto call = toolCallOf(request->first, request->second, false);
  // The missing call is tested first because the name is read through it. An authorization given
  // for generation 4 is refused once the server is at 5.
  if (!call || cancellation.isCancelled() || call->name != authorization->capabilityName() ||
      serverGeneration != authorization->serverGeneration()) {
    refuseSearch();
  }
  authorization->admitWhileCurrent(body, cancellation);
}

// --- Memory write ------------------------------------------------------------------------------------------------

MCPMemoryMutationAdmission::WireBinding MCPMemoryMutationAdmission::wireBinding(const std::string& method,
                                                                                const JSONValue& params) {
  // Every field is required except the record identifier, which may be none but must not be of
  // another type.
  const auto call = toolCallOf(method, params, true);
  if (!call) refuseWrite();
  const json::Value& arguments = *call->arguments;
  const auto effect = effectOf(arguments, "operation");
  auto idempotencyKey = stringMember(arguments, "idempotency_key");
  auto exactDigest = stringMember(arguments, "exact_digest");
  // Taken over the whole arguments object, so a change in a member that the binding does not list
  // separately still breaks the match. Without a digest the write is refused.
  auto digest = MCPConnectionSchemaDigest::sha256(arguments);
  WireBinding binding;
  if (!effect || !idempotencyKey || !exactDigest || !digest || !recordIDOf(arguments, binding.recordID)) refuseWrite();
  binding.capabilityName = call->name;
  binding.effect = *effect;
  binding.idempotencyKey = std::move(*idempotencyKey);
  binding.exactDigest = std::move(*exactDigest);
  binding.wireArgumentsDigest = std::move(*digest);
  return binding;
}

namespace {

// All six members must agree. The two digests are different things: one is a string the arguments
// carry, the other is computed here from the arguments.
bool sameMutation(const MCPMemoryMutationAdmission::WireBinding& binding,
                  const MemoryWriteEffectAuthorization::Fields& fields) {
  return binding.capabilityName == fields.capabilityName && binding.effect == fields.effect &&
         binding.idempotencyKey == fields.idempotencyKey && binding.exactDigest == fields.exactDigest &&
         binding.recordID == fields.recordID && binding.wireArgumentsDigest == fields.wireArgumentsDigest;
}

}  // namespace

void MCPMemoryMutationAdmission::preflight(const std::string& method, const JSONValue& params,
                                           const CancellationToken& cancellation) const {
  const WireBinding binding = wireBinding(method, params);
  // The authorization is good for one effect: once entered, it fails here, even if the request
  // still matches and the authority is current.
  if (!sameMutation(binding, authorization->fields()) || cancellation.isCancelled() || authorization->entered() ||
      !authorization->validateCurrent()) {
    refuseWrite();
  }
}

void MCPMemoryMutationAdmission::withAdmission(const std::string& method, const JSONValue& params,
                                               std::uint64_t serverGeneration, const std::function<void()>& body,
                                               const CancellationToken& cancellation) const {
  // The binding is built anew instead of being kept from the preflight, so a request altered in
  // between is caught.
  const WireBinding binding = wireBinding(method, params);
  if (!sameMutation(binding, authorization->fields()) ||
      serverGeneration != authorization->fields().serverGeneration || cancellation.isCancelled()) {
    refuseWrite();
  }
  authorization->admitWhileCurrent(
      [&] {
        // The notice comes before the body: if the body throws halfway, the caller already knows
        // that the effect may have begun.
        if (onEffectEntered) onEffectEntered();
        body();
      },
      cancellation);
}

void MCPMemoryMutationAdmission::withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                                               const std::function<void()>& body,
                                               const CancellationToken& cancellation) const {
  const auto request = methodAndParams(jsonRPCPayload);
  if (!request) refuseWrite();
  // Only the method and the params decide; other members of the message, such as its id, take no
  // part in the comparison.
  withAdmission(request->first, request->second, serverGeneration, body, cancellation);
}

// --- Memory reconciliation ---------------------------------------------------------------------------------------

MCPMemoryReconciliationAdmission::WireBinding MCPMemoryReconciliationAdmission::wireBinding(const std::string& method,
                                                                                            const JSONValue& params) {
  const auto call = toolCallOf(method, params, true);
  if (!call) refuseReconcile();
  const json::Value& arguments = *call->arguments;
  // Here "operation" names the reconciliation itself, and the write being asked about stands in
  // "target_operation": "reconcile" with "forget" gives a target effect of forget.
  const auto targetEffect = effectOf(arguments, "target_operation");
  auto idempotencyKey = stringMember(arguments, "idempotency_key");
  auto exactDigest = stringMember(arguments, "exact_digest");
  WireBinding binding;
  // The order matters only for the last test, which also fills in the record identifier; a refusal
  // throws, so a half-filled binding never leaves the method.
  if (stringMember(arguments, "operation") != "reconcile" || !targetEffect || !idempotencyKey || !exactDigest ||
      !recordIDOf(arguments, binding.recordID)) {
    refuseReconcile();
  }
  binding.capabilityName = call->name;
  binding.targetEffect = *targetEffect;
  binding.idempotencyKey = std::move(*idempotencyKey);
  binding.exactDigest = std::move(*exactDigest);
  return binding;
}

namespace {

// The tool name is compared with the capability for reconciling, not with that of the write. The
// key, the exact digest and the record identify that write; no digest of the arguments is part of
// this match.
bool sameTarget(const MCPMemoryReconciliationAdmission::WireBinding& binding,
                const MemoryReconcileAuthorization::Fields& fields) {
  return binding.capabilityName == fields.reconcileCapabilityName && binding.targetEffect == fields.targetEffect &&
         binding.idempotencyKey == fields.idempotencyKey && binding.exactDigest == fields.exactDigest &&
         binding.recordID == fields.recordID;
}

}  // namespace

void MCPMemoryReconciliationAdmission::preflight(const std::string& method, const JSONValue& params,
                                                 const CancellationToken& cancellation) const {
  const WireBinding binding = wireBinding(method, params);
  // A reconciliation that was already admitted is refused, as is one whose authority no longer
  // holds; both are asked only after the request is known to match.
  if (!sameTarget(binding, authorization->fields()) || cancellation.isCancelled() ||
      authorization->admissionState().admitted() || !authorization->validateCurrent()) {
    refuseReconcile();
  }
}

void MCPMemoryReconciliationAdmission::withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                                                     const std::function<void()>& body,
                                                     const CancellationToken& cancellation) const {
  const auto request = methodAndParams(jsonRPCPayload);
  if (!request) refuseReconcile();
  const WireBinding binding = wireBinding(request->first, request->second);
  // Adds the server generation, which the preflight is not given. Whether the authority is still
  // current is left to admitWhileCurrent, which receives the body.
  if (!sameTarget(binding, authorization->fields()) ||
      serverGeneration != authorization->fields().serverGeneration || cancellation.isCancelled()) {
    refuseReconcile();
  }
  authorization->admitWhileCurrent(body, cancellation);
}

}  // namespace roridud

// The memory.write.v1 calls of an MCP context source: one write or forget under its one-shot write authority,
// with the receipt that must echo it, and the reconcile question about an earlier one.
#include <utility>

#include "context/ContextSourceError.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/MCPSourceJSON.hpp"

namespace roridud {

namespace {

using mcp_source_json::member;
using mcp_source_json::stringMember;

// Every kind other than forget is called "upsert". The same word is sent as the target operation
// of a reconcile and expected back in the answers, so both directions must keep using this
// function.
std::string_view operationOf(ContextMutationKind kind) {
  return kind == ContextMutationKind::forget ? "forget" : "upsert";
}

// Raised only while the mutation request has not been sent by commit. The counterpart below is
// raised after the transport has answered, when the effect may already have taken place, so the
// two must not be swapped.
[[noreturn]] void revokedBefore() {
  throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedBeforeEffect);
}
[[noreturn]] void revokedAfter() {
  throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedAfterEffect);
}
// One error serves both sides of the reconcile call, unlike the pair used for a write.
[[noreturn]] void reconcileInactive() {
  throw MemoryReconcileAuthorizationFailure(MemoryReconcileAuthorizationError::inactive);
}
// Covers a field that is missing and a field that echoes another request alike.
[[noreturn]] void incompleteReceipt() {
  throw context_source_error::invalidResponse("MCP mutation receipt was incomplete.");
}

// An optional receipt text: absent, or not a string, or empty, is none.
std::optional<std::string> optionalText(const json::Value& payload, const char* key) {
  const std::string* text = stringMember(payload, key);
  return text != nullptr && !text->empty() ? std::optional<std::string>(*text) : std::nullopt;
}

// Being an ordinary function, it finishes with its initializer lists before the caller's co_await
// can suspend.
JSONValue toolCall(const std::string& tool, const json::Value& arguments) {
  return JSONValue::object({{"name", JSONValue::string(tool)}, {"arguments", JSONValue::from(arguments)}});
}

// Only a real boolean true counts. A missing member, or the text "true", is not taken as an error.
bool isErrorAnswer(const JSONValue& result) {
  const json::Value* isError = member(result.value(), "isError");
  return isError != nullptr && isError->is_boolean() && isError->get<bool>();
}

}  // namespace

Task<ContextMutationReceipt> MCPContextSource::commit(ContextSourceMutation mutation,
                                                      std::shared_ptr<const MemoryWriteEffectAuthorization> authorization,
                                                      std::function<void()> onEffectEntered,
                                                      CancellationToken cancellation) {
  const bool forget = mutation.kind == ContextMutationKind::forget;
  // A forget needs the delete capability and the delete tool, anything else the upsert capability
  // and the write tool. Manifest and configuration must both agree: a configured tool without the
  // capability in the manifest still ends in readOnly.
  const ContextWriteCapability needed = forget ? ContextWriteCapability::deleteRecords : ContextWriteCapability::upsertFacts;
  const std::optional<std::string>& configuredTool = forget ? configuration_.deleteToolName : configuration_.writeToolName;
  if (!manifest_.writeCapabilities.contains(needed) || !configuredTool) {
    throw context_source_error::readOnly(manifest_.sourceID);
  }
  const std::string tool = *configuredTool;
  const json::Value arguments = MCPMemoryMutationWireBinding::arguments(mutation);
  // Taken over the same arguments value that is sent below, so the authorization is bound to the
  // content of the call and not just to its key.
  const std::optional<std::string> digest = MCPConnectionSchemaDigest::sha256(arguments);
  if (!digest) throw ContextSourceError(ContextSourceErrorCode::invalidQuery);
  // Must stand before the checks below, which dereference the authorization without testing it.
  if (!authorization) revokedBefore();
  // Fixed once for the whole call. If the authorization names generation 5 and the transport
  // reconnects as 6 during an await, the next comparison fails.
  const std::uint64_t generation = transport_->connectionGeneration();

  // The authorization still describes exactly this call on this connection.
  const auto matches = [&] {
    // A cancelled token counts as a mismatch, so a cancellation noticed here surfaces as
    // revokedBeforeEffect or revokedAfterEffect, depending on which side of the call it is seen.
    const auto& fields = authorization->fields();
    return fields.sourceID == manifest_.sourceID && fields.capabilityName == tool &&
           fields.serverGeneration == generation && transport_->connectionGeneration() == generation &&
           fields.effect == mutation.kind && fields.idempotencyKey == mutation.idempotencyKey &&
           fields.exactDigest == mutation.exactDigest && fields.recordID == mutation.recordID &&
           fields.wireArgumentsDigest == *digest && !cancellation.isCancelled();
  };
  const auto beforeEffect = [&] {
    // An authorization that has already been entered is refused, which keeps it to a single use.
    if (!matches() || authorization->entered() || !authorization->validateCurrent()) revokedBefore();
  };
  const auto afterEffect = [&] {
    // Here the entered state must be true: an answer that arrives without the authorization having
    // been entered is not accepted.
    if (!matches() || !authorization->entered() || !authorization->validateCurrent()) revokedAfter();
  };

  // Checked before the handshake and again after it, since the authorization, the connection or
  // the token may change while the coroutine is suspended.
  beforeEffect();
  const MCPNegotiatedCapabilities negotiated = co_await gate_.capabilities(
      transport_, configuration_.protocolVersion, manifest_.timeoutMilliseconds, cancellation);
  beforeEffect();
  const auto listed = negotiated.tools.find(tool);
  // The tool must still have the very schemas that were authorized. If its input schema has
  // changed since then, the digests differ and nothing is sent.
  if (listed == negotiated.tools.end() || listed->second.inputSchemaDigest != authorization->fields().inputSchemaDigest ||
      listed->second.outputSchemaDigest != authorization->fields().outputSchemaDigest) {
    throw context_source_error::disconnected("Configured MCP mutation tool is unavailable.");
  }
  // There is no fallback to the plain request method, because the authorization has to travel with
  // the call into the transport.
  auto* typed = dynamic_cast<MCPMemoryMutationTransport*>(transport_.get());
  if (typed == nullptr) {
    throw context_source_error::disconnected("MCP transport does not expose an authorized mutation boundary.");
  }
  const JSONValue result = co_await typed->requestMemoryMutation("tools/call", toolCall(tool, arguments),
                                                                 memoryCallTimeoutMilliseconds, authorization,
                                                                 std::move(onEffectEntered), cancellation);
  // The authority is checked before the answer is looked at, so a lapsed authorization is reported
  // as such even when the receipt would have been good.
  afterEffect();
  // Only the receipt counts, whatever "isError" says: an echo of this exact request is the proof.
  const JSONValue payload = structuredPayload(result);
  // The pointers taken below refer into the payload, so it must stay alive until the receipt has
  // been copied out.
  const json::Value& receipt = payload.value();
  if (!receipt.is_object()) incompleteReceipt();
  const std::string* key = stringMember(receipt, "idempotency_key");
  const std::string* exact = stringMember(receipt, "exact_digest");
  const std::string* operation = stringMember(receipt, "operation");
  const std::string* recordID = stringMember(receipt, "record_id");
  // With key k1 sent, a receipt naming k2 is refused just like one without a key. The record ID
  // only has to be present and not empty.
  if (key == nullptr || *key != mutation.idempotencyKey || exact == nullptr || *exact != mutation.exactDigest ||
      operation == nullptr || *operation != operationOf(mutation.kind) || recordID == nullptr || recordID->empty()) {
    incompleteReceipt();
  }
  // The time is read from the local clock when the receipt is accepted; no time is taken from the
  // server, unlike in reconcile.
  ContextMutationReceipt accepted{manifest_.sourceID,
                                  *key,
                                  *recordID,
                                  optionalText(receipt, "citation"),
                                  optionalText(receipt, "revision"),
                                  clock_.wallNow()};
  // Repeated so that a receipt is handed out only while the authority still holds.
  afterEffect();
  co_return accepted;
}

// An empty result means that the earlier effect was not proven, not that it did not happen. Lost
// authority and an unusable connection are thrown instead, so a caller can tell them from an
// answer without proof.
Task<std::optional<ContextMutationReceipt>> MCPContextSource::reconcile(
    ContextSourceMutation mutation, std::shared_ptr<const MemoryReconcileAuthorization> authorization,
    CancellationToken cancellation) {
  if (!configuration_.reconcileToolName) throw ContextSourceError(ContextSourceErrorCode::memoryGrantRevoked);
  const std::string tool = *configuration_.reconcileToolName;
  if (!authorization) reconcileInactive();
  const std::uint64_t generation = transport_->connectionGeneration();
  // Unlike in commit, the validity check is part of the match itself. It stands last, so it is
  // consulted only once all the fields agree.
  const auto matches = [&] {
    const auto& fields = authorization->fields();
    return fields.sourceID == manifest_.sourceID && fields.reconcileCapabilityName == tool &&
           fields.serverGeneration == generation && transport_->connectionGeneration() == generation &&
           fields.targetEffect == mutation.kind && fields.idempotencyKey == mutation.idempotencyKey &&
           fields.exactDigest == mutation.exactDigest && fields.recordID == mutation.recordID &&
           !cancellation.isCancelled() && authorization->validateCurrent();
  };
  // Before the call the authorization must not have been admitted yet; after the call it must have
  // been.
  if (!matches() || authorization->admissionState().admitted()) reconcileInactive();
  const MCPNegotiatedCapabilities negotiated = co_await gate_.capabilities(
      transport_, configuration_.protocolVersion, manifest_.timeoutMilliseconds, cancellation);
  const auto& fields = authorization->fields();
  const auto listedWith = [&](const std::string& name, const std::string& input, const std::string& output) {
    const auto listed = negotiated.tools.find(name);
    return listed != negotiated.tools.end() && listed->second.inputSchemaDigest == input &&
           listed->second.outputSchemaDigest == output;
  };
  // The tool that made the earlier change must still be listed with its authorized schemas too,
  // not only the tool that is asked about it.
  if (!listedWith(tool, fields.reconcileInputSchemaDigest, fields.reconcileOutputSchemaDigest) ||
      !listedWith(fields.targetCapabilityName, fields.targetInputSchemaDigest, fields.targetOutputSchemaDigest)) {
    throw context_source_error::disconnected("Configured MCP reconciliation tool is unavailable.");
  }
  // The handshake may have suspended for a while, so the state checked before it is checked again
  // right before the call.
  if (!matches() || authorization->admissionState().admitted()) reconcileInactive();
  auto* typed = dynamic_cast<MCPMemoryReconciliationTransport*>(transport_.get());
  if (typed == nullptr) {
    throw context_source_error::disconnected("MCP transport does not expose an authorized reconciliation boundary.");
  }
  // The record_id key is present even when the mutation names no record, so the argument object
  // has the same five keys for every reconcile.
  const JSONValue arguments = JSONValue::object(
      {{"operation", JSONValue::string("reconcile")},
       {"target_operation", JSONValue::string(std::string(operationOf(mutation.kind)))},
       {"idempotency_key", JSONValue::string(mutation.idempotencyKey)},
       {"exact_digest", JSONValue::string(mutation.exactDigest)},
       {"record_id", mutation.recordID ? JSONValue::string(*mutation.recordID) : JSONValue()}});
  // Built before the call: GCC cannot keep an initializer list's array alive across a co_await.
  const JSONValue params = JSONValue::object({{"name", JSONValue::string(tool)}, {"arguments", arguments}});
  const JSONValue result = co_await typed->requestMemoryReconciliation("tools/call", params,
                                                                       memoryCallTimeoutMilliseconds, authorization,
                                                                       cancellation);
  // The answer counts only while the reconcile tool is still the one authorized, on the same connection.
  const auto stillAuthorized = [&] {
    if (!authorization->admissionState().admitted() || !matches() ||
        !listedWith(tool, fields.reconcileInputSchemaDigest, fields.reconcileOutputSchemaDigest)) {
      reconcileInactive();
    }
  };
  stillAuthorized();
  // Here an error answer settles the matter as unproven, whereas commit looks at the receipt
  // whatever the flag says.
  if (isErrorAnswer(result)) co_return std::nullopt;
  const JSONValue payload = structuredPayload(result);
  const json::Value& answer = payload.value();
  if (!answer.is_object()) co_return std::nullopt;
  const std::string* status = stringMember(answer, "effect_status");
  const std::string* key = stringMember(answer, "idempotency_key");
  const std::string* exact = stringMember(answer, "exact_digest");
  const std::string* operation = stringMember(answer, "operation");
  const std::string* recordID = stringMember(answer, "record_id");
  // Only the exact status "committed" together with a full echo of the request is proof. Any other
  // status, or a missing field, gives an empty result and no exception.
  if (status == nullptr || *status != "committed" || key == nullptr || *key != mutation.idempotencyKey ||
      exact == nullptr || *exact != mutation.exactDigest || operation == nullptr ||
      *operation != operationOf(mutation.kind) || recordID == nullptr || recordID->empty()) {
    co_return std::nullopt;
  }
  // A forget is proven only for the very record it was to forget.
  if (mutation.kind == ContextMutationKind::forget && (!mutation.recordID || *recordID != *mutation.recordID)) {
    co_return std::nullopt;
  }
  // Checked once more before a receipt leaves, as in commit.
  stillAuthorized();
  std::optional<Date> committedAt;
  // The server's own commit time is preferred; without one the receipt carries the local time of
  // this answer.
  if (const std::string* when = stringMember(answer, "committed_at")) committedAt = parseDate(*when);
  co_return ContextMutationReceipt{manifest_.sourceID,          mutation.idempotencyKey,
                                   *recordID,                   optionalText(answer, "citation"),
                                   optionalText(answer, "revision"), committedAt.value_or(clock_.wallNow())};
}

}  // namespace roridud

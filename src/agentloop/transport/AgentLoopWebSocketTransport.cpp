/*
 * Multiplexes agent loop rounds over one frame sender, keeping a table of open primary rounds and
 * another of open shadow rounds, both guarded by mutex_. Starting a round registers it, encodes
 * the request and sends it; inbound frames are decoded, matched to their entry and yielded to that
 * entry's stream until a closing event. Taking an entry out of its table decides who ends a failed
 * or cancelled round, so racing paths do not both act on it. Both availability flags start false,
 * so rounds are refused until setAvailable or setShadowAvailable turns them on.
 */
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"

#include <utility>
#include <vector>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"

namespace roridud {

namespace {

bool isTerminal(const AgentLoopEvent& event) {
  return std::holds_alternative<AgentLoopResponseFinalEvent>(event) || std::holds_alternative<AgentLoopErrorEvent>(event);
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because the termination callbacks use weak_from_this.
std::shared_ptr<AgentLoopWebSocketTransport> AgentLoopWebSocketTransport::make(AgentLoopFrameSender sendFrame) {
  return std::shared_ptr<AgentLoopWebSocketTransport>(new AgentLoopWebSocketTransport(std::move(sendFrame)));
}

AgentLoopWebSocketTransport::AgentLoopWebSocketTransport(AgentLoopFrameSender sendFrame)
    : sendFrame_(std::move(sendFrame)) {}

Bytes AgentLoopWebSocketTransport::encodeFrame(std::string text) {
  // The limit counts bytes and is inclusive: 524,288 bytes pass, 524,289 throw.
  if (text.size() > maximumFrameBytes) throw AgentLoopTransportError(agent_transport_error::requestTooLarge);
  return Bytes(text.begin(), text.end());
}

Bytes AgentLoopWebSocketTransport::encodeFrame(const json::Value& frame) {
  return encodeFrame(json::write(frame, json::WriteOptions{.escapeSlashes = false}));
}

json::Value AgentLoopWebSocketTransport::cancelFrame(const AgentLoopIdentity& identity) {
  return json::Value{{"type", "agent.cancel"}, {"protocol", 2}, {"agent_protocol", 2}, {"identity", identity.toJSON()}};
}

AgentLoopEventStream AgentLoopWebSocketTransport::events(const AgentLoopRequest& request) {
  auto [stream, continuation] = AgentLoopEventStream::make();
  const AgentLoopIdentity& identity = request.identity();
  const std::string& attemptID = identity.attemptID();
  // Zero means not registered, which works because nextSerial_ starts at 1.
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    // A second round under an open attempt id is refused rather than replacing the first, which
    // keeps its entry. With four rounds open, a fifth is refused with the same code.
    if (!isAvailable_ || pendingByAttemptID_.contains(attemptID) || pendingByAttemptID_.size() >= maximumOpenRounds) {
      serial = 0;
    } else {
      serial = nextSerial_++;
      // Registered before the send, because the reply may arrive on another thread before
      // sendFrame_ returns, and accept drops frames that have no entry.
      pendingByAttemptID_.emplace(attemptID, Pending{identity, continuation, serial, 0});
    }
  }
  if (serial == 0) {
    continuation.finish(AgentLoopTransportError(agent_transport_error::wsUnavailable));
    return std::move(stream);
  }
  Bytes frame;
  try {
    frame = encodeFrame(request.encoded());
  } catch (const AgentLoopTransportError& error) {
    // The entry may be gone already if setAvailable or failAll took it meanwhile; that path ends
    // the stream, so nothing is finished here.
    if (auto removed = remove(attemptID, serial)) removed->continuation.finish(error);
    return std::move(stream);
  } catch (...) {
    if (auto removed = remove(attemptID, serial)) {
      removed->continuation.finish(AgentLoopTransportError(agent_transport_error::requestInvalid));
    }
    return std::move(stream);
  }
  if (!sendFrame_(std::move(frame))) {
    if (auto removed = remove(attemptID, serial)) {
      removed->continuation.finish(AgentLoopTransportError(agent_transport_error::wsSendFailed));
    }
    return std::move(stream);
  }
  // The callback outlives this call, so it captures its own copy of the attempt id; the local
  // reference points into the caller's request.
  continuation.onTermination(
      [weak = weak_from_this(), attemptID, serial](AsyncStreamTermination termination) {
        if (termination != AsyncStreamTermination::cancelled) return;
        if (auto self = weak.lock()) self->cancel(attemptID, serial);
      });
  return std::move(stream);
}

SourcedAgentLoopEventStream AgentLoopWebSocketTransport::sourcedEvents(const AgentLoopRequest& request) {
  return mapAsyncStream<SourcedAgentLoopEvent>(events(request), [](AgentLoopEvent event) {
    return SourcedAgentLoopEvent{std::move(event), AgentLoopEventDeliverySource::incremental};
  });
}

// Two paths may race to end one round, and the one that gets the entry acts on it. The serial
// protects a reused attempt id: if serial 5 has ended and the same id now runs as 6, a late cancel
// for 5 finds 6, does not match and leaves it alone.
std::optional<AgentLoopWebSocketTransport::Pending> AgentLoopWebSocketTransport::remove(const std::string& attemptID,
                                                                                      std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  const auto found = pendingByAttemptID_.find(attemptID);
  if (found == pendingByAttemptID_.end() || found->second.serial != serial) return std::nullopt;
  Pending removed = std::move(found->second);
  pendingByAttemptID_.erase(found);
  return removed;
}

void AgentLoopWebSocketTransport::cancel(const std::string& attemptID, std::uint64_t serial) {
  // A round that already ended is gone from the table: the gateway has nothing to stop.
  if (auto removed = remove(attemptID, serial)) sendCancel(removed->identity);
}

void AgentLoopWebSocketTransport::sendCancel(const AgentLoopIdentity& identity) {
  // Best effort: the consumer has gone, so nobody hears of a frame that could not be encoded or sent.
  try {
    (void)sendFrame_(encodeFrame(cancelFrame(identity)));
  } catch (...) {
  }
}

std::unordered_map<std::string, AgentLoopWebSocketTransport::Pending> AgentLoopWebSocketTransport::takeAll() {
  std::lock_guard lock(mutex_);
  return std::exchange(pendingByAttemptID_, {});
}

void AgentLoopWebSocketTransport::setAvailable(bool available) {
  std::unordered_map<std::string, Pending> removed;
  {
    std::lock_guard lock(mutex_);
    // The flag changes under the same lock that empties the table, so no round can register in
    // between and be left open on a lost connection.
    isAvailable_ = available;
    if (!available) removed = std::exchange(pendingByAttemptID_, {});
  }
  for (auto& [attemptID, pending] : removed) {
    pending.continuation.finish(AgentLoopTransportError(agent_transport_error::wsDisconnected));
  }
}

// The sendCancellation argument matters only when turning availability off; turning it on removes
// nothing, so finishShadow gets an empty table.
void AgentLoopWebSocketTransport::setShadowAvailable(bool available, bool sendCancellation) {
  ShadowTable removed;
  {
    std::lock_guard lock(mutex_);
    isShadowAvailable_ = available;
    if (!available) removed = std::exchange(shadowPendingByKey_, {});
  }
  finishShadow(std::move(removed), agent_transport_error::shadowWsDisconnected, sendCancellation);
}

// Leaves availability as it is, so new rounds can start right after, and sends no cancel frames.
void AgentLoopWebSocketTransport::failAll(std::string_view code) {
  for (auto& [attemptID, pending] : takeAll()) pending.continuation.finish(AgentLoopTransportError(code));
}

void AgentLoopWebSocketTransport::failAllShadow(std::string_view code) {
  ShadowTable removed;
  {
    std::lock_guard lock(mutex_);
    removed = std::exchange(shadowPendingByKey_, {});
  }
  finishShadow(std::move(removed), code, false);
}

// sendShadowCancel swallows its errors, so a failed cancel still lets this stream and the
// remaining ones finish.
void AgentLoopWebSocketTransport::finishShadow(ShadowTable removed, std::string_view code, bool sendCancellation) {
  for (auto& [key, pending] : removed) {
    if (sendCancellation) sendShadowCancel(pending.request);
    pending.continuation.finish(AgentLoopTransportError(code));
  }
}

void AgentLoopWebSocketTransport::accept(ByteView frame) {
  std::optional<AgentLoopEvent> event;
  try {
    event.emplace(AgentLoopWireDecoder::decode(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  } catch (...) {
    // The frame may have been meant for any round: none of them can be trusted to be complete.
    return failAll(agent_transport_error::wsEventInvalid);
  }
  // Held separately, because the event is moved into the stream below while the attempt id is
  // still needed to remove the entry.
  const AgentLoopIdentity identity = identityOf(*event);
  std::optional<AgentLoopEventStream::Continuation> continuation;
  std::uint64_t serial = 0;
  bool overflowed = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingByAttemptID_.find(identity.attemptID());
    // An unknown or ended round, or another round's identity under this attempt id: not ours to judge.
    if (found == pendingByAttemptID_.end() || found->second.identity != identity) return;
    serial = found->second.serial;
    // Counts this event before comparing: the 256th is still delivered, the 257th ends the round
    // undelivered.
    overflowed = ++found->second.events > maximumRoundEvents;
    if (!overflowed) continuation = found->second.continuation;
  }
  if (overflowed) {
    if (auto removed = remove(identity.attemptID(), serial)) {
      sendCancel(removed->identity);
      removed->continuation.finish(AgentLoopTransportError(agent_transport_error::wsEventInvalid));
    }
    return;
  }
  const bool terminal = isTerminal(*event);
  continuation->yield(std::move(*event));
  if (terminal) {
    (void)remove(identity.attemptID(), serial);
    continuation->finish();
  }
}

json::Value AgentLoopWebSocketTransport::shadowCancelFrame(const AgentLoopShadowRequest& request) {
  return json::Value{{"type", "agent.shadow.cancel"},
                     {"protocol", 2},
                     {"shadow_protocol", 2},
                     {"identity", request.identity().toJSON()},
                     {"speculation_attempt", request.speculationAttempt()},
                     {"transcript_sha256", request.speculativeTranscript().sha256()},
                     {"privacy_epoch", request.context().privacyEpoch()},
                     {"capability_digest", request.context().capabilityDigest()}};
}

void AgentLoopWebSocketTransport::sendShadowCancel(const AgentLoopShadowRequest& request) {
  try {
    (void)sendFrame_(encodeFrame(shadowCancelFrame(request)));
  } catch (...) {
  }
}

// Follows the same steps as events with a separate table, flag and limit, so four shadow rounds
// can run beside four primary ones. One attempt id may have several shadow rounds open, told apart
// by speculation attempt.
AgentLoopShadowEventStream AgentLoopWebSocketTransport::shadowEvents(const AgentLoopShadowRequest& request) {
  auto [stream, continuation] = AgentLoopShadowEventStream::make();
  ShadowPendingKey key{request.identity().attemptID(), request.speculationAttempt()};
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (isShadowAvailable_ && !shadowPendingByKey_.contains(key) && shadowPendingByKey_.size() < maximumOpenRounds) {
      serial = nextSerial_++;
      // The entry keeps its own request, since acceptShadow compares events with it and a cancel
      // frame may be built from it after this call has returned.
      shadowPendingByKey_.emplace(key, ShadowPending{request, continuation, serial, 0});
    }
  }
  if (serial == 0) {
    continuation.finish(AgentLoopTransportError(agent_transport_error::shadowWsUnavailable));
    return std::move(stream);
  }
  Bytes frame;
  try {
    frame = encodeFrame(request.encoded());
  } catch (...) {
    // The size limit included: a speculative round that cannot go out is simply not run.
    if (auto removed = removeShadow(key, serial)) {
      removed->continuation.finish(AgentLoopTransportError(agent_transport_error::shadowRequestInvalid));
    }
    return std::move(stream);
  }
  if (!sendFrame_(std::move(frame))) {
    if (auto removed = removeShadow(key, serial)) {
      removed->continuation.finish(AgentLoopTransportError(agent_transport_error::shadowWsSendFailed));
    }
    return std::move(stream);
  }
  continuation.onTermination([weak = weak_from_this(), key, serial](AsyncStreamTermination termination) {
    if (termination != AsyncStreamTermination::cancelled) return;
    if (auto self = weak.lock()) {
      // Removal comes first: if the round has already ended, no entry comes back and no cancel is
      // sent.
      if (auto removed = self->removeShadow(key, serial)) self->sendShadowCancel(removed->request);
    }
  });
  return std::move(stream);
}

std::optional<AgentLoopWebSocketTransport::ShadowPending> AgentLoopWebSocketTransport::removeShadow(
    const ShadowPendingKey& key, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  const auto found = shadowPendingByKey_.find(key);
  if (found == shadowPendingByKey_.end() || found->second.serial != serial) return std::nullopt;
  ShadowPending removed = std::move(found->second);
  shadowPendingByKey_.erase(found);
  return removed;
}

// Differs from accept in two ways: an undecodable frame also sends a cancel for each open shadow
// round, and an event whose binding disagrees with its request ends the round instead of being
// ignored.
void AgentLoopWebSocketTransport::acceptShadow(ByteView frame) {
  std::optional<AgentLoopShadowEvent> event;
  try {
    event.emplace(AgentLoopShadowWireDecoder::decode(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  } catch (...) {
    ShadowTable removed;
    {
      std::lock_guard lock(mutex_);
      removed = std::exchange(shadowPendingByKey_, {});
    }
    return finishShadow(std::move(removed), agent_transport_error::shadowWsEventInvalid, true);
  }
  const AgentLoopShadowEventBinding binding = bindingOf(*event);
  const ShadowPendingKey key{binding.identity.attemptID(), binding.speculationAttempt};
  std::optional<AgentLoopShadowEventStream::Continuation> continuation;
  std::uint64_t serial = 0;
  bool matches = false;
  bool overflowed = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = shadowPendingByKey_.find(key);
    if (found == shadowPendingByKey_.end()) return;
    const AgentLoopShadowRequest& request = found->second.request;
    serial = found->second.serial;
    // The key has already matched; these values tie the event to the exact request, so one made
    // for another transcript under the same key fails here.
    matches = binding.identity == request.identity() &&
              binding.transcriptSHA256 == request.speculativeTranscript().sha256() &&
              binding.privacyEpoch == request.context().privacyEpoch() &&
              binding.capabilityDigest == request.context().capabilityDigest();
    // A mismatched event is not counted, because the && stops before the increment.
    overflowed = matches && ++found->second.events > maximumRoundEvents;
    if (matches && !overflowed) continuation = found->second.continuation;
  }
  if (!matches || overflowed) {
    // The serial read under the lock keeps this from removing a newer round that took the same key
    // after the lock was released.
    if (auto removed = removeShadow(key, serial)) {
      sendShadowCancel(removed->request);
      removed->continuation.finish(AgentLoopTransportError(
          matches ? agent_transport_error::shadowWsEventInvalid : agent_transport_error::shadowWsEventIdentityMismatch));
    }
    return;
  }
  const auto* plan = std::get_if<AgentLoopShadowPlanEvent>(&*event);
  // A plan closes the round unless its disposition is lowRiskDirectResponse; with that one the
  // entry stays open for later events, up to a final or error event.
  const bool terminal = std::holds_alternative<AgentLoopShadowFinalEvent>(*event) ||
                        std::holds_alternative<AgentLoopShadowErrorEvent>(*event) ||
                        (plan != nullptr && plan->disposition != AgentLoopShadowDisposition::lowRiskDirectResponse);
  continuation->yield(std::move(*event));
  if (terminal) {
    (void)removeShadow(key, serial);
    continuation->finish();
  }
}

}  // namespace roridud

// The sending side: turn messages, audio under the gateway's credit, and agent-loop frames.

#include "base/Text.hpp"
#include "base/async/Executor.hpp"
#include "gateway/AgentLoopWireFrameChannel.hpp"
#include "gateway/GatewayInboundMessages.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "gateway/StrictJSONReaders.hpp"
#include "gateway/TurnAudioFrame.hpp"
#include "platform/WebSocketConnection.hpp"

namespace roridud {

namespace {

// Inclusive, and half the inbound limit. A larger agent frame fails the agent rounds but leaves
// the connection open.
constexpr std::size_t maximumAgentFrameBytes = 524'288;

// All or nothing: {"a": "x", "b": 1} yields an empty object, because one value is not a string.
// The turn message itself is still sent.
json::Value traceStrings(const json::Value& message) {
  const json::Value* trace = memberOf(message, "trace");
  if (trace == nullptr || !trace->is_object()) return json::Value::object();
  for (const auto& [key, value] : trace->items()) {
    if (!value.is_string()) return json::Value::object();
  }
  return *trace;
}

json::Value cancelMessage(const TurnReference& turn) {
  return json::Value{{"type", "turn.cancel"}, {"turn_id", turn.idString()}, {"generation", turn.generation}};
}

}  // namespace

// Start, cancel and commit are handled apart because they must stay in step with the audio window;
// other types pass through unchanged. A message refused by the first checks is dropped without a
// report to the caller.
void GatewayStream::sendJSON(const json::Value& message) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!isConnected_ || !message.is_object() || message.empty()) return;
  const json::Value* typeValue = memberOf(message, "type");
  if (typeValue == nullptr || !typeValue->is_string()) return;
  const std::string& type = typeValue->get_ref<const std::string&>();

  if (type == "turn.start") {
    const auto turn = GatewayInboundMessages::parseTurn(message, TurnMode::dictate);
    // Without a readable turn the message goes out as it is, and the window and held commit stay
    // untouched.
    if (!turn) return sendRawJSON(message, false);
    if (turn->mode == TurnMode::agent) {
      // Refused locally before any state changes: nothing is sent and a turn already in the window
      // keeps its audio.
      return emit(Event{Event::ServerError{"stream", "unsupported_turn_mode"}});
    }
    // The window moves to the new turn before the start message is sent. The old turn's held
    // commit and first-send marks go with it, so that commit can no longer go out.
    audioFlow_.begin(*turn);
    deferredCommit_.reset();
    firstAudioSent_.clear();
    json::Value outgoing = message;
    json::Value trace = traceStrings(message);
    // Fields from trace_ win over the caller's: a key present in both takes the trace_ value, and
    // the caller's other keys remain.
    for (auto& [key, value] : trace_.fieldsForTurnStart(turn->idString())) trace[key] = value;
    outgoing["trace"] = std::move(trace);
    return sendRawJSON(outgoing, false);
  }
  if (type == "turn.cancel") {
    // Only the turn the message names loses its window and its held commit: a cancel for an older turn
    // must not drop the live turn's queued audio.
    if (const auto turn = GatewayInboundMessages::parseTurn(message, windowTurnMode().value_or(TurnMode::dictate))) {
      audioFlow_.cancel(*turn);
      if (deferredCommit_ && deferredCommit_->first == *turn) deferredCommit_.reset();
    }
    // Sent even when no turn could be read from it; the window is then left alone.
    return sendRawJSON(message, false);
  }
  if (type == "turn.commit") {
    const auto snapshot = audioFlow_.snapshot();
    const auto turn = GatewayInboundMessages::parseTurn(
        message, snapshot.turn ? snapshot.turn->mode : TurnMode::dictate);
    // A commit must not overtake audio still waiting for credit. With 3,200 bytes pending it is
    // held here until flushDeferredCommitIfReady() finds 0; with none pending it goes out at once.
    // A second commit replaces the held one.
    if (turn && snapshot.pendingBytes > 0) {
      deferredCommit_.emplace(*turn, message);
      return;
    }
    return sendRawJSON(message, false);
  }
  sendRawJSON(message, false);
}

// The callback keeps a plain `this`. That holds because the destructor cancels the connection,
// which then reports nothing more. A successful send passes no error and the handler is not run.
std::function<void(std::optional<std::string>)> GatewayStream::onSendError(
    std::function<void(GatewayStream&, const std::string&)> handler) {
  // Runs on the main executor, and only while the connection that sent is the current one of a live stream.
  return [this, handler = std::move(handler)](std::optional<std::string> error) {
    if (error) handler(*this, *error);
  };
}

// `beforeNegotiation` exists for protocol.hello, which socketOpened() sends while isConnected_ is
// still false. Other callers pass false and are dropped until the welcome is accepted.
void GatewayStream::sendRawJSON(const json::Value& message, bool beforeNegotiation) {
  if (!task_ || !(isConnected_ || beforeNegotiation)) return;
  std::string text;
  try {
    text = json::write(message);
  } catch (const json::JsonException&) {
    return;  // a message without a JSON form is dropped
  }
  task_->sendText(std::move(text),
                  onSendError([](GatewayStream& stream, const std::string& error) { stream.fail("发送失败：" + error); }));
}

// An empty chunk, a missing turn or an unfinished negotiation gives false without touching the
// window.
bool GatewayStream::sendAudio(ByteView pcm, const std::optional<TurnReference>& turn, std::uint32_t sequence) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!isConnected_ || pcm.empty() || !turn ||
      negotiationState_ != NegotiationState{NegotiationState::Kind::locked, supportedProtocolVersion}) {
    return false;
  }
  // The bytes are copied because the packet may wait in the window long after the caller's buffer
  // is gone.
  auto result = audioFlow_.enqueue(AudioFlowPacket{Bytes(pcm.begin(), pcm.end()), *turn, sequence});
  if (!result.ok()) {
    handleAudioFlowFailure(*result.error, *turn);
    return false;
  }
  // Audio first, then the commit: the reverse order would let the commit overtake the packets just
  // released.
  sendPackets(std::move(result.released));
  flushDeferredCommitIfReady(*turn);
  return true;
}

// Sends one binary frame per packet, in the order given, which is the order the window released
// them.
void GatewayStream::sendPackets(std::vector<AudioFlowPacket> packets) {
  for (auto& packet : packets) {
    Bytes frame = TurnAudioFrame::encode(packet.payload, packet.turn, packet.sequence, TurnAudioFrame::audioFrameType, 0);
    // Without a connection the packet is dropped; the window already counts it as in flight.
    if (!task_) continue;
    const std::string turnID = packet.turn.idString();
    // insert() reports true only for a new key, so the mark is made once per turn and generation:
    // "t|1" marks on its first packet, not its second, and "t|2" marks again.
    if (firstAudioSent_.insert(turnID + "|" + std::to_string(packet.turn.generation)).second) {
      trace_.mark(RuntimeTraceStage::clientAudioFirstSend, turnID, trace_.nowNanoseconds());
    }
    task_->sendBinary(std::move(frame), onSendError([](GatewayStream& stream, const std::string& error) {
      stream.fail("音频发送失败：" + error);
    }));
  }
}

// Called after each release of packets. It acts only when nothing is pending and the held commit
// belongs to this very turn.
void GatewayStream::flushDeferredCommitIfReady(const TurnReference& turn) {
  if (audioFlow_.snapshot().pendingBytes != 0) return;
  if (!deferredCommit_ || deferredCommit_->first != turn) return;
  // Taken out and cleared before sending, so the commit goes out at most once.
  json::Value message = std::move(deferredCommit_->second);
  deferredCommit_.reset();
  sendRawJSON(message, false);
}

// Three outcomes by severity: a stale chunk is only logged, an undeliverable turn is given up
// while the connection stays, and invalid flow-control numbers end the connection.
void GatewayStream::handleAudioFlowFailure(AudioSendWindow::FlowError error, const TurnReference& turn) {
  switch (error) {
    case AudioSendWindow::FlowError::staleTurn:
      log("音频帧属于已被取代的 turn，已丢弃（seq " + std::to_string(turn.generation) + "）");
      return;
    case AudioSendWindow::FlowError::frameTooLarge:
    case AudioSendWindow::FlowError::bufferFull:
    case AudioSendWindow::FlowError::missingRanges:
      // The client never resends: a turn whose audio cannot be delivered in order is given up, and the
      // application repeats it as a whole-utterance upload.
      audioFlow_.cancel(turn);
      deferredCommit_.reset();
      // Goes straight to sendRawJSON(), since the window and the held commit, which sendJSON()
      // would update for a cancel, are already cleared.
      sendRawJSON(cancelMessage(turn), false);
      emit(Event{Event::TurnRetry{turn, "client_audio_backpressure"}});
      return;
    case AudioSendWindow::FlowError::invalidConfiguration:
    case AudioSendWindow::FlowError::invalidGrant:
      fail("音频流控协议无效");
      return;
  }
}

// Fails both channels, for cases where the frame's channel could not be determined or the whole
// connection is lost.
void GatewayStream::failAgentRounds(std::string_view primaryCode, std::string_view shadowCode) {
  auto& transport = agentLoopWebSocketTransport();
  transport.failAll(primaryCode);
  transport.failAllShadow(shadowCode);
}

// Returns nothing to the sender: a frame that cannot go out is reported by failing rounds on the
// transport. The checks all leave `channel` empty on failure, so one test below covers them.
void GatewayStream::sendRawJSONString(ByteView frame) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  std::optional<AgentLoopWireFrameChannel> channel;
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  const bool deliverable = isConnected_ &&
                           negotiationState_ == NegotiationState{NegotiationState::Kind::locked,
                                                                 supportedProtocolVersion} &&
                           frame.size() <= maximumAgentFrameBytes && text::isValidUtf8(text);
  if (deliverable) {
    try {
      // Parsed only to read the type and pick the channel; the frame is sent with its original
      // bytes.
      const json::Value message = json::parse(text);
      const json::Value* type = memberOf(message, "type");
      if (message.is_object() && type != nullptr && type->is_string()) {
        channel = AgentLoopWireFrameChannels::outbound(type->get_ref<const std::string&>());
      }
    } catch (const json::JsonException&) {
    }
  }
  if (!channel || !task_) {
    return failAgentRounds("agent_transport_ws_unavailable", "agent_shadow_transport_ws_unavailable");
  }
  const bool primary = *channel == AgentLoopWireFrameChannel::primary;
  const auto feature = primary ? AgentLoopNegotiatedFeature::agentLoopV2 : AgentLoopNegotiatedFeature::agentShadowV2;
  // The channel is known here, so only its own rounds fail, and the connection stays open.
  if (!negotiatedAgentLoopFeatures_.contains(feature)) {
    if (primary) {
      agentLoopWebSocketTransport().failAll("agent_transport_feature_not_negotiated");
    } else {
      agentLoopWebSocketTransport().failAllShadow("agent_shadow_transport_feature_not_negotiated");
    }
    return;
  }
  task_->sendText(std::string(text), onSendError([](GatewayStream& stream, const std::string& error) {
    // Must come before fail(), which makes the transport unavailable; this way the rounds are
    // first given the send-failure codes.
    stream.failAgentRounds("agent_transport_ws_send_failed", "agent_shadow_transport_ws_send_failed");
    stream.fail("agent.loop WebSocket 发送失败：" + error);
  }));
}

}  // namespace roridud

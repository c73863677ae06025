// The strict reader of the gateway's text frames: bounds, negotiation order, control messages that steer the
// audio window, retries and errors, transcripts, and agent-loop frames handed on to their transport.

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "gateway/AgentLoopWireFrameChannel.hpp"
#include "gateway/GatewayInboundMessages.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "gateway/StrictJSONReaders.hpp"

namespace roridud {

namespace {

// Compared with the raw byte length before any parsing, so an oversized frame costs no JSON work.
// A frame of exactly 1,048,576 bytes still passes; one byte more ends the connection.
constexpr std::size_t maximumFrameBytes = 1'048'576;
constexpr std::size_t maximumTypeBytes = 96;

// A missing key and a value that is not a string both read as empty, so an error frame with odd
// fields still reaches the application as an event.
std::string stringOrEmpty(const json::Value& message, std::string_view key) {
  const json::Value* value = memberOf(message, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// The gates run in order: size, JSON, type, negotiation, then dispatch by type. fail() tears the
// connection down, so each failing gate returns at once and nothing after it touches the closed
// connection.
void GatewayStream::handleJSON(const std::string& text) {
  static constexpr const char* malformed = "网关发送了无效或过大的 JSON 帧";
  if (text.size() > maximumFrameBytes) return fail(malformed);
  json::Value message;
  try {
    // Read as the gateway's other readers read it (a repeated key keeps its last value): the frame's own strictness
    // is its reader's, and an agent frame with a repeated key must reach its transport to be refused there, not
    // cost the connection and every other round on it.
    message = json::parse(text, {.mode = json::ParseMode::lenient});
  } catch (const json::JsonException&) {
    return fail(malformed);
  }
  const json::Value* typeValue = memberOf(message, "type");
  if (!message.is_object() || typeValue == nullptr || !typeValue->is_string()) return fail(malformed);
  // A reference into `message`, which has to stay alive and unchanged until the dispatch below is
  // done.
  const std::string& type = typeValue->get_ref<const std::string&>();
  if (type.empty() || type.size() > maximumTypeBytes) return fail(malformed);

  // Taken before the negotiation check because this frame is what brings about the lock that check
  // demands. handleWelcome() itself refuses a second one.
  if (type == "protocol.welcome") return handleWelcome(message);
  // Kind and version must both match. Until then every other type ends the connection, even an
  // unknown one that would be ignored later.
  if (negotiationState_ != NegotiationState{NegotiationState::Kind::locked, supportedProtocolVersion}) {
    return fail("网关在 Turn Protocol v2 协商完成前发送了业务帧");
  }
  // The original text is handed on, not `message`, because parsing has already folded repeated
  // keys into one.
  if (const auto channel = AgentLoopWireFrameChannels::inbound(type)) {
    return routeAgentFrame(text, *channel == AgentLoopWireFrameChannel::primary);
  }
  if (type == "turn.ack") return handleTurnAck(message);
  if (type == "audio.ack") return handleAudioAck(message);
  if (type == "dictate.result") return fail("Turn Protocol v2 连接收到旧版听写结果");
  if (type == "transcript.speculative") {
    auto transcript = GatewayInboundMessages::parseSpeculativeTranscript(message);
    if (!transcript) return fail("Turn Protocol v2 speculative transcript 无效");
    return emit(Event{Event::TranscriptSpeculative{std::move(*transcript)}});
  }
  if (type == "transcript.final") {
    auto result = GatewayInboundMessages::parseFinal(message);
    if (!result) return fail("Turn Protocol v2 final 无效");
    // Marked as the frame is read, before the event is posted, so the time leaves out any wait in
    // the main executor's queue.
    trace_.mark(RuntimeTraceStage::asrFinal, result->turnID.lowercaseString(), trace_.nowNanoseconds());
    return emit(Event{Event::DictateFinal{std::move(*result)}});
  }
  if (type == "turn.retry") return handleRetry(message);
  if (type == "error") {
    // Only reported: the connection, the audio window and a held commit all stay as they are.
    return emit(Event{Event::ServerError{stringOrEmpty(message, "scope"), stringOrEmpty(message, "message")}});
  }
  // Unknown types are ignored; the connection stays.
}

// Accepted once per connection, and only while awaiting it. A `selected` of 1, or one that is no
// integer, differs from 2 and ends the connection.
void GatewayStream::handleWelcome(const json::Value& message) {
  if (negotiationState_.kind != NegotiationState::Kind::awaitingWelcome ||
      StrictJSONInteger::parse(memberOf(message, "selected")) != supportedProtocolVersion) {
    return fail("网关不支持客户端必需的 Turn Protocol v2");
  }
  // Must be set before finishNegotiation(), which returns silently unless the locked version
  // equals this one; the stream would then never count as connected.
  protocolVersion_ = supportedProtocolVersion;
  negotiatedAgentLoopFeatures_ = GatewayInboundMessages::parseAgentLoopFeatures(memberOf(message, "features"));
  negotiationState_ = {NegotiationState::Kind::locked, supportedProtocolVersion};
  // The transport learns its availability before finishNegotiation() posts Connected, so a
  // consumer reacting to that event finds it ready. The false asks for no shadow cancellation
  // frames, which could not be sent yet anyway.
  auto& transport = agentLoopWebSocketTransport();
  transport.setAvailable(negotiatedAgentLoopFeatures_.contains(AgentLoopNegotiatedFeature::agentLoopV2));
  transport.setShadowAvailable(negotiatedAgentLoopFeatures_.contains(AgentLoopNegotiatedFeature::agentShadowV2),
                               false);
  finishNegotiation();
}

// A frame for a feature that was not negotiated fails the rounds of its own channel only; the
// connection and the other channel carry on.
void GatewayStream::routeAgentFrame(const std::string& text, bool primary) {
  auto& transport = agentLoopWebSocketTransport();
  if (primary) {
    if (negotiatedAgentLoopFeatures_.contains(AgentLoopNegotiatedFeature::agentLoopV2)) {
      transport.accept(asBytes(text));
    } else {
      transport.failAll("agent_transport_feature_not_negotiated");
    }
  } else if (negotiatedAgentLoopFeatures_.contains(AgentLoopNegotiatedFeature::agentShadowV2)) {
    transport.acceptShadow(asBytes(text));
  } else {
    transport.failAllShadow("agent_shadow_transport_feature_not_negotiated");
  }
}

// The ack gives the turn its window, frame limit and first credit. Whatever the window then
// releases is sent here, followed by a held commit if nothing is left waiting.
void GatewayStream::handleTurnAck(const json::Value& message) {
  if (StrictJSONInteger::parse(memberOf(message, "protocol")) != supportedProtocolVersion) {
    return fail("Turn v2 ack 缺少协议标记");
  }
  const auto turn = GatewayInboundMessages::parseTurn(message, TurnMode::dictate);
  if (!turn) return fail("Turn v2 ack 缺少有效 turn 引用");
  const auto window = StrictJSONInteger::parse(memberOf(message, "audio_window_bytes"));
  const auto maximumFrame = StrictJSONInteger::parse(memberOf(message, "max_audio_frame_bytes"));
  const auto credit = StrictJSONInteger::parse(memberOf(message, "credit_bytes"));
  if (!window || !maximumFrame || !credit) return fail("Turn v2 ack 缺少有效音频窗口");
  // Credit comes before the frame limit here, though it is read after it above. Check this order
  // when editing, since all three are plain integers.
  auto result = audioFlow_.configure(*turn, *window, *credit, *maximumFrame);
  if (!result.ok()) return handleAudioFlowFailure(*result.error, *turn);
  sendPackets(std::move(result.released));
  flushDeferredCommitIfReady(*turn);
}

// Further credit for a running turn: it releases queued packets and may free the held commit.
void GatewayStream::handleAudioAck(const json::Value& message) {
  static constexpr const char* invalid = "无效 audio.ack";
  if (StrictJSONInteger::parse(memberOf(message, "protocol")) != supportedProtocolVersion) return fail(invalid);
  const auto turn = GatewayInboundMessages::parseTurn(message, windowTurnMode().value_or(TurnMode::dictate));
  if (!turn) return fail(invalid);
  const auto credit = StrictJSONInteger::parse(memberOf(message, "credit_bytes"));
  if (!credit) return fail(invalid);
  const json::Value* missing = memberOf(message, "missing_ranges");
  // Only the presence of an entry counts, not its content: an absent key, a non-array or [] means
  // no loss, while [[0, 3]] means some. Lost audio is not resent; see handleAudioFlowFailure().
  const bool hasMissingRanges = missing != nullptr && missing->is_array() && !missing->empty();
  auto result = audioFlow_.grant(*turn, *credit, hasMissingRanges);
  if (!result.ok()) return handleAudioFlowFailure(*result.error, *turn);
  sendPackets(std::move(result.released));
  flushDeferredCommitIfReady(*turn);
}

// Passes the request on without touching the window or the held commit. A missing or non-string
// reason becomes "retryable".
void GatewayStream::handleRetry(const json::Value& message) {
  const auto turn = GatewayInboundMessages::parseTurn(message, TurnMode::dictate);
  if (!turn) return fail("Turn Protocol v2 retry 缺少身份");
  const json::Value* reason = memberOf(message, "reason");
  std::string text = reason != nullptr && reason->is_string() ? reason->get<std::string>() : "retryable";
  // Cut by graphemes, not bytes, so a long reason never ends in the middle of a character.
  emit(Event{Event::TurnRetry{*turn, std::string(text::graphemePrefix(text, 256))}});
}

// Empty when the window holds no turn; callers then fall back to dictate.
std::optional<TurnMode> GatewayStream::windowTurnMode() const {
  const auto snapshot = audioFlow_.snapshot();
  if (!snapshot.turn) return std::nullopt;
  return snapshot.turn->mode;
}

}  // namespace roridud

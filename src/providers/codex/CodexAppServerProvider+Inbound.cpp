// Inbound notifications and server requests: routed to the run that owns their thread and turn, held while that
// run's turn is not yet acknowledged, and turned into provider events with stable ids and a safe detail.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/JSONRPCIdentifier.hpp"
#include "base/Text.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "providers/codex/CodexEventTime.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

// Counts messages, not bytes, and covers all turns of one thread together.
constexpr std::size_t maximumBufferedMessagesPerThread = 256;
// Measured in grapheme clusters, as the reader sees characters, not in bytes or code points.
constexpr std::size_t longestDetail = 120;

// The two methods `eventKind` maps to a question or an approval; keep both functions in step.
// Other approval methods, such as `execCommandApproval`, count as progress and are not treated as
// waiting for the user here.
bool isUserServerRequest(std::string_view method) {
  return method == "item/tool/requestUserInput" || method == "item/commandExecution/requestApproval";
}

// Only a boolean `true` counts. A missing flag, the string "true" or params that are no object
// read as false, which makes an "error" message terminal.
bool willRetry(const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || object.empty()) return false;
  const auto found = object.find("willRetry");
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool isTerminal(const CodexRPCInboundMessage& message) {
  return message.method == "turn/completed" || (message.method == "error" && !willRetry(message.params));
}

// Reads an id under two spellings: a present non-string poisons the reading, two present must agree.
enum class Reading { absent, present, invalid };
// Writes `out` only when it returns `present`; otherwise the caller's string stays as it was. With
// {"threadId":"a","thread_id":"b"} the result is `invalid`, with only one of the two it is that
// one's text. Callers keep `absent` apart from `invalid`, since an absent turn id may still be
// found elsewhere while a contradictory one must not be.
Reading twoSpellings(const json::Value& object, std::string_view first, std::string_view second, std::string& out) {
  std::optional<std::string> value;
  for (const std::string_view key : {first, second}) {
    const auto found = object.find(key);
    if (found == object.end()) continue;
    if (!found->is_string()) return Reading::invalid;
    const std::string text = found->get<std::string>();
    if (value && *value != text) return Reading::invalid;
    value = text;
  }
  if (!value) return Reading::absent;
  out = *value;
  return Reading::present;
}

// Text that is not valid UTF-8 decodes to nothing and counts as having no such character. A single
// scalar in the range is enough: U+4E2D matches, the kana U+3042 does not.
bool hasHan(std::string_view text) {
  const auto scalars = text::decodeUtf8(text);
  return scalars && std::any_of(scalars->begin(), scalars->end(),
                                [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; });
}

}  // namespace

// Finds which thread and turn a message belongs to, or nothing when that is missing or
// contradictory; `consume` drops a message without an identity. For "turn/started",
// {"threadId":"a","turn":{"id":"t1"}} gives thread "a" and turn "t1". The same params under
// "item/delta" give nothing, because there the turn must be named at the top level.
std::optional<CodexAppServerProvider::EventIdentity> CodexAppServerProvider::eventIdentity(std::string_view method,
                                                                                          const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || object.empty()) return std::nullopt;
  EventIdentity identity;
  if (twoSpellings(object, "threadId", "thread_id", identity.threadID) != Reading::present) return std::nullopt;
  std::string candidate;
  const Reading top = twoSpellings(object, "turnId", "turn_id", candidate);
  if (top == Reading::invalid) return std::nullopt;
  std::optional<std::string> nested;
  const auto turn = object.find("turn");
  if (turn != object.end()) {
    if (!turn->is_object()) return std::nullopt;
    if (const auto id = turn->find("id"); id != turn->end()) {
      if (!id->is_string()) return std::nullopt;
      nested = id->get<std::string>();
    }
  }
  // A turn named both at the top level and inside `turn` must be the same one, otherwise the
  // message could be routed to either.
  if (top == Reading::present && nested && *nested != candidate) return std::nullopt;
  if (method == "turn/completed" || method == "turn/started") {
    if (nested) {
      identity.turnID = *nested;
    } else if (top == Reading::present) {
      identity.turnID = candidate;
    } else {
      return std::nullopt;
    }
  } else {
    // Outside the two turn methods the mere presence of a `turn` member rejects the message, even
    // when its id would agree with the top-level one.
    if (turn != object.end() || top != Reading::present) return std::nullopt;
    identity.turnID = candidate;
  }
  if (identity.turnID.empty()) return std::nullopt;
  return identity;
}

// For messages that need only a thread: no turn id is asked for, but the two spellings must still
// agree.
std::optional<std::string> CodexAppServerProvider::strictTopLevelThreadID(const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || object.empty()) return std::nullopt;
  std::string thread;
  if (twoSpellings(object, "threadId", "thread_id", thread) != Reading::present) return std::nullopt;
  return thread;
}

namespace {

std::string encodedForIdentity(const JSONValue& params) {
  try {
    return params.encoded();
  } catch (const std::exception&) {
    return {};  // a value that cannot be written only weakens the id
  }
}

// Hashes the method, the encoded params and, when given, the request key and incarnation, in that
// order; changing the order changes every id. The first 16 digest bytes become 32 hex digits, so
// an id has 38 characters with its prefix.
std::string stableEventIDOfEncoded(std::string_view method, const std::string& encoded,
                                   const std::optional<std::string>& requestID,
                                   const std::optional<std::string>& incarnation) {
  crypto::Sha256Hasher hasher;
  hasher.update(asBytes(method));
  hasher.update(asBytes(encoded));
  if (requestID) hasher.update(asBytes(*requestID));
  if (incarnation) hasher.update(asBytes(*incarnation));
  const crypto::Digest digest = hasher.finish();
  return "codex_" + hex::encode(ByteView(digest.data(), 16));
}

}  // namespace

std::string CodexAppServerProvider::stableEventID(std::string_view method, const JSONValue& params,
                                                  const std::optional<std::string>& requestID,
                                                  const std::optional<std::string>& incarnation) {
  return stableEventIDOfEncoded(method, encodedForIdentity(params), requestID, incarnation);
}

// Does the encoding and the detail check from the message alone, before a route or sequence number
// is known, so that `normalize` can reuse them. Messages with a request id are left out because
// their detail may depend on the interaction schema, which needs the route's working directory.
std::optional<CodexAppServerProvider::PreparedReading> CodexAppServerProvider::prepareReading(
    const CodexRPCInboundMessage& message) {
  if (message.requestID || !eventKind(message.method, message.params)) return std::nullopt;
  return PreparedReading{.encodedParams = encodedForIdentity(message.params),
                         .safeDetail = safeEventDetail(message.method,
                                                       visibleDetail(message.method, message.params, std::nullopt))};
}

// When `turn` is present it alone is consulted: {"status":"completed","turn":{}} yields nothing,
// and the top-level status is not used as a fallback.
std::optional<std::string> CodexAppServerProvider::authoritativeTurnStatus(const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || object.empty()) return std::nullopt;
  const json::Value* holder = &object;
  if (const auto turn = object.find("turn"); turn != object.end()) {
    if (!turn->is_object()) return std::nullopt;
    holder = &*turn;
  }
  const auto status = holder->find("status");
  if (status == holder->end() || !status->is_string()) return std::nullopt;
  return status->get<std::string>();
}

// Empty text does not count, so an "item/completed" for a silent agent message, or for another
// item type, produces no event at all.
bool CodexAppServerProvider::isCompletedAgentMessage(const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || object.empty()) return false;
  const auto item = object.find("item");
  if (item == object.end() || !item->is_object()) return false;
  const auto type = item->find("type");
  const auto text = item->find("text");
  return type != item->end() && type->is_string() && *type == "agentMessage" && text != item->end() &&
         text->is_string() && !text->get<std::string>().empty();
}

// Decides what a message means to the run; nothing means that `normalize` drops it. The kind also
// steers `consume`: completed, failed and cancelled end the route, question and approval are
// registered as pending interactions, and the rest is passed on as it comes.
std::optional<AgentEventKind> CodexAppServerProvider::eventKind(std::string_view method, const JSONValue& params) {
  if (method == "item/commandExecution/requestApproval") return AgentEventKind::approval;
  if (method == "item/tool/requestUserInput") return AgentEventKind::question;
  if (method == "turn/started" || method == "thread/started") return AgentEventKind::started;
  if (method == "turn/completed") {
    // Case is ignored, so "Completed" is a success. A missing or unreadable status becomes the
    // empty string and ends as failed, so a finished turn is reported as completed only when it
    // says so.
    const std::string status = text::lowercased(authoritativeTurnStatus(params).value_or(""));
    if (status == "completed") return AgentEventKind::completed;
    if (status == "interrupted") return AgentEventKind::cancelled;
    return AgentEventKind::failed;
  }
  if (method == "error") return willRetry(params) ? AgentEventKind::progress : AgentEventKind::failed;
  if (method == "item/completed" && isCompletedAgentMessage(params)) return AgentEventKind::progress;
  if (method == "item/delta" || method == "item/agentMessage/delta" || method == "item/autoApprovalReview/started" ||
      method == "item/fileChange/requestApproval" || method == "execCommandApproval") {
    return AgentEventKind::progress;
  }
  return std::nullopt;
}

// Turns agent text into the short line an event may carry. The text is reduced to its reported
// part, composed, classified and then either replaced by a fixed notice or passed on in normalized
// form, cut to the length bound.
std::string CodexAppServerProvider::safeEventDetail(std::string_view method, const std::string& agentText) {
  // Every prompt asks for a closing summary line: the report is that summary, never the line's marker. The
  // language of a withheld summary's notice is read from the text's scripts alone, as the notice below is.
  static const SpeechLanguagePolicy scripts{nullptr};
  const std::string visible = AgentVoiceSummaryContract::reportedText(agentText, scripts);
  const std::string composed = text::nfc(visible);
  // The normalized form composes first, so that of the composed text is that of the visible one.
  std::string normalized = SafeSpeechPolicy::normalizedUnicode(composed);
  // Both forms are classified when they differ, so content that is recognized only before or only
  // after normalization still leads to the notice.
  const bool unsafe = SafeSpeechPolicy::classifyUnsafeContent(composed).has_value() ||
                      (normalized != composed && SafeSpeechPolicy::classifyUnsafeContent(normalized).has_value());
  std::string detail;
  if (unsafe) {
    detail = hasHan(visible) ? "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。"
                             : "Sensitive or executable details are available only on the secure text surface.";
  } else {
    detail = std::move(normalized);
  }
  // Cutting by grapheme cluster keeps a combined character whole. Trimming comes after the cut
  // because the cut can leave a space at the end; the result may therefore be shorter than 120.
  if (text::graphemeCount(detail) > longestDetail) detail = std::string(text::graphemePrefix(detail, longestDetail));
  detail = std::string(text::trimmed(detail));
  if (detail.empty() && isUserServerRequest(method)) detail = "Continue in the exact provider session.";
  return detail;
}

// Builds the event for a message already matched to `route` and `turnID`. It changes no provider
// state, and returns nothing for a method that has no event kind.
std::optional<ProviderEventEnvelope> CodexAppServerProvider::normalize(const CodexRPCInboundMessage& message,
                                                                       const Route& route, const std::string& turnID,
                                                                       std::int64_t sequence,
                                                                       const std::optional<PreparedReading>& prepared) const {
  std::optional<AgentEventKind> kind = eventKind(message.method, message.params);
  if (!kind) return std::nullopt;
  const std::optional<std::string> requestKey =
      message.requestID ? JSONRPCIdentifier::key(*message.requestID) : std::nullopt;
  std::optional<ProviderInteractionSchema> schema;
  // Without a usable request key there is nothing an answer could be addressed to, so the question
  // or approval is downgraded to progress and is not registered as a pending interaction.
  if (isUserServerRequest(message.method) && !requestKey) {
    kind = AgentEventKind::progress;
  } else if (requestKey) {
    schema = interactionSchema(message.method, message.params, route.binding.cwd);
  }
  // Generation 3, turn "t9" and sequence 41 give "g:3|t:t9|s:41". As the sequence is part of it,
  // two identical messages of one turn, such as repeated deltas, still get different event ids.
  const std::string incarnation = "g:" + std::to_string(route.connectionGeneration) + "|t:" + turnID +
                                  "|s:" + std::to_string(sequence);
  // A reading prepared from the message alone is what would be computed here: a message without a request key
  // has no schema.
  const bool usePrepared = prepared.has_value() && !requestKey;
  std::string eventID =
      usePrepared ? stableEventIDOfEncoded(message.method, prepared->encodedParams, requestKey, incarnation)
                  : stableEventID(message.method, message.params, requestKey, incarnation);
  // The schema has to be worked out before this point, as the visible detail is derived from it,
  // and may be moved into the envelope only afterwards.
  std::string detail = usePrepared
                           ? prepared->safeDetail
                           : safeEventDetail(message.method, visibleDetail(message.method, message.params, schema));
  ProviderEventEnvelope envelope = routeEvent(route, std::move(eventID), sequence, turnID, *kind, std::move(detail));
  envelope.requestID = requestKey;
  envelope.actionClass = message.method;
  envelope.interactionSchema = std::move(schema);
  return envelope;
}

// Fills in the fields that follow from the route and stamps the current event time. The request
// and interaction fields start empty, and `normalize` sets those it knows.
ProviderEventEnvelope CodexAppServerProvider::routeEvent(const Route& route, std::string eventID, std::int64_t sequence,
                                                         std::optional<std::string> cursor, AgentEventKind kind,
                                                         std::string detail) {
  return ProviderEventEnvelope{.eventID = std::move(eventID),
                               .bindingID = route.binding.id,
                               .runID = route.runID,
                               .operationID = route.operationID,
                               .sourceSequence = sequence,
                               .sourceCursor = std::move(cursor),
                               .kind = kind,
                               .safeDetail = std::move(detail),
                               .requestID = std::nullopt,
                               .actionClass = std::nullopt,
                               .interactionSchema = std::nullopt,
                               .resolvedInteractionEventID = std::nullopt,
                               .transportRetirementConfirmed = std::nullopt,
                               .occurredAt = codexEventTime()};
}

// Holds a message whose run does not know its turn id yet. False means it was held; true means the
// thread's early traffic can no longer be accounted for, and `consume` then shuts the transport
// down. The caller must hold `lock_`, and must release it before that shutdown.
bool CodexAppServerProvider::bufferPreAckMessageLocked(const CodexRPCInboundMessage& message,
                                                       const std::string& threadID) {
  auto poison = [&] {
    poisonedPreAckThreads_.insert(threadID);
    pendingMessagesByThread_.erase(threadID);
    return true;
  };
  // Poisoning lasts: once a thread is in the set, later messages for it are not held and again
  // return true.
  if (poisonedPreAckThreads_.contains(threadID)) return true;
  std::vector<CodexRPCInboundMessage> buffer;
  if (const auto found = pendingMessagesByThread_.find(threadID); found != pendingMessagesByThread_.end()) {
    buffer = found->second;
  }
  const auto turnOf = [](const CodexRPCInboundMessage& held) -> std::optional<std::string> {
    if (auto identity = eventIdentity(held.method, held.params)) return identity->turnID;
    return std::nullopt;
  };
  const std::optional<std::string> turn = turnOf(message);
  const auto sameTurn = [&](const CodexRPCInboundMessage& held) { return turnOf(held) == turn; };
  // Essential messages are not evicted to make room: losing a question would leave it unanswered,
  // and losing a terminal message would leave the run without its end.
  const auto essential = [](const CodexRPCInboundMessage& held) {
    return isUserServerRequest(held.method) || isTerminal(held);
  };
  if (message.method == "serverRequest/resolved") return poison();
  if (isUserServerRequest(message.method)) {
    // Two open questions of one turn before its acknowledgement cannot both be accounted for.
    if (std::any_of(buffer.begin(), buffer.end(),
                    [&](const auto& held) { return isUserServerRequest(held.method) && sameTurn(held); })) {
      return poison();
    }
  } else if (isTerminal(message)) {
    // A later terminal message supersedes the earlier one of the same turn and goes to the end of
    // the buffer, so at most one per turn is held.
    std::erase_if(buffer, [&](const auto& held) { return isTerminal(held) && sameTurn(held); });
  } else {
    // Progress is coalesced: the latest of a turn takes the place of the first.
    const auto earlier = std::find_if(buffer.begin(), buffer.end(),
                                      [&](const auto& held) { return !essential(held) && sameTurn(held); });
    if (earlier != buffer.end()) {
      *earlier = message;
      pendingMessagesByThread_.insert_or_assign(threadID, std::move(buffer));
      return false;
    }
  }
  // Checked after the replacements above, so a superseded terminal message has already freed its
  // slot. At 256 held messages the oldest nonessential one gives way; if all 256 are essential,
  // nothing may be dropped and the thread is poisoned.
  if (buffer.size() >= maximumBufferedMessagesPerThread) {
    const auto oldest = std::find_if(buffer.begin(), buffer.end(), [&](const auto& held) { return !essential(held); });
    if (oldest == buffer.end()) return poison();
    buffer.erase(oldest);
  }
  buffer.push_back(message);
  pendingMessagesByThread_.insert_or_assign(threadID, std::move(buffer));
  return false;
}

// Runs `consume` on the ingestion queue, one message at a time, and returns only when it is done,
// which is why the references may be captured. A call already on that queue goes straight through,
// as waiting there for its own queue would deadlock.
void CodexAppServerProvider::ingest(const CodexRPCInboundMessage& message, bool nativeRequestAlreadyReserved,
                                    const std::optional<PreparedReading>& prepared) {
  if (ingestionQueue_.isCurrent()) {
    consume(message, nativeRequestAlreadyReserved, prepared);
    return;
  }
  ingestionQueue_.sync([&] { consume(message, nativeRequestAlreadyReserved, prepared); });
}

// Takes one message from the generation check through request reservation, routing and
// normalization to the run's sink. `lock_` is taken in short stretches and is free whenever a sink
// is called or the transport is shut down, so state read earlier has to be checked again before it
// is relied on.
void CodexAppServerProvider::consume(const CodexRPCInboundMessage& message, bool nativeRequestAlreadyReserved,
                                     const std::optional<PreparedReading>& prepared) {
  if (message.method == "serverRequest/resolved") {
    consumeResolvedServerRequest(message);
    return;
  }
  // Output of an earlier child is dropped before it can reserve a request or shut down the child
  // that replaced it.
  if (message.connectionGeneration != transport_->currentGeneration()) return;
  if (message.requestID) {
    bool reserved = false;
    {
      const std::lock_guard guard(lock_);
      reserved = reserveNativeRequestLocked(message, nativeRequestAlreadyReserved);
    }
    if (!reserved) {
      transport_->shutdown();
      return;
    }
  }
  const std::optional<EventIdentity> identity = eventIdentity(message.method, message.params);
  if (!identity) return;
  Route route;
  std::int64_t sequence = 0;
  {
    // The generation is compared once more here, since it can advance between the first check and
    // this lock.
    std::unique_lock guard(lock_);
    const auto found = routesByThread_.find(identity->threadID);
    if (found == routesByThread_.end() || found->second.connectionGeneration != message.connectionGeneration ||
        transport_->currentGeneration() != message.connectionGeneration) {
      return;
    }
    // No expected turn means the turn is not acknowledged yet, so it cannot be told whether the
    // message belongs to this run.
    if (!found->second.expectedTurnID) {
      const bool giveUp = bufferPreAckMessageLocked(message, identity->threadID);
      guard.unlock();
      if (giveUp) transport_->shutdown();
      return;
    }
    if (*found->second.expectedTurnID != identity->turnID) return;
    // Taken under the lock, so numbers are unique and rising. One is used up even if `normalize`
    // then returns nothing, so gaps are normal and do not mean a lost event.
    sequence = ++sequence_;
    // A copy, because the map entry may change or vanish once the lock is released; the later
    // checks compare this copy with the entry then in place.
    route = found->second;
  }
  std::optional<ProviderEventEnvelope> envelope = normalize(message, route, identity->turnID, sequence, prepared);
  if (!envelope) return;
  switch (envelope->kind) {
    case AgentEventKind::transportUncertain:
    case AgentEventKind::completed:
    case AgentEventKind::failed:
    case AgentEventKind::cancelled:
      // At most one terminal event per run reaches it from here: only the removal that succeeds delivers.
      if (removeRoute(identity->threadID, route.runID, route.operationID) && route.sink) route.sink(*envelope);
      return;
    case AgentEventKind::question:
    case AgentEventKind::approval: {
      PendingInteractionRegistration registration;
      {
        const std::lock_guard guard(lock_);
        // Registration decides under the lock; the outcome is acted on after it is released. For
        // `duplicate` and `capacity` the sink gets the envelope from the registration rather than
        // the new one, and it is dereferenced unchecked, so registration must set it in both
        // cases.
        registration = registerPendingInteractionLocked(*envelope, route, identity->threadID, identity->turnID, sequence);
      }
      using Case = PendingInteractionRegistration::Case;
      switch (registration.outcome) {
        case Case::duplicate:
          if (route.sink) route.sink(*registration.envelope);
          return;
        // The run ends here: its route is removed first, so later messages of the thread no longer
        // find it, and then its sink gets the registration's envelope.
        case Case::capacity:
          (void)removeRoute(identity->threadID, route.runID, route.operationID);
          if (route.sink) route.sink(*registration.envelope);
          return;
        case Case::accepted:
          if (route.sink) route.sink(*envelope);
          return;
        case Case::rejected:
          return;
        case Case::retireGeneration:
          transport_->shutdown();
          return;
      }
      return;
    }
    // Started and progress events. The run may have ended or been replaced while the message was
    // normalized, so its route is checked again before the sink hears of it.
    default: {
      bool current = false;
      {
        const std::lock_guard guard(lock_);
        current = routeIsCurrentLocked(route, identity->threadID, identity->turnID);
      }
      if (current && route.sink) route.sink(*envelope);
      return;
    }
  }
}

// The caller must hold `lock_`. Binding, run, operation, turn and generation must all still match,
// because a new run on the same thread reuses the map key. An entry whose turn is not acknowledged
// yet compares unequal to any `turnID`.
bool CodexAppServerProvider::routeIsCurrentLocked(const Route& route, const std::string& threadID,
                                                  const std::string& turnID) const {
  const auto found = routesByThread_.find(threadID);
  return found != routesByThread_.end() && found->second.binding.id == route.binding.id &&
         found->second.runID == route.runID && found->second.operationID == route.operationID &&
         found->second.expectedTurnID == turnID &&
         found->second.connectionGeneration == transport_->currentGeneration();
}

}  // namespace roridud

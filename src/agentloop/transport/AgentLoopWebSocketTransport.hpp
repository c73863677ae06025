#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Bytes.hpp"
#include "base/JsonFwd.hpp"
#include "gateway/AgentLoopFrameTransport.hpp"

namespace roridud {

// Agent loop rounds over the gateway's stream connection: up to four open primary rounds multiplexed by attempt
// id, and up to four shadow rounds by attempt id and speculation attempt.
// Outbound frames go to the stream's sender; the stream feeds back inbound frames, availability and bulk
// failures. A consumer that stops listening to an open round makes the gateway hear an "agent.cancel".
//
// A round takes at most `maximumRoundEvents` events: the next one fails it with
// "agent_transport_ws_event_invalid" (and an "agent.cancel"; a shadow round likewise with its own code and
// "agent.shadow.cancel"), so a gateway that floods a round cannot grow our memory without bound; a longer round is
// refused by the event accumulators anyway.
//
// Threading: any thread. `mutex_` guards the flags and the table and is held only for single look-ups,
// insertions, removals and the take-and-clear of the table; never while encoding, sending, yielding or finishing.
// Streams' termination callbacks hold the transport weakly.
class AgentLoopWebSocketTransport final : public AgentLoopFrameTransport,
                                          public SourcedAgentLoopTransporting,
                                          public AgentLoopShadowTransporting,
                                          public std::enable_shared_from_this<AgentLoopWebSocketTransport> {
 public:
  static constexpr std::size_t maximumOpenRounds = 4;
  static constexpr std::size_t maximumRoundEvents = 256;
  static constexpr std::size_t maximumFrameBytes = 524'288;

  [[nodiscard]] static std::shared_ptr<AgentLoopWebSocketTransport> make(AgentLoopFrameSender sendFrame);

  AgentLoopWebSocketTransport(const AgentLoopWebSocketTransport&) = delete;
  AgentLoopWebSocketTransport& operator=(const AgentLoopWebSocketTransport&) = delete;

  // The round is registered and its frame sent before this returns.
  [[nodiscard]] AgentLoopEventStream events(const AgentLoopRequest& request) override;
  // The same round; every event tagged incremental.
  [[nodiscard]] SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest& request) override;
  // A shadow round, registered and sent before this returns.
  [[nodiscard]] AgentLoopShadowEventStream shadowEvents(const AgentLoopShadowRequest& request) override;

  void setAvailable(bool available) override;
  void setShadowAvailable(bool available, bool sendCancellation) override;
  void failAll(std::string_view code) override;
  void failAllShadow(std::string_view code) override;
  void accept(ByteView frame) override;
  void acceptShadow(ByteView frame) override;

  // An outbound frame's bytes: sorted keys, "/" unescaped. Throws AgentLoopTransportError
  // "agent_transport_request_too_large" beyond `maximumFrameBytes`.
  [[nodiscard]] static Bytes encodeFrame(const json::Value& frame);
  [[nodiscard]] static Bytes encodeFrame(std::string text);
  // The "agent.cancel" frame of a round.
  [[nodiscard]] static json::Value cancelFrame(const AgentLoopIdentity& identity);
  // The "agent.shadow.cancel" frame of a shadow round, every value taken from its request.
  [[nodiscard]] static json::Value shadowCancelFrame(const AgentLoopShadowRequest& request);

 private:
  struct Pending {
    AgentLoopIdentity identity;
    AgentLoopEventStream::Continuation continuation;
    std::uint64_t serial = 0;  // tells this round from a later one under the same attempt id
    std::size_t events = 0;
  };

  struct ShadowPendingKey {
    std::string attemptID;
    std::int64_t speculationAttempt = 0;
    friend bool operator==(const ShadowPendingKey&, const ShadowPendingKey&) = default;
  };
  struct ShadowPendingKeyHash {
    std::size_t operator()(const ShadowPendingKey& key) const noexcept {
      return std::hash<std::string>{}(key.attemptID) * 31 + std::hash<std::int64_t>{}(key.speculationAttempt);
    }
  };
  struct ShadowPending {
    AgentLoopShadowRequest request;
    AgentLoopShadowEventStream::Continuation continuation;
    std::uint64_t serial = 0;
    std::size_t events = 0;
  };
  using ShadowTable = std::unordered_map<ShadowPendingKey, ShadowPending, ShadowPendingKeyHash>;

  explicit AgentLoopWebSocketTransport(AgentLoopFrameSender sendFrame);

  // Removes the round if it is still the one registered under `serial`; the removed entry, if any.
  std::optional<Pending> remove(const std::string& attemptID, std::uint64_t serial);
  void cancel(const std::string& attemptID, std::uint64_t serial);
  void sendCancel(const AgentLoopIdentity& identity);
  std::unordered_map<std::string, Pending> takeAll();
  // Removes the shadow round if it is still the one registered under `serial` (0: whichever is registered).
  std::optional<ShadowPending> removeShadow(const ShadowPendingKey& key, std::uint64_t serial);
  void sendShadowCancel(const AgentLoopShadowRequest& request);
  // Ends every removed shadow round with `code`, each after its cancel frame when asked.
  void finishShadow(ShadowTable removed, std::string_view code, bool sendCancellation);

  AgentLoopFrameSender sendFrame_;
  std::mutex mutex_;
  bool isAvailable_ = false;
  bool isShadowAvailable_ = false;
  std::uint64_t nextSerial_ = 1;
  std::unordered_map<std::string, Pending> pendingByAttemptID_;
  ShadowTable shadowPendingByKey_;
};

}  // namespace roridud

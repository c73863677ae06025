#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/Bytes.hpp"

namespace roridud {

// What the gateway stream needs of the agent-loop multiplexer whose frames ride on its connection. The
// multiplexer itself (its rounds, their receipts) belongs to the agent loop; the stream only carries frames and
// tells it when the connection can carry them.
// Threading: any thread; implementations guard their own state with their own lock.
class AgentLoopFrameTransport {
 public:
  virtual ~AgentLoopFrameTransport() = default;

  // Whether primary rounds may use the connection; false fails every pending primary round with
  // "agent_transport_ws_disconnected".
  virtual void setAvailable(bool available) = 0;
  // Whether shadow rounds may use it; false fails every pending shadow round with
  // "agent_shadow_transport_ws_disconnected", sending an "agent.shadow.cancel" for each when asked.
  virtual void setShadowAvailable(bool available, bool sendCancellation) = 0;
  virtual void failAll(std::string_view code) = 0;
  virtual void failAllShadow(std::string_view code) = 0;
  // One inbound frame, its UTF-8 JSON bytes unchanged.
  virtual void accept(ByteView frame) = 0;
  virtual void acceptShadow(ByteView frame) = 0;
};

// Hands one outbound agent frame (UTF-8 JSON) to the stream; false when the stream is gone.
using AgentLoopFrameSender = std::function<bool(Bytes frame)>;
// Makes the stream's one transport, on first use, around the stream's sender. Shared: the agent loop's own
// transports may keep it past the stream, whose sender then answers false.
using AgentLoopTransportFactory = std::function<std::shared_ptr<AgentLoopFrameTransport>(AgentLoopFrameSender)>;

}  // namespace roridud

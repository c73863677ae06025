#pragma once

#include <memory>
#include <string>

#include "../../gateway/support/LiveStream.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud::fixtures {

// The application's gateway stream to `url` over `connector`, with no agent-loop traffic and no event consumer of
// its own (the dictation reads the stream's state). Call on `main`.
inline std::shared_ptr<GatewayStream> makeLiveGatewayStream(Executor& main, Clock& clock, WebSocketConnector& connector,
                                                            RuntimeTrace& trace, const std::string& url) {
  auto stream = GatewayStream::make(
      GatewayStreamConfig{url, SecretString("live-token")},
      GatewayStream::Dependencies{main, clock, connector,
                                  [](AgentLoopFrameSender) { return std::make_unique<NullAgentTransport>(); }, trace,
                                  GatewayLog::process()});
  stream->onEvent = [](const GatewayStreamEvent&) {};
  return stream;
}

}  // namespace roridud::fixtures

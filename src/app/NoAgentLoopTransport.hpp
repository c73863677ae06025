#pragma once

#include "gateway/AgentLoopFrameTransport.hpp"

namespace roridud {

// The agent loop's transport while this program has no agent loop: no rounds exist, so there is nothing to make
// available, fail or deliver to, and inbound agent frames are dropped.
// Threading: stateless.
class NoAgentLoopTransport final : public AgentLoopFrameTransport {
 public:
  void setAvailable(bool /*available*/) override {}
  void setShadowAvailable(bool /*available*/, bool /*sendCancellation*/) override {}
  void failAll(std::string_view /*code*/) override {}
  void failAllShadow(std::string_view /*code*/) override {}
  void accept(ByteView /*frame*/) override {}
  void acceptShadow(ByteView /*frame*/) override {}
};

}  // namespace roridud

#include "mcp/client/MCPJSONRPCTransport.hpp"

#include <utility>

namespace roridud {

std::uint64_t MCPJSONRPCTransport::toolListChanges() const {
  const std::lock_guard guard(noticeLock_);
  return toolListChanges_;
}

void MCPJSONRPCTransport::setToolListChangedListener(std::function<void()> listener) {
  const std::lock_guard guard(noticeLock_);
  toolListChangedListener_ = std::move(listener);
}

void MCPJSONRPCTransport::toolListChanged() {
  std::function<void()> listener;
  {
    const std::lock_guard guard(noticeLock_);
    ++toolListChanges_;
    listener = toolListChangedListener_;
  }
  if (listener) listener();
}

}  // namespace roridud

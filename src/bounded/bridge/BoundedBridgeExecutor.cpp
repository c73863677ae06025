#include "bounded/bridge/BoundedBridgeExecutor.hpp"

namespace roridud {

namespace {

class DirectBridgeExecutor final : public BoundedBridgeExecutor {
 public:
  void suspend(std::string_view, const std::function<void()>& awaited) override { awaited(); }
};

}  // namespace

BoundedBridgeExecutor& BoundedBridgeExecutor::direct() {
  static DirectBridgeExecutor executor;
  return executor;
}

}  // namespace roridud

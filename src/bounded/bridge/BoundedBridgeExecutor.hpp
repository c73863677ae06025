#pragma once

#include <functional>
#include <string_view>

namespace roridud {

// Where a bridge operation waits on another component (its runtime, its effect adapter): the bridge's own lock is
// released for the wait, so other calls may arrive meanwhile and must be refused or answered from the settled
// state. Every such wait goes through `suspend`, named by `point`, so that a test can run a second call at each
// one. The production executor runs the awaited work at once.
// Threading: `suspend` is called on the operation's thread with no bridge lock held.
class BoundedBridgeExecutor {
 public:
  virtual ~BoundedBridgeExecutor() = default;
  virtual void suspend(std::string_view point, const std::function<void()>& awaited) = 0;

  // Runs every awaited call at once; shared, stateless.
  static BoundedBridgeExecutor& direct();
};

}  // namespace roridud

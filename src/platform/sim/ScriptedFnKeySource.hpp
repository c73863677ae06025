#pragma once

#include <chrono>

#include "platform/FnKeySource.hpp"

namespace roridud {

// A dictation key for tests and the QA modes. The test plays the system: it presses and releases the key (with
// or without an event reaching the tap), refuses tap creation, disables the tap or breaks its connection.
// Events go to the handler synchronously, as a tap callback runs on the main sequence.
// Threading: the main sequence (the test's thread with a manual executor).
class ScriptedFnKeySource final : public FnKeySource {
 public:
  bool createTap(EventHandler handler) override;
  void discardTap() override;
  [[nodiscard]] bool tapExists() const override { return exists_; }
  [[nodiscard]] bool tapPortValid() const override { return exists_ && portValid_; }
  [[nodiscard]] bool tapEnabled() const override { return exists_ && enabled_; }
  void enableTap() override;
  [[nodiscard]] bool keyPhysicallyDown() override { return physicallyDown_; }

  // Controls of the test.
  void setCreationRefused(bool refused) { creationRefused_ = refused; }
  // Re-enabling the current tap does nothing while stuck; a tap created afterwards works.
  void setReenableStuck(bool stuck) { reenableStuck_ = stuck; }
  // The key moves; an enabled tap reports it with the given event time (zero: unknown).
  void setKey(bool down, std::chrono::nanoseconds uptime = std::chrono::nanoseconds{0});
  // Another key goes down while the key is held (a shortcut such as Right Ctrl+C); reported as a real source
  // does, only while the key is down.
  void pressOtherKey(std::chrono::nanoseconds uptime = std::chrono::nanoseconds{0});
  // The key moves while nothing listens (screen lock, sleep, a tap outage): no event.
  void setKeySilently(bool down) { physicallyDown_ = down; }
  // The system disables the tap and tells it so.
  void disable(FnKeySource::Event::Kind reason);
  // The system disables the tap without telling it.
  void disableSilently() { enabled_ = false; }
  void invalidatePort() { portValid_ = false; }

  [[nodiscard]] int creationAttempts() const { return creationAttempts_; }
  [[nodiscard]] int enableCalls() const { return enableCalls_; }

 private:
  EventHandler handler_;
  bool exists_ = false;
  bool portValid_ = false;
  bool enabled_ = false;
  bool physicallyDown_ = false;
  bool creationRefused_ = false;
  bool reenableStuck_ = false;
  int creationAttempts_ = 0;
  int enableCalls_ = 0;
};

}  // namespace roridud

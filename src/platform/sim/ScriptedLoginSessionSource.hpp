#pragma once

#include <optional>

#include "platform/LoginSessionSource.hpp"

namespace roridud {

// A login session that a test plays: it sets the record and raises the events, which reach the handlers at
// once, as if posted to the caller's own executor; the initial record (none while unreachable) as observing
// begins.
// Threading: the test's thread only.
class ScriptedLoginSessionSource final : public LoginSessionSource {
 public:
  void observe(Handlers handlers) override;

  void setRecord(std::optional<LoginSessionRecord> record) { record_ = std::move(record); }
  void setReachable(bool reachable) { reachable_ = reachable; }
  void sleep();
  void wake();
  void resignActive();
  void becomeActive();
  // The bus connection to the session manager drops.
  void loseSessionManager();
  [[nodiscard]] bool observed() const { return observed_; }

 private:
  std::optional<LoginSessionRecord> record_;
  Handlers handlers_;
  bool reachable_ = true;
  bool observed_ = false;
};

}  // namespace roridud

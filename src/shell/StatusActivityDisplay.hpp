#pragma once

#include <string>

namespace roridud {

// The status item's activity line. Called on the main executor.
class StatusActivityDisplay {
 public:
  virtual ~StatusActivityDisplay() = default;
  virtual void updateActivity(const std::string& title, bool isError) = 0;
};

}  // namespace roridud

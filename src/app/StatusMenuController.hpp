#pragma once

#include <memory>
#include <string>

#include "shell/StatusActivityDisplay.hpp"

namespace roridud {

// The tray icon and its menu. For now the menu carries the activity line; the icon turns red while the line
// reports an error, and the tooltip repeats the line.
//
// Threading: main loop only (a Qt view).
class StatusMenuController final : public StatusActivityDisplay {
 public:
  StatusMenuController();
  ~StatusMenuController() override;

  void updateActivity(const std::string& title, bool isError) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud

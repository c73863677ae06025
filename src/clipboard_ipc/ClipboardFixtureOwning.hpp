#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Bytes.hpp"

namespace roridud {

// Owns a test clipboard with one item of one type whose data is rendered only when someone asks for it, so that
// the helper's failure roads can be driven from outside.
// Threading: the fixture process's one thread; `provide` runs on it.
class ClipboardFixtureOwning {
 public:
  virtual ~ClipboardFixtureOwning() = default;
  // Takes the clipboard `name`, calls `ready` with the change count it now has, and answers requests until the
  // process is killed; returns false at once when it could not take the clipboard (or, later, lost its server).
  [[nodiscard]] virtual bool serve(const std::string& name, const std::string& type,
                                   const std::function<std::optional<Bytes>()>& provide,
                                   const std::function<void(std::int64_t)>& ready) = 0;
};

}  // namespace roridud

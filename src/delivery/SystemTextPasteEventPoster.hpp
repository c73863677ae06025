#pragma once

#include "delivery/TextInjector.hpp"
#include "platform/KeyInjector.hpp"

namespace roridud {

// The paste keystroke of the desktop: no process identifier of 0 or less ever receives one.
// Threading: stateless; the injector is safe from any thread.
class SystemTextPasteEventPoster final : public TextPasteEventPosting {
 public:
  explicit SystemTextPasteEventPoster(KeyInjector& injector) : injector_(injector) {}
  bool postPaste(std::int32_t pid) override { return pid > 0 && injector_.postPaste(pid); }

 private:
  KeyInjector& injector_;
};

}  // namespace roridud

#pragma once

#include "clipboard_ipc/ClipboardFixtureOwning.hpp"

namespace roridud {

// Owns a selection of $DISPLAY with plain xcb and renders its one type only when a reader converts it, answering
// TARGETS and TIMESTAMP as any owner does, so that readers see it with the change count every client computes.
// Data goes in one property change (the largest fixture, 8 MiB and a byte, fits one big request); what does not
// fit is refused.
// Threading: the fixture process's one thread, which runs the event loop.
class X11ClipboardFixtureOwner final : public ClipboardFixtureOwning {
 public:
  bool serve(const std::string& name, const std::string& type, const std::function<std::optional<Bytes>()>& provide,
             const std::function<void(std::int64_t)>& ready) override;
};

}  // namespace roridud

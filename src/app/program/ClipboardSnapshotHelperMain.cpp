// The clipboard snapshot helper, a program of its own: it reads the clipboard over plain xcb and ends inside the
// worker, so a snapshot loads only libc and xcb (not the toolkit, ICU or the sound client of `roridud`).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clipboard_ipc/ClipboardSnapshotWorker.hpp"
#include "platform/linux/x11/X11ClipboardFixtureOwner.hpp"
#include "platform/linux/x11/X11ClipboardSnapshotSource.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  roridud::ClipboardSnapshotWorker::Platform platform;
  platform.openSource = [](const std::string& name, std::chrono::milliseconds ownerPatience) {
    return std::make_unique<roridud::X11ClipboardSnapshotSource>(name, ownerPatience);
  };
  platform.makeFixtureOwner = [] { return std::make_unique<roridud::X11ClipboardFixtureOwner>(); };
  if (roridud::ClipboardSnapshotWorker::runIfRequested(arguments, platform)) return 0;
  return roridud::ClipboardSnapshotWorker::wrongArguments;
}

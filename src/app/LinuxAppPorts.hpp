#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppPorts.hpp"

namespace roridud {

class Clock;
class Executor;
class SecretStore;
class SpeakingIndicatorPanel;

// The desktop's real adapters for the composition: PulseAudio capture and playback, the dictation key over
// XInput2, the X11 clipboard and XTest paste, AT-SPI, Debian's package records for code identity, logind,
// the Beast network transports on one I/O thread, and the clipboard snapshot helper in place of reading the
// clipboard in process.
// Threading: built and destroyed on the main executor; each adapter documents its own threads.
class LinuxAppPorts {
 public:
  // `dictationKey` is the X keysym standing in for fn; empty: the adapter's default.
  LinuxAppPorts(Clock& clock, Executor& main, const std::string& dictationKey);
  ~LinuxAppPorts();
  LinuxAppPorts(const LinuxAppPorts&) = delete;
  LinuxAppPorts& operator=(const LinuxAppPorts&) = delete;

  // Why the configured dictation key (absent: the default) cannot serve, as one sentence for the user; nothing
  // when it can. Checked against the display's keyboard when one is reachable, otherwise by name only.
  [[nodiscard]] static std::optional<std::string> dictationKeyRefusal(const std::optional<std::string>& dictationKey);

  // The part of building the ports that waits on another process and needs nothing of the caller, the
  // accessibility bus's connection, done now on the calling thread, typically one of its own while the main thread
  // builds something else. Ports built afterwards find it made. (The sound server's library loads at the route's
  // first resolution, which the launch leaves for the loop.)
  static void prepareAccessibility();

  // Lets display connections open on several threads at once (see XcbConnect.hpp); first thing at process entry,
  // before any thread starts.
  static void nameXAuthorityFile();
  // Held while the toolkit opens its own display connection, where openings could race (nothing named the
  // authority file): the ports open theirs on other threads meanwhile (prepare, the key check).
  [[nodiscard]] static std::unique_lock<std::mutex> holdDisplayOpening();

  // The speaking indicator's window for this desktop: opaque when no compositing manager runs now, and declared
  // on every desktop.
  [[nodiscard]] static std::unique_ptr<SpeakingIndicatorPanel> makeSpeakingIndicatorPanel();

  // The ports with the Qt transcript review panel; valid while this object lives.
  [[nodiscard]] AppPorts ports() const;
  // The keyring of `ports()`, shared so that a thread other than main may cancel its waits while the ports go.
  [[nodiscard]] std::shared_ptr<SecretStore> secretStore() const;
  // The session's keyring as the ports open it, for a command that runs without them (`--mcp-digest`).
  [[nodiscard]] static std::shared_ptr<SecretStore> sessionSecretStore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace roridud {

// What the adapters read of a sink or a source.
struct PulseDeviceInfo {
  std::uint32_t index = 0;
  std::string name;
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool suspended = false;
  bool sampleFormatIsInt16 = false;  // signed 16-bit little-endian; anything else is read as float
  std::optional<std::uint32_t> card;  // the card the device belongs to; none for a virtual device
  bool monitorOfSink = false;         // a source that repeats what a sink plays, not an input
};

// The source a capture would record from, as `microphoneSourceLocked` finds it.
struct PulseMicrophoneSource {
  // The source, once it is one a capture may record from.
  std::optional<PulseDeviceInfo> device;
  // The chosen source is the monitor of an output, which nobody named as the microphone: it is refused.
  bool onlyOutputMonitor = false;
  // With such a monitor chosen, a source of the server that is no monitor and could serve as the microphone.
  std::optional<std::string> microphoneBesideMonitor;
  // A question of the lookup went unanswered within its bound (or could not be asked): the server is slow or
  // went away, which says nothing of the source itself.
  bool unanswered = false;
};

// The server's default sink and source names (absent when the server has none).
struct PulseServerDefaults {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

// One connection to the PulseAudio server (PipeWire answers the same protocol) with its own threaded main loop.
// The adapters share nothing else of libpulse through headers: their streams and queries live in their .cpp files.
//
// Threading: libpulse's rule. The loop thread runs every libpulse callback while holding the loop lock; any other
// thread takes the lock (`Lock`) before touching the context or a stream. `waitLocked` must be called with the lock
// held, never on the loop thread. Every callback that completes something a waiter expects calls `signal()`.
class PulseConnection {
 public:
  // The `error` of a connection that did not become ready within its bound, and of a missing libpulse.
  static constexpr const char* kConnectTimedOut = "connect_timeout";
  static constexpr const char* kLibraryMissing = "library";

  // Connects within `bound`; `server` absent means the environment's server. Nothing, with `error` filled, when
  // the loop cannot start or the context does not become ready.
  [[nodiscard]] static std::shared_ptr<PulseConnection> connect(const std::string& clientName,
                                                                const std::optional<std::string>& server,
                                                                std::chrono::milliseconds bound, std::string* error);
  // `cached` while its context is still connected; otherwise a new connection, which replaces it. Nothing, with
  // `error` filled, when a new one cannot be made.
  [[nodiscard]] static std::shared_ptr<PulseConnection> reuseOrConnect(std::shared_ptr<PulseConnection>& cached,
                                                                       const std::string& clientName,
                                                                       const std::optional<std::string>& server,
                                                                       std::chrono::milliseconds bound,
                                                                       std::string* error);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  [[nodiscard]] pa_threaded_mainloop* loop() const noexcept { return loop_; }
  [[nodiscard]] pa_context* context() const noexcept { return context_; }
  // The context is still connected (it fails when the server goes away).
  [[nodiscard]] bool isReadyLocked() const;
  [[nodiscard]] bool inLoopThread() const;
  // Wakes every `waitLocked` caller; called from loop callbacks.
  void signal() const;
  // Waits, with the lock held, until `done` is true or `bound` passed; returns `done()`.
  bool waitLocked(const std::function<bool()>& done, std::chrono::nanoseconds bound) const;
  // Waits, with the lock held, until `stream` is ready or has failed; false when neither came within `bound`.
  bool waitStreamSettledLocked(pa_stream* stream, std::chrono::nanoseconds bound) const;

  // The loop lock, for a scope.
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Queries answered within `bound` (lock held, never on the loop thread); nothing on an error or a timeout, and
  // then `unanswered`, when given, is set if the server gave no answer at all in time (or could not be asked).
  [[nodiscard]] std::optional<PulseServerDefaults> serverDefaultsLocked(std::chrono::nanoseconds bound,
                                                                        bool* unanswered = nullptr) const;
  [[nodiscard]] std::optional<PulseDeviceInfo> sinkInfoLocked(const std::string& name,
                                                              std::chrono::nanoseconds bound) const;
  [[nodiscard]] std::optional<PulseDeviceInfo> sourceInfoLocked(const std::string& name, std::chrono::nanoseconds bound,
                                                                bool* unanswered = nullptr) const;

  // The microphone: `requested` when given, else the source PULSE_SOURCE names, else the server's default. A sink's
  // monitor repeats what the computer plays, so it stands for the microphone only when PULSE_SOURCE names it: a
  // desktop with speakers and no input device has such a monitor as its default source.
  [[nodiscard]] PulseMicrophoneSource microphoneSourceLocked(const std::optional<std::string>& requested,
                                                             std::chrono::nanoseconds bound) const;
  // The first source of the server that could serve as a microphone (no output's monitor, no null source), by name.
  [[nodiscard]] std::optional<std::string> firstMicrophoneLocked(std::chrono::nanoseconds bound) const;

  // A card's properties as (key, value) pairs in the server's order; nothing when the card is unknown.
  [[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> cardPropertiesLocked(
      std::uint32_t index, std::chrono::nanoseconds bound) const;

  // libpulse's text of the context's last error.
  [[nodiscard]] std::string lastErrorLocked() const;
  // Whether the context's last error is libpulse's error `code` (a `PA_ERR_*` value).
  [[nodiscard]] bool lastErrorIsLocked(int code) const;

  // Called on the loop thread, once, when the server goes away (the context fails); set with the lock held. It
  // must only hand work on: the connection may not be released from its own loop thread.
  void setOnLostLocked(std::function<void()> onLost);

 private:
  PulseConnection() = default;

  static void stateChanged(pa_context* context, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::function<void()> onLost_;  // loop lock
};

// Monotonic nanoseconds (CLOCK_MONOTONIC, as the system clock's uptime).
[[nodiscard]] std::uint64_t pulseMonotonicNanoseconds();

}  // namespace roridud

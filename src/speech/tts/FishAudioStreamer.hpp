#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/SecretBytes.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/WeakPtr.hpp"
#include "platform/HttpClient.hpp"

namespace roridud {

class SecretStore;

// Accounting of the requests handed to the network: tokens never 0, each settled at most once.
// Threading: `mutex_` guards every field.
class FishProviderRequestLifecycle {
 public:
  struct Token {
    std::uint64_t rawValue = 0;
    friend auto operator<=>(const Token&, const Token&) = default;
  };
  [[nodiscard]] Token recordResume();
  void recordSettlement(Token token);
  [[nodiscard]] std::uint64_t resumedCount() const;
  [[nodiscard]] std::uint64_t settledCount() const;
  [[nodiscard]] std::size_t activeCount() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t nextToken_ = 0;
  std::uint64_t resumedCount_ = 0;
  std::uint64_t settledCount_ = 0;
  std::set<Token> active_;
};

// The two pure checks on a text-to-speech response head.
struct FishPCMStreamPolicy {
  // "audio/..." or "application/octet-stream", parameters and case ignored.
  [[nodiscard]] static bool permits(std::string_view contentType);
  [[nodiscard]] static bool matchesExactEndpoint(const std::optional<std::string>& responseURL,
                                                 const std::optional<std::string>& requestedURL);
};

// How a render ended. `cancelled` is a response this client refused (wrong endpoint, head, status, type or a
// body beyond 16 MiB); `transport` a failure of the exchange itself.
struct FishAudioStreamResult {
  enum class StreamError { noKey, invalidText, requestFailed };
  enum class Kind { success, streamError, cancelled, transport };

  Kind kind = Kind::success;
  std::optional<StreamError> streamError;
  std::optional<HttpTransportError> transportError;

  [[nodiscard]] bool succeeded() const { return kind == Kind::success; }
  friend bool operator==(const FishAudioStreamResult&, const FishAudioStreamResult&) = default;
};

// The text-to-speech client's own timeouts, whatever the HTTP client's defaults: the longest wait for the next
// bytes of an exchange, and the whole exchange from connecting to the last byte of audio.
struct FishAudioStreamerSettings {
  std::chrono::milliseconds requestTimeout{20'000};
  std::chrono::milliseconds resourceTimeout{45'000};
};

// Renders one text at a time to raw 16-bit PCM through the text-to-speech service and hands the audio on in
// chunks of whole samples as it arrives. Fail-closed: the text is made safe first, the credential must pass strict
// checks, the response must come from exactly the requested endpoint with status 200, bounded printable headers
// and an audio type, and the body is capped at 16 MiB. A cancelled or superseded request delivers nothing more,
// not even its completion.
// Threading: startSpeech, cancel and destruction on `main`; the receivers of the exchanges run on the transport's
// thread. `state_->mutex` guards the contexts, the active exchange and the generation, and is never held while
// calling out; callbacks are posted to `main` and dropped there when the generation moved.
class FishAudioStreamer {
 public:
  static constexpr std::string_view keychainService = "agent-voice-fish";
  static constexpr std::string_view path = "/v1/tts";
  static constexpr std::uint64_t maximumPCMBytes = 16'777'216;
  static constexpr std::size_t maximumCredentialBytes = 8'192;

  using Settings = FishAudioStreamerSettings;

  using KeyProvider = std::function<std::optional<SecretBytes>()>;
  using OnPCM = std::function<void(Bytes)>;
  using Completion = std::function<void(const FishAudioStreamResult&)>;

  // `host` is the service's host (and port), from configuration; the endpoint is "https://" host "/v1/tts". The
  // whole exchange is timed on `clock`: past `settings.resourceTimeout` it is abandoned and completes with the
  // transport's timedOut.
  FishAudioStreamer(std::shared_ptr<HttpClient> http, std::string host, Executor& main, KeyProvider keyProvider,
                    Settings settings = {}, Clock& clock = SystemClock::shared());
  ~FishAudioStreamer();
  FishAudioStreamer(const FishAudioStreamer&) = delete;
  FishAudioStreamer& operator=(const FishAudioStreamer&) = delete;

  // The credential: the item of service "agent-voice-fish" and the login name, read only.
  [[nodiscard]] static KeyProvider keychainKeyProvider(std::shared_ptr<SecretStore> secrets);
  // The endpoint for a host, or nothing when it cannot be formed.
  [[nodiscard]] static std::optional<std::string> endpointURL(std::string_view host);

  // Failures found before the request starts (no speakable text, no key, no endpoint) complete before this
  // returns; everything else completes on `main`.
  void startSpeech(std::string_view text, std::string_view providerModel, std::string_view providerReferenceID,
                   int sampleRate, OnPCM onPCM, Completion completion);
  void cancel();

  [[nodiscard]] const FishProviderRequestLifecycle& providerRequestLifecycle() const { return *lifecycle_; }

  struct SharedState;
  class Receiver;

 private:
  std::shared_ptr<HttpClient> http_;
  std::optional<std::string> endpoint_;
  Executor& main_;
  KeyProvider keyProvider_;
  Settings settings_;
  Clock& clock_;
  std::shared_ptr<FishProviderRequestLifecycle> lifecycle_;
  std::shared_ptr<SharedState> state_;
  WeakPtrFactory<FishAudioStreamer> weakFactory_{this};

  static void expireExchange(const std::shared_ptr<SharedState>& state, FishProviderRequestLifecycle& lifecycle,
                             const WeakPtr<FishAudioStreamer>& streamer, std::uint64_t taskID);
};

}  // namespace roridud

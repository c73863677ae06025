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
#include "base/async/CancellationToken.hpp"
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
  // The three counts under one hold of the lock, so that they agree with each other.
  struct Counts {
    std::uint64_t resumed = 0;
    std::uint64_t settled = 0;
    std::size_t active = 0;
  };
  [[nodiscard]] Counts counts() const;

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
  // The longest wait for the key: a keyring whose unlock prompt nobody answers ends the render as a missing key.
  std::chrono::milliseconds keyTimeout{10'000};
};

// Renders one text at a time to raw 16-bit PCM through the text-to-speech service and hands the audio on in
// chunks of whole samples as it arrives. Fail-closed: the text is made safe first, the credential must pass strict
// checks, the response must come from exactly the requested endpoint with status 200, bounded printable headers
// and an audio type, and the body is capped at 16 MiB. A cancelled or superseded request delivers nothing more,
// not even its completion.
// Threading: startSpeech, cancel and destruction on `main`; the key arrives on the key reader's thread and the
// receivers of the exchanges run on the transport's thread. `state_->mutex` guards the contexts, the active exchange
// and the generation, and is never held while calling out; callbacks are posted to `main` and dropped there when the
// generation moved. A render waiting for its key (`pending_`, main only) leaves the exchange in flight alone until
// the key is in, as a render refused for its key does; the next render or cancel() drops it, completion and all.
class FishAudioStreamer {
 public:
  static constexpr std::string_view keychainService = "agent-voice-fish";
  static constexpr std::string_view path = "/v1/tts";
  static constexpr std::uint64_t maximumPCMBytes = 16'777'216;
  static constexpr std::size_t maximumCredentialBytes = 8'192;

  using Settings = FishAudioStreamerSettings;

  // A key at hand, read within startSpeech on its caller's thread.
  using KeyProvider = std::function<std::optional<SecretBytes>()>;
  // The key, or nothing when there is no usable item.
  using KeyArrival = std::function<void(std::optional<SecretBytes>)>;
  // Asks for the key, which is handed to the arrival at most once, on any thread (at once, or when a keyring read
  // away from `main` ends); a read not yet made when `unwanted` is cancelled is not made at all.
  using KeyReader = std::function<void(CancellationToken unwanted, KeyArrival arrived)>;
  using OnPCM = std::function<void(Bytes)>;
  using Completion = std::function<void(const FishAudioStreamResult&)>;

  // `host` is the service's host (and port), from configuration; the endpoint is "https://" host "/v1/tts". The
  // whole exchange is timed on `clock`: past `settings.resourceTimeout` it is abandoned and completes with the
  // transport's timedOut.
  FishAudioStreamer(std::shared_ptr<HttpClient> http, std::string host, Executor& main, KeyReader keyReader,
                    Settings settings = {}, Clock& clock = SystemClock::shared());
  FishAudioStreamer(std::shared_ptr<HttpClient> http, std::string host, Executor& main, KeyProvider keyProvider,
                    Settings settings = {}, Clock& clock = SystemClock::shared());
  ~FishAudioStreamer();
  FishAudioStreamer(const FishAudioStreamer&) = delete;
  FishAudioStreamer& operator=(const FishAudioStreamer&) = delete;

  // The credential: the item of service "agent-voice-fish" and the login name, read only, on the store's own
  // thread (SecretStore::readInBackground), never on the caller's.
  [[nodiscard]] static KeyReader keychainKeyReader(std::shared_ptr<SecretStore> secrets);
  // The endpoint for a host, or nothing when it cannot be formed.
  [[nodiscard]] static std::optional<std::string> endpointURL(std::string_view host);

  // No speakable text completes before this returns, and so do no key and no endpoint when the key was at hand;
  // everything else completes on `main`. A key that does not arrive within `keyTimeout` completes as none.
  void startSpeech(std::string_view text, std::string_view providerModel, std::string_view providerReferenceID,
                   int sampleRate, OnPCM onPCM, Completion completion);
  void cancel();

  [[nodiscard]] const FishProviderRequestLifecycle& providerRequestLifecycle() const { return *lifecycle_; }

  struct SharedState;
  struct KeyWait;
  class Receiver;

 private:
  // A render whose key was asked for and has not arrived yet.
  struct PendingStart {
    std::uint64_t id = 0;
    std::string speakable;
    std::string providerModel;
    std::string providerReferenceID;
    int sampleRate = 0;
    OnPCM onPCM;
    Completion completion;
    std::shared_ptr<KeyWait> wait;
    CancellationSource unwanted;
    TimerHandle deadline;
  };

  void keyArrived(std::uint64_t id);
  void keyTimedOut(std::uint64_t id);
  std::optional<PendingStart> takePending(std::uint64_t id);
  void dropPending();
  void startWithKey(std::optional<SecretBytes> key, PendingStart start);
  void cancelExchange();

  std::shared_ptr<HttpClient> http_;
  std::optional<std::string> endpoint_;
  Executor& main_;
  KeyReader keyReader_;
  Settings settings_;
  Clock& clock_;
  std::shared_ptr<FishProviderRequestLifecycle> lifecycle_;
  std::shared_ptr<SharedState> state_;
  std::optional<PendingStart> pending_;
  std::uint64_t nextPendingID_ = 0;
  WeakPtrFactory<FishAudioStreamer> weakFactory_{this};

  static void expireExchange(const std::shared_ptr<SharedState>& state, FishProviderRequestLifecycle& lifecycle,
                             const WeakPtr<FishAudioStreamer>& streamer, std::uint64_t taskID);
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Error.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

enum class ResponseModeStoreError { persistenceFailure, generationExhausted, stateChanged };
// The cases carry no sentence of their own; callers word their messages.
std::string_view describe(ResponseModeStoreError error);
using ResponseModeStoreFailure = Error<ResponseModeStoreError>;

// Where the store keeps its document.
class ResponseModePersisting {
 public:
  virtual ~ResponseModePersisting() = default;
  // The stored bytes, or nothing when there is no file yet. Throws.
  [[nodiscard]] virtual std::optional<Bytes> load() = 0;
  // Throws.
  virtual void save(ByteView bytes) = 0;
};

// "response-mode.json" through the owner-only file layer, bounded at 4096 bytes.
// Threading: stateless; any thread.
class ResponseModeFilePersistence final : public ResponseModePersisting {
 public:
  static constexpr std::int64_t maximumBytes = 4096;

  explicit ResponseModeFilePersistence(std::filesystem::path url) : url_(std::move(url)) {}
  // "response-mode.json" in the application support folder.
  [[nodiscard]] static std::filesystem::path defaultURL();

  // notFound is no file; every other read failure is thrown (`SecureLocalFileFailure`).
  [[nodiscard]] std::optional<Bytes> load() override;
  // More than 4096 bytes: tooLarge, nothing written. Otherwise an atomic owner-only write.
  void save(ByteView bytes) override;

  [[nodiscard]] const std::filesystem::path& url() const noexcept { return url_; }

 private:
  std::filesystem::path url_;
};

// A registered observer; cancelling (or releasing) it removes the registration. Holds the store weakly.
// Threading: any thread; its own lock is never held while the store's is taken.
class ResponseModeObservation {
 public:
  explicit ResponseModeObservation(std::function<void()> cancellation) : cancellation_(std::move(cancellation)) {}
  ~ResponseModeObservation() { cancel(); }
  ResponseModeObservation(const ResponseModeObservation&) = delete;
  ResponseModeObservation& operator=(const ResponseModeObservation&) = delete;

  // Idempotent.
  void cancel();

 private:
  std::mutex lock_;
  std::function<void()> cancellation_;
};

// The response mode in force with its generation, the two transitions that change it, its observers, and the one
// file in which it survives restarts. Any doubt about the stored mode (an unreadable, foreign or malformed file)
// starts the process fully silent; a failed save also leaves the process fully silent, one generation on.
// Threading: any thread. One mutex guards the snapshot, the health flag and the observers; the file is written
// while it is held, so transitions are serialized and the file holds the last committed snapshot. Observers run
// after the mutex is released, on the thread that made the change, and may call back into the store.
class ResponseModeStore {
 public:
  static constexpr std::uint64_t exhaustedGeneration = UINT64_MAX;

  // Never throws for the persistence's sake; nothing is written at creation.
  explicit ResponseModeStore(std::shared_ptr<ResponseModePersisting> persistence);
  ~ResponseModeStore();
  ResponseModeStore(const ResponseModeStore&) = delete;
  ResponseModeStore& operator=(const ResponseModeStore&) = delete;

  [[nodiscard]] ResponseModeSnapshot snapshot() const;
  [[nodiscard]] bool isHealthy() const;

  // Selecting the mode in force is a no-op returning the current snapshot. Throws generationExhausted (nothing
  // changes) or persistenceFailure (the store is then fullySilent one generation on, unhealthy, and no observer
  // is told: the caller reads `snapshot()` and applies it).
  ResponseModeSnapshot set(ResponseMode mode);
  // The same, only while the current snapshot is `expected` (else stateChanged, before anything is touched).
  ResponseModeSnapshot set(ResponseMode mode, const ResponseModeSnapshot& expected);

  // The callback is not called at registration.
  [[nodiscard]] std::unique_ptr<ResponseModeObservation> observe(std::function<void(const ResponseModeSnapshot&)> observer);

  // The document of the file: {"schemaVersion":1,"snapshot":{"generation":G,"mode":"..."}}.
  [[nodiscard]] static std::string encode(const ResponseModeSnapshot& snapshot);
  // The snapshot of a valid document: schema version 1, a known mode, a generation from 1 to 2^64 - 2.
  [[nodiscard]] static std::optional<ResponseModeSnapshot> decode(ByteView bytes);

 private:
  struct State;
  ResponseModeSnapshot transition(std::unique_lock<std::mutex>& lock, ResponseMode mode);

  std::shared_ptr<ResponseModePersisting> persistence_;
  std::shared_ptr<State> state_;
};

}  // namespace roridud

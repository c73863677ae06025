#include "response/store/ResponseModeStore.hpp"

#include <map>
#include <utility>
#include <vector>

#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Uuid.hpp"

namespace roridud {

std::string_view describe(ResponseModeStoreError error) {
  switch (error) {
    case ResponseModeStoreError::persistenceFailure: return "ResponseModeStoreError.persistenceFailure";
    case ResponseModeStoreError::generationExhausted: return "ResponseModeStoreError.generationExhausted";
    case ResponseModeStoreError::stateChanged: return "ResponseModeStoreError.stateChanged";
  }
  return "ResponseModeStoreError";
}

std::filesystem::path ResponseModeFilePersistence::defaultURL() {
  return AppPaths::applicationSupport() / "response-mode.json";
}

std::optional<Bytes> ResponseModeFilePersistence::load() {
  try {
    // The folder must be the owner's alone too, as the write demands.
    return SecureLocalFile::read(url_.filename().string(), url_.parent_path(), maximumBytes);
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() == SecureLocalFileError::notFound) return std::nullopt;
    throw;
  }
}

void ResponseModeFilePersistence::save(ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(maximumBytes)) throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
  SecureLocalFile::atomicWrite(bytes, url_, maximumBytes);
}

void ResponseModeObservation::cancel() {
  std::function<void()> cancellation;
  {
    std::lock_guard guard(lock_);
    cancellation = std::exchange(cancellation_, nullptr);
  }
  if (cancellation) cancellation();
}

struct ResponseModeStore::State {
  mutable std::mutex lock;
  ResponseModeSnapshot current;
  bool healthy = true;
  std::map<Uuid, std::function<void(const ResponseModeSnapshot&)>> observers;
};

namespace {

constexpr ResponseModeSnapshot responseModeFailClosed{ResponseMode::fullySilent, 1};

}  // namespace

std::string ResponseModeStore::encode(const ResponseModeSnapshot& snapshot) {
  json::Value document = json::Value::object();
  document["schemaVersion"] = 1;
  document["snapshot"] = json::Value{{"mode", rawValueJson(snapshot.mode)}, {"generation", snapshot.generation}};
  return json::write(document);
}

std::optional<ResponseModeSnapshot> ResponseModeStore::decode(ByteView bytes) {
  try {
    const json::Value document = json::parse(bytes);
    if (json::get<std::int64_t>(document, "schemaVersion") != 1) return std::nullopt;
    const json::Value& snapshot = json::getObject(document, "snapshot");
    const auto mode = rawValueFromJson<ResponseMode>(json::member(snapshot, "mode"));
    const auto generation = json::get<std::uint64_t>(snapshot, "generation");
    if (generation == 0 || generation == exhaustedGeneration) return std::nullopt;
    return ResponseModeSnapshot{mode, generation};
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
}

ResponseModeStore::ResponseModeStore(std::shared_ptr<ResponseModePersisting> persistence)
    : persistence_(std::move(persistence)), state_(std::make_shared<State>()) {
  state_->current = {ResponseMode::automatic, 1};
  if (!persistence_) return;
  std::optional<Bytes> bytes;
  try {
    bytes = persistence_->load();
  } catch (...) {
    state_->current = responseModeFailClosed;
    state_->healthy = false;
    return;
  }
  if (!bytes) return;
  if (const auto stored = decode(*bytes)) {
    state_->current = *stored;
  } else {
    state_->current = responseModeFailClosed;
    state_->healthy = false;
  }
}

ResponseModeStore::~ResponseModeStore() = default;

ResponseModeSnapshot ResponseModeStore::snapshot() const {
  std::lock_guard guard(state_->lock);
  return state_->current;
}

bool ResponseModeStore::isHealthy() const {
  std::lock_guard guard(state_->lock);
  return state_->healthy;
}

ResponseModeSnapshot ResponseModeStore::set(ResponseMode mode) {
  std::unique_lock lock(state_->lock);
  return transition(lock, mode);
}

ResponseModeSnapshot ResponseModeStore::set(ResponseMode mode, const ResponseModeSnapshot& expected) {
  std::unique_lock lock(state_->lock);
  if (state_->current != expected) throw ResponseModeStoreFailure(ResponseModeStoreError::stateChanged);
  return transition(lock, mode);
}

ResponseModeSnapshot ResponseModeStore::transition(std::unique_lock<std::mutex>& lock, ResponseMode mode) {
  State& state = *state_;
  if (mode == state.current.mode) return state.current;
  if (state.current.generation == exhaustedGeneration) {
    throw ResponseModeStoreFailure(ResponseModeStoreError::generationExhausted);
  }
  const ResponseModeSnapshot next{mode, state.current.generation + 1};
  if (persistence_) {
    try {
      const std::string document = encode(next);
      persistence_->save(asBytes(document));
    } catch (...) {
      // The old file stays as it was; the process runs fully silent until a later change is saved.
      state.current = {ResponseMode::fullySilent, next.generation};
      state.healthy = false;
      throw ResponseModeStoreFailure(ResponseModeStoreError::persistenceFailure);
    }
  }
  state.current = next;
  state.healthy = true;
  std::vector<std::function<void(const ResponseModeSnapshot&)>> observers;
  observers.reserve(state.observers.size());
  for (const auto& [id, observer] : state.observers) observers.push_back(observer);
  lock.unlock();
  for (const auto& observer : observers) observer(next);
  return next;
}

std::unique_ptr<ResponseModeObservation> ResponseModeStore::observe(
    std::function<void(const ResponseModeSnapshot&)> observer) {
  const Uuid id = Uuid::random();
  {
    std::lock_guard guard(state_->lock);
    state_->observers.emplace(id, std::move(observer));
  }
  return std::make_unique<ResponseModeObservation>([weak = std::weak_ptr<State>(state_), id] {
    if (const auto state = weak.lock()) {
      std::lock_guard guard(state->lock);
      state->observers.erase(id);
    }
  });
}

}  // namespace roridud

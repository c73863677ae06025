#include "speech/tts/FishAudioStreamer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/Json.hpp"
#include "base/SecretString.hpp"
#include "base/Text.hpp"
#include "base/async/CancellationToken.hpp"
#include "gateway/GatewayURLSessionPolicy.hpp"
#include "platform/SecretStore.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

using StreamKind = FishAudioStreamResult::Kind;
using StreamError = FishAudioStreamResult::StreamError;

FishAudioStreamResult fishFailure(StreamError error) { return {StreamKind::streamError, error, std::nullopt}; }
FishAudioStreamResult fishCancelled() { return {StreamKind::cancelled, std::nullopt, std::nullopt}; }

std::string fishLoginName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : std::string();
}

// 1 to 8,192 bytes of UTF-8 without white space, line breaks or controls (Cc and Cf: a zero-width space or a
// byte-order mark would travel in the Authorization header).
bool isUsableFishCredential(ByteView bytes) {
  if (bytes.empty() || bytes.size() > FishAudioStreamer::maximumCredentialBytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto scalars = text::decodeUtf8(text);
  if (!scalars) return false;
  return std::ranges::none_of(*scalars, [](char32_t c) {
    return text::isWhitespace(c) || text::isNewline(c) || text::isControl(c) || text::isFormat(c);
  });
}

const std::string* fishHeader(const HttpResponseHead& head, std::string_view name) {
  for (const auto& [fieldName, value] : head.headerFields) {
    if (text::lowercased(fieldName) == name) return &value;
  }
  return nullptr;
}

}  // namespace

// --- FishProviderRequestLifecycle --------------------------------------------------------------------------

FishProviderRequestLifecycle::Token FishProviderRequestLifecycle::recordResume() {
  const std::lock_guard guard(mutex_);
  nextToken_ = (nextToken_ == 0 || nextToken_ == std::numeric_limits<std::uint64_t>::max()) ? 1 : nextToken_ + 1;
  active_.insert(Token{nextToken_});
  ++resumedCount_;
  return Token{nextToken_};
}

void FishProviderRequestLifecycle::recordSettlement(Token token) {
  const std::lock_guard guard(mutex_);
  if (active_.erase(token) != 0) ++settledCount_;
}

std::uint64_t FishProviderRequestLifecycle::resumedCount() const {
  const std::lock_guard guard(mutex_);
  return resumedCount_;
}

std::uint64_t FishProviderRequestLifecycle::settledCount() const {
  const std::lock_guard guard(mutex_);
  return settledCount_;
}

std::size_t FishProviderRequestLifecycle::activeCount() const {
  const std::lock_guard guard(mutex_);
  return active_.size();
}

FishProviderRequestLifecycle::Counts FishProviderRequestLifecycle::counts() const {
  const std::lock_guard guard(mutex_);
  return {resumedCount_, settledCount_, active_.size()};
}

// --- FishPCMStreamPolicy -----------------------------------------------------------------------------------

bool FishPCMStreamPolicy::permits(std::string_view contentType) {
  const std::string lowered = text::lowercased(contentType);
  std::string_view type;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      type = part;
      break;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  type = text::trimmed(type);
  return type.starts_with("audio/") || type == "application/octet-stream";
}

bool FishPCMStreamPolicy::matchesExactEndpoint(const std::optional<std::string>& responseURL,
                                               const std::optional<std::string>& requestedURL) {
  return responseURL && requestedURL && *responseURL == *requestedURL;
}

// --- Shared state and the receiver -------------------------------------------------------------------------

struct FishAudioStreamer::SharedState {
  struct Context {
    std::uint64_t generation = 0;
    OnPCM onPCM;
    Completion completion;
    std::optional<std::uint8_t> oddByte;
    std::uint64_t receivedBytes = 0;
    bool limitExceeded = false;
    FishProviderRequestLifecycle::Token token;
    // The whole exchange's deadline; cancelled with the context.
    TimerHandle deadline;
  };

  std::mutex mutex;
  std::map<std::uint64_t, Context> contexts;
  std::optional<std::pair<std::uint64_t, CancellationSource>> active;
  std::uint64_t generation = 0;
  std::uint64_t nextTaskID = 0;
};

// One exchange's receiver. Threading: the transport's thread; it touches the streamer's state only through
// `state_` under its mutex and reaches the streamer itself only by posting to `main_`.
class FishAudioStreamer::Receiver final : public HttpResponseReceiver {
 public:
  Receiver(std::shared_ptr<SharedState> state, std::shared_ptr<FishProviderRequestLifecycle> lifecycle,
           Executor& main, WeakPtr<FishAudioStreamer> streamer, std::uint64_t taskID, std::string requestedURL)
      : state_(std::move(state)),
        lifecycle_(std::move(lifecycle)),
        main_(main),
        streamer_(std::move(streamer)),
        taskID_(taskID),
        requestedURL_(std::move(requestedURL)) {}

  bool didReceiveHead(const HttpResponseHead& head) override {
    const std::string* contentType = fishHeader(head, "content-type");
    const bool acceptable =
        FishPCMStreamPolicy::matchesExactEndpoint(head.url, requestedURL_) &&
        GatewayURLSessionPolicy::responseHeadersWithinBounds(head, 32, 16'384) && head.statusCode == 200 &&
        FishPCMStreamPolicy::permits(contentType != nullptr ? *contentType : std::string()) &&
        (!head.expectedContentLength || *head.expectedContentLength <= maximumPCMBytes);
    if (!acceptable) complete(fishCancelled());
    return acceptable;
  }

  bool didReceiveBody(ByteView bytes) override {
    OnPCM onPCM;
    std::uint64_t generation = 0;
    bool exceeded = false;
    {
      const std::lock_guard guard(state_->mutex);
      auto found = state_->contexts.find(taskID_);
      if (found == state_->contexts.end() || found->second.generation != state_->generation) return true;
      SharedState::Context& context = found->second;
      Bytes& waiting = unsent_->bytes;
      const std::size_t before = waiting.size();
      if (context.oddByte) waiting.push_back(*context.oddByte);
      waiting.insert(waiting.end(), bytes.begin(), bytes.end());
      context.oddByte.reset();
      if ((waiting.size() - before) % 2 != 0) {
        context.oddByte = waiting.back();
        waiting.pop_back();
      }
      const std::size_t added = waiting.size() - before;
      if (context.receivedBytes > maximumPCMBytes || added > maximumPCMBytes - context.receivedBytes) {
        waiting.resize(before);
        context.limitExceeded = true;
        exceeded = true;
      } else {
        context.receivedBytes += added;
        if (!waiting.empty() && context.onPCM && !unsent_->hopPosted) {
          unsent_->hopPosted = true;
          onPCM = context.onPCM;
          generation = context.generation;
        }
      }
    }
    if (exceeded) {
      complete(fishCancelled());
      return false;
    }
    // One hop to the main thread carries everything received until it runs, however finely the network cut the
    // stream: a hop per piece once kept the main loop busy for most of a second with a fast answer's audio, and
    // the microphone's audio waiting behind it was dropped.
    if (onPCM) {
      main_.post([streamer = streamer_, state = state_, unsent = unsent_, generation, onPCM = std::move(onPCM)] {
        Bytes chunk;
        {
          const std::lock_guard guard(state->mutex);
          unsent->hopPosted = false;
          chunk.swap(unsent->bytes);
          if (state->generation != generation) return;
        }
        if (streamer.get() && !chunk.empty()) onPCM(std::move(chunk));
      });
    }
    return true;
  }

  void didComplete() override { complete(std::nullopt); }

  void didFail(const Error<HttpTransportError>& error) override {
    complete(FishAudioStreamResult{StreamKind::transport, std::nullopt, error.code()});
  }

 private:
  static bool isCurrent(SharedState& state, std::uint64_t generation) {
    const std::lock_guard guard(state.mutex);
    return state.generation == generation;
  }

  // The end of the exchange: `forced` when this client ended it, else judged by what arrived.
  void complete(std::optional<FishAudioStreamResult> forced) {
    std::optional<SharedState::Context> context;
    bool current = false;
    {
      const std::lock_guard guard(state_->mutex);
      auto found = state_->contexts.find(taskID_);
      if (found != state_->contexts.end()) {
        context = std::move(found->second);
        state_->contexts.erase(found);
        current = context->generation == state_->generation;
      }
      if (state_->active && state_->active->first == taskID_) state_->active.reset();
    }
    if (!context) return;
    context->deadline.cancel();
    lifecycle_->recordSettlement(context->token);
    if (!current) return;
    FishAudioStreamResult result;
    if (forced) {
      result = *forced;
    } else if (context->receivedBytes < 1 || context->oddByte || context->limitExceeded) {
      result = fishFailure(StreamError::requestFailed);
    }
    main_.post([streamer = streamer_, state = state_, generation = context->generation,
                completion = std::move(context->completion), result] {
      if (!streamer.get() || !isCurrent(*state, generation)) return;
      completion(result);
    });
  }

  // Whole samples received and not yet handed to the main thread, and whether a hop to take them is on its way;
  // guarded by the state's mutex. The completion, posted after the last hop, finds them all delivered.
  struct Unsent {
    Bytes bytes;
    bool hopPosted = false;
  };

  std::shared_ptr<SharedState> state_;
  std::shared_ptr<Unsent> unsent_ = std::make_shared<Unsent>();
  std::shared_ptr<FishProviderRequestLifecycle> lifecycle_;
  Executor& main_;
  WeakPtr<FishAudioStreamer> streamer_;
  std::uint64_t taskID_;
  std::string requestedURL_;
};

// --- FishAudioStreamer ------------------------------------------------------------------------------------

// The whole exchange ran out of time (on `main`): unless it ended meanwhile, it is abandoned and completes with
// the transport's timedOut, as a transport's own timeout would.
void FishAudioStreamer::expireExchange(const std::shared_ptr<SharedState>& state,
                                       FishProviderRequestLifecycle& lifecycle,
                                       const WeakPtr<FishAudioStreamer>& streamer, std::uint64_t taskID) {
  std::optional<SharedState::Context> context;
  std::optional<CancellationSource> exchange;
  bool current = false;
  {
    const std::lock_guard guard(state->mutex);
    auto found = state->contexts.find(taskID);
    if (found == state->contexts.end()) return;
    context = std::move(found->second);
    state->contexts.erase(found);
    current = context->generation == state->generation;
    if (state->active && state->active->first == taskID) {
      exchange = std::move(state->active->second);
      state->active.reset();
    }
  }
  if (exchange) exchange->cancel();
  lifecycle.recordSettlement(context->token);
  if (!current || streamer.get() == nullptr || !context->completion) return;
  context->completion(FishAudioStreamResult{StreamKind::transport, std::nullopt, HttpTransportError::timedOut});
}

// Between a render waiting for its key and the reader's thread: `mutex` guards `wanted` and `key`, and is held
// while the arrival is posted, so that once a render dropped its wait nothing more reaches `main` for it.
struct FishAudioStreamer::KeyWait {
  KeyWait(Executor& main, WeakPtr<FishAudioStreamer> streamer, std::uint64_t id)
      : main(main), streamer(std::move(streamer)), id(id) {}

  void arrive(std::optional<SecretBytes> arrived) {
    const std::lock_guard guard(mutex);
    if (!wanted || key) return;
    key.emplace(std::move(arrived));
    main.post([streamer = streamer, id = id] {
      if (FishAudioStreamer* self = streamer.get()) self->keyArrived(id);
    });
  }
  void drop() {
    const std::lock_guard guard(mutex);
    wanted = false;
  }
  std::optional<std::optional<SecretBytes>> take() {
    const std::lock_guard guard(mutex);
    return std::exchange(key, std::nullopt);
  }

  Executor& main;
  const WeakPtr<FishAudioStreamer> streamer;
  const std::uint64_t id;
  std::mutex mutex;
  bool wanted = true;
  std::optional<std::optional<SecretBytes>> key;
};

FishAudioStreamer::FishAudioStreamer(std::shared_ptr<HttpClient> http, std::string host, Executor& main,
                                     KeyReader keyReader, Settings settings, Clock& clock)
    : http_(std::move(http)),
      endpoint_(endpointURL(host)),
      main_(main),
      keyReader_(std::move(keyReader)),
      settings_(settings),
      clock_(clock),
      lifecycle_(std::make_shared<FishProviderRequestLifecycle>()),
      state_(std::make_shared<SharedState>()) {}

FishAudioStreamer::FishAudioStreamer(std::shared_ptr<HttpClient> http, std::string host, Executor& main,
                                     KeyProvider keyProvider, Settings settings, Clock& clock)
    : FishAudioStreamer(std::move(http), std::move(host), main,
                        KeyReader([provider = std::move(keyProvider)](CancellationToken, KeyArrival arrived) {
                          arrived(provider ? provider() : std::nullopt);
                        }),
                        settings, clock) {}

FishAudioStreamer::~FishAudioStreamer() { cancel(); }

std::optional<std::string> FishAudioStreamer::endpointURL(std::string_view host) {
  if (host.empty() || host.size() > 255) return std::nullopt;
  const bool plain = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  if (!plain) return std::nullopt;
  return "https://" + std::string(host) + std::string(path);
}

FishAudioStreamer::KeyReader FishAudioStreamer::keychainKeyReader(std::shared_ptr<SecretStore> secrets) {
  return [secrets = std::move(secrets)](CancellationToken unwanted, KeyArrival arrived) {
    const std::string account = fishLoginName();
    if (account.empty()) return arrived(std::nullopt);
    secrets->readInBackground(keychainService, account, std::move(unwanted),
                              [arrived = std::move(arrived)](SecretReadResult read) {
                                if (read.status != secret_status::success || !read.data) return arrived(std::nullopt);
                                arrived(std::move(read.data));
                              });
  };
}

void FishAudioStreamer::startSpeech(std::string_view text, std::string_view providerModel,
                                    std::string_view providerReferenceID, int sampleRate, OnPCM onPCM,
                                    Completion completion) {
  const std::string speakable = SafeSpeechPolicy::unsafeContent(text)
                                    ? SafeSpeechPolicy::safeMeaning(text, std::nullopt)
                                    : SafeSpeechPolicy::normalizedUnicode(text);
  if (text::trimmed(speakable).empty()) {
    completion(fishFailure(StreamError::invalidText));
    return;
  }
  dropPending();
  const std::uint64_t id = ++nextPendingID_;
  auto wait = std::make_shared<KeyWait>(main_, weakFactory_.weakPtr(), id);
  pending_.emplace(PendingStart{id, speakable, std::string(providerModel), std::string(providerReferenceID), sampleRate,
                                std::move(onPCM), std::move(completion), wait, CancellationSource(), TimerHandle()});
  const CancellationToken unwanted = pending_->unwanted.token();
  if (keyReader_) {
    keyReader_(unwanted, [wait](std::optional<SecretBytes> key) { wait->arrive(std::move(key)); });
  } else {
    wait->arrive(std::nullopt);
  }
  // A key at hand is used now; the arrival posted for it finds nothing waiting.
  if (auto key = wait->take()) {
    if (auto start = takePending(id)) startWithKey(std::move(*key), std::move(*start));
    return;
  }
  if (!pending_ || pending_->id != id) return;
  pending_->deadline = clock_.scheduleAfter(settings_.keyTimeout, main_, [streamer = weakFactory_.weakPtr(), id] {
    if (FishAudioStreamer* self = streamer.get()) self->keyTimedOut(id);
  });
}

std::optional<FishAudioStreamer::PendingStart> FishAudioStreamer::takePending(std::uint64_t id) {
  if (!pending_ || pending_->id != id) return std::nullopt;
  std::optional<PendingStart> start = std::move(pending_);
  pending_.reset();
  start->deadline.cancel();
  start->wait->drop();
  return start;
}

void FishAudioStreamer::dropPending() {
  if (!pending_) return;
  std::optional<PendingStart> dropped = takePending(pending_->id);
  // A read still queued is not made.
  dropped->unwanted.cancel();
}

void FishAudioStreamer::keyArrived(std::uint64_t id) {
  if (!pending_ || pending_->id != id) return;
  auto key = pending_->wait->take();
  if (!key) return;
  if (auto start = takePending(id)) startWithKey(std::move(*key), std::move(*start));
}

void FishAudioStreamer::keyTimedOut(std::uint64_t id) {
  if (!pending_ || pending_->id != id) return;
  std::optional<PendingStart> start = takePending(id);
  start->unwanted.cancel();
  start->completion(fishFailure(StreamError::noKey));
}

void FishAudioStreamer::startWithKey(std::optional<SecretBytes> key, PendingStart start) {
  Completion completion = std::move(start.completion);
  if (!key || !isUsableFishCredential(key->view())) {
    completion(fishFailure(StreamError::noKey));
    return;
  }
  if (!endpoint_ || !http_) {
    completion(fishFailure(StreamError::requestFailed));
    return;
  }
  cancelExchange();
  const std::string& speakable = start.speakable;
  const std::string& providerModel = start.providerModel;
  const std::string& providerReferenceID = start.providerReferenceID;
  const int sampleRate = start.sampleRate;
  OnPCM onPCM = std::move(start.onPCM);

  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint_;
  request.timeout = settings_.requestTimeout;
  const ByteView keyBytes = key->view();
  std::string header = "Bearer ";
  header.append(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size());
  request.authorization = std::make_shared<const SecretString>(header);
  std::fill(header.begin(), header.end(), '\0');
  request.headers = {{"Content-Type", "application/json"}, {"model", std::string(providerModel)}};
  const json::Value body{{"text", speakable},        {"reference_id", std::string(providerReferenceID)},
                         {"format", "pcm"},          {"sample_rate", sampleRate},
                         {"latency", "low"},         {"chunk_length", 100},
                         {"min_chunk_length", 20},   {"normalize", true}};
  try {
    request.body = toBytes(json::write(body, {.escapeSlashes = false}));
  } catch (const json::JsonException&) {
    request.body.clear();
  }

  const auto token = lifecycle_->recordResume();
  CancellationSource cancellation;
  std::uint64_t taskID = 0;
  {
    const std::lock_guard guard(state_->mutex);
    ++state_->generation;
    taskID = ++state_->nextTaskID;
    SharedState::Context context;
    context.generation = state_->generation;
    context.onPCM = std::move(onPCM);
    context.completion = std::move(completion);
    context.token = token;
    state_->contexts.emplace(taskID, std::move(context));
    state_->active.emplace(taskID, cancellation);
  }
  // Armed after the context exists, and stored beside it unless the exchange already ended.
  TimerHandle deadline = clock_.scheduleAfter(settings_.resourceTimeout, main_, [state = state_, lifecycle = lifecycle_,
                                                                                   streamer = weakFactory_.weakPtr(),
                                                                                   taskID] {
    expireExchange(state, *lifecycle, streamer, taskID);
  });
  {
    const std::lock_guard guard(state_->mutex);
    auto found = state_->contexts.find(taskID);
    if (found != state_->contexts.end()) found->second.deadline = deadline;
  }
  auto receiver = std::make_shared<Receiver>(state_, lifecycle_, main_, weakFactory_.weakPtr(), taskID, request.url);
  http_->send(std::move(request), std::move(receiver), cancellation.token());
}

void FishAudioStreamer::cancel() {
  dropPending();
  cancelExchange();
}

void FishAudioStreamer::cancelExchange() {
  std::optional<CancellationSource> abandoned;
  std::optional<FishProviderRequestLifecycle::Token> token;
  TimerHandle deadline;
  {
    const std::lock_guard guard(state_->mutex);
    ++state_->generation;
    if (state_->active) {
      auto found = state_->contexts.find(state_->active->first);
      if (found != state_->contexts.end()) {
        token = found->second.token;
        deadline = found->second.deadline;
        state_->contexts.erase(found);
      }
      abandoned = std::move(state_->active->second);
      state_->active.reset();
    }
  }
  deadline.cancel();
  if (abandoned) abandoned->cancel();
  // The transport reports nothing for an exchange it dropped, so its accounting settles here.
  if (token) lifecycle_->recordSettlement(*token);
}

}  // namespace roridud

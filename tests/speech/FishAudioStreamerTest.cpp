/*
 * Plays both the transport and the main thread by hand, to fix the order in which a text-to-speech
 * request starts, streams and ends. A scripted client keeps each exchange, tests feed its receiver
 * head, body and completion, and results show only after the manual executor runs. Time comes from
 * a manual clock, so deadlines are reached by advancing it. The last fixture also holds back the
 * key, which adds a waiting stage before the exchange exists. Throughout, a superseded or
 * cancelled request must stay silent, whatever its transport or key reader still reports.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

#include <pwd.h>
#include <unistd.h>
#include "speech/tts/FishAudioStreamer.hpp"

namespace roridud {
namespace {

using StreamerKind = FishAudioStreamResult::Kind;
using StreamError = FishAudioStreamResult::StreamError;

// Keeps each exchange so that a test plays the transport's part, call by call.
class ScriptedHttpClient final : public HttpClient {
 public:
  struct Exchange {
    HttpRequest request;
    std::shared_ptr<HttpResponseReceiver> receiver;
    CancellationToken cancellation;
  };
  // Returns at once without answering, so the test decides when each response event happens and
  // can let several exchanges overlap. Earlier exchanges stay in the list, which lets a late event
  // of an old request be played.
  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
            CancellationToken cancellation) override {
    exchanges.push_back({std::move(request), std::move(receiver), std::move(cancellation)});
  }
  std::vector<Exchange> exchanges;
};

// An acceptable head by default; each argument changes one property, so a refusal can be traced to
// it.
HttpResponseHead audioHead(const std::string& url, int status = 200, std::string type = "audio/L16; rate=24000",
                           std::optional<std::uint64_t> length = std::nullopt) {
  HttpResponseHead head;
  head.url = url;
  head.statusCode = status;
  head.headerFields = {{"Content-Type", std::move(type)}};
  head.expectedContentLength = length;
  return head;
}

struct StreamerTest : ::testing::Test {
  ManualExecutor main;
  std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();
  std::optional<std::string> key = "fish-key-0001";
  // The provider reads `key` through `this` at each start, so a test changes the key between
  // requests by assigning the member. An empty optional plays a missing key.
  FishAudioStreamer streamer{http, "tts.example.test", main, [this]() -> std::optional<SecretBytes> {
                               if (!key) return std::nullopt;
                               return SecretBytes(asBytes(*key));
                             }};
  std::vector<Bytes> chunks;
  std::vector<FishAudioStreamResult> results;

  // Adds to the same `chunks` and `results` for every request. A test that starts several must
  // clear them, or count across requests.
  void start(std::string_view text = "Hello there.") {
    streamer.startSpeech(text, "s2-pro", "ref-1", 24000, [this](Bytes chunk) { chunks.push_back(std::move(chunk)); },
                         [this](const FishAudioStreamResult& result) { results.push_back(result); });
  }
  // The reference points into a vector that grows with each start, so it may dangle after the next
  // one. Tests that need an earlier exchange later copy it.
  ScriptedHttpClient::Exchange& last() { return http->exchanges.back(); }
  // Returns the receiver's answer: true asks the transport to go on, false to stop.
  bool body(std::initializer_list<std::uint8_t> bytes) { return last().receiver->didReceiveBody(Bytes(bytes)); }
};

TEST_F(StreamerTest, SendsTheRequestAndDeliversEvenChunks) {
  start();
  ASSERT_EQ(http->exchanges.size(), 1u);
  const HttpRequest& request = last().request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://tts.example.test/v1/tts");
  // The key travels in its own field and not among the headers, which are compared as a whole on
  // the next line.
  EXPECT_EQ(request.authorization->view(), "Bearer fish-key-0001");
  EXPECT_EQ(request.headers, (HttpHeaderFields{{"Content-Type", "application/json"}, {"model", "s2-pro"}}));
  const auto sent = json::parse(request.body);
  EXPECT_EQ(sent, (json::Value{{"text", "Hello there."}, {"reference_id", "ref-1"}, {"format", "pcm"},
                               {"sample_rate", 24000}, {"latency", "low"}, {"chunk_length", 100},
                               {"min_chunk_length", 20}, {"normalize", true}}));

  EXPECT_TRUE(last().receiver->didReceiveHead(audioHead(request.url)));
  // Bytes 1 and 2 make one sample and are delivered; 3 is carried until its other half, the 4 sent
  // next, arrives.
  EXPECT_TRUE(body({1, 2, 3}));
  main.runUntilIdle();
  EXPECT_TRUE(body({4}));
  // What arrives before the main thread runs reaches it in one hop, as one chunk, however finely it was cut.
  for (std::uint8_t sample = 5; sample < 65; ++sample) EXPECT_TRUE(body({sample}));
  // Only the first of the waiting pieces posts work to the executor; the others join what is
  // already waiting.
  EXPECT_EQ(main.pendingCount(), 1u);
  last().receiver->didComplete();
  main.runUntilIdle();
  Bytes rest;
  // 3 to 64 is 62 bytes: the carried byte, the 4 and the sixty single bytes, all in one chunk.
  for (std::uint8_t sample = 3; sample < 65; ++sample) rest.push_back(sample);
  EXPECT_EQ(chunks, (std::vector<Bytes>{{1, 2}, rest}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].succeeded());
  EXPECT_EQ(streamer.providerRequestLifecycle().settledCount(), 1u);
}

TEST_F(StreamerTest, AnOddTotalFailsAfterTheWholeSamples) {
  start();
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  // Four bytes are two samples and reach the caller. The fifth has no partner, which is known only
  // at completion, so the request fails after good audio has been played out.
  body({1, 2, 3, 4, 5});
  last().receiver->didComplete();
  main.runUntilIdle();
  EXPECT_EQ(chunks, (std::vector<Bytes>{{1, 2, 3, 4}}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].streamError, StreamError::requestFailed);
}

TEST_F(StreamerTest, RefusesHeadsBeforeAnyAudio) {
  const std::string url = "https://tts.example.test/v1/tts";
  HttpResponseHead many = audioHead(url);
  // 32 more beside the content type make 33 fields.
  for (int i = 0; i < 32; ++i) many.headerFields.emplace_back("x-field-" + std::to_string(i), "v");
  HttpResponseHead unprintable = audioHead(url);
  // The two bytes after "caf" are one accented letter in UTF-8, and both lie outside ASCII.
  unprintable.headerFields.emplace_back("x-note", "caf\xC3\xA9");
  const std::pair<const char*, HttpResponseHead> cases[] = {
      {"201", audioHead(url, 201)},
      {"302", audioHead(url, 302)},
      {"text/plain", audioHead(url, 200, "text/plain")},
      {"no type", [&] {
         HttpResponseHead head = audioHead(url);
         head.headerFields.clear();
         return head;
       }()},
      {"other url", audioHead("https://tts.example.test/v1/tts?x")},
      {"declared beyond 16 MiB", audioHead(url, 200, "audio/pcm", FishAudioStreamer::maximumPCMBytes + 1)},
      {"33 fields", many},
      {"non-ASCII field", unprintable},
  };
  for (const auto& [name, head] : cases) {
    results.clear();
    start();
    // False stops the transport before a body byte is taken. The result still arrives through the
    // executor, hence the run before it is checked.
    EXPECT_FALSE(last().receiver->didReceiveHead(head)) << name;
    main.runUntilIdle();
    ASSERT_EQ(results.size(), 1u) << name;
    EXPECT_EQ(results[0].kind, StreamerKind::cancelled) << name;
  }
  start();
  // A declared length of exactly the maximum is allowed; the refused case above is one byte more.
  EXPECT_TRUE(last().receiver->didReceiveHead(audioHead(url, 200, "application/octet-stream", FishAudioStreamer::maximumPCMBytes)));
  // The media type is matched without regard to case, and empty parts before it are skipped.
  EXPECT_TRUE(FishPCMStreamPolicy::permits(";Audio/L16; rate=24000"));
  EXPECT_FALSE(FishPCMStreamPolicy::permits("application/json"));
  // Without an endpoint no URL matches, so a missing one cannot let a response through.
  EXPECT_FALSE(FishPCMStreamPolicy::matchesExactEndpoint(std::nullopt, url));
}

TEST_F(StreamerTest, CapsThePCMAt16MiB) {
  start();
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  // Half the cap, so two pieces fill it exactly and are both accepted. The next sample, 2 bytes,
  // is refused as a whole.
  const Bytes piece(FishAudioStreamer::maximumPCMBytes / 2, 0);
  EXPECT_TRUE(last().receiver->didReceiveBody(piece));
  EXPECT_TRUE(last().receiver->didReceiveBody(piece));
  EXPECT_FALSE(last().receiver->didReceiveBody(Bytes{1, 2}));
  main.runUntilIdle();
  // The executor had not run until now, so both pieces arrive as one chunk, and the result comes
  // after them.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), FishAudioStreamer::maximumPCMBytes);  // all but the piece past the cap
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].kind, StreamerKind::cancelled);
}

TEST_F(StreamerTest, RefusesBeforeStartingWithoutTouchingTheRunningRequest) {
  start();
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  start("   \n ");
  // The executor has not run, so a refusal before the start calls the completion inside
  // `startSpeech`. Callers must be ready for that re-entry.
  ASSERT_EQ(results.size(), 1u) << "completed before startSpeech returned";
  EXPECT_EQ(results[0].streamError, StreamError::invalidText);
  // No key, an empty one, a line break, a space, a broken UTF-8 sequence, an invisible zero-width
  // space, a leading byte order mark and 8,193 bytes. Each is refused as if no key were there,
  // before it can enter a header.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("key\n"), std::optional<std::string>("a b"),
                                         std::optional<std::string>("\xC3"),
                                         std::optional<std::string>("fish\u200Bkey"),
                                         std::optional<std::string>("\uFEFFfish-key"),
                                         std::optional<std::string>(std::string(8'193, 'k'))}) {
    key = bad;
    results.clear();
    start();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].streamError, StreamError::noKey);
  }
  // None of the refused starts reached the client, and the first exchange still takes audio below:
  // a new request supersedes the old one only after its own checks have passed.
  EXPECT_EQ(http->exchanges.size(), 1u);
  EXPECT_TRUE(body({7, 8}));
  main.runUntilIdle();
  EXPECT_EQ(chunks, (std::vector<Bytes>{{7, 8}}));

  // No URL can be made from this host, so the request fails at the start, again before the
  // executor runs.
  FishAudioStreamer noEndpoint(http, "bad host/", main, [] { return SecretBytes(asBytes("k")); });
  results.clear();
  noEndpoint.startSpeech("Hi", "s2-pro", "r", 24000, [](Bytes) {},
                         [this](const FishAudioStreamResult& r) { results.push_back(r); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].streamError, StreamError::requestFailed);
}

TEST_F(StreamerTest, UnsafeTextIsReplacedBySafetySentence) {
  // The text holds a file path, so the whole sentence is replaced before it leaves the process,
  // not just the path. The language of the replacement follows the original text, as the Chinese
  // case shows.
  start("Open /Users/someone/secret/file.txt now");
  const auto sent = json::parse(last().request.body);
  EXPECT_EQ(sent["text"], SafeSpeechPolicy::safeMeaning("path", "en"));
  start("打开 /Users/someone/secret/file.txt");
  EXPECT_EQ(json::parse(last().request.body)["text"], SafeSpeechPolicy::safeMeaning("path", "zh-Hans"));
}

TEST_F(StreamerTest, CancelAndSupersedeSilenceTheEarlierRequest) {
  start();
  // A copy, since the next start may move the list's storage.
  auto first = last();
  ASSERT_TRUE(first.receiver->didReceiveHead(audioHead(first.request.url)));
  first.receiver->didReceiveBody(Bytes{1, 2});  // posted, not yet run
  // The sample above is already queued on the executor when this start supersedes its request. It
  // must be dropped when its turn comes, so cancelling the transport alone would not be enough.
  start();
  EXPECT_TRUE(first.cancellation.isCancelled());
  first.receiver->didComplete();
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  body({3, 4});
  last().receiver->didComplete();
  main.runUntilIdle();
  EXPECT_EQ(chunks, (std::vector<Bytes>{{3, 4}}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].succeeded());

  start();
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  body({5, 6});
  // A cancel by the caller is silent: neither the queued sample nor a result is delivered, so code
  // that waits for the completion must not rely on it after cancelling.
  streamer.cancel();
  main.runUntilIdle();
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_EQ(results.size(), 1u);
  streamer.cancel();  // nothing in flight: only the generation moves
  EXPECT_EQ(streamer.providerRequestLifecycle().activeCount(), 0u);
  // Three starts reached the transport and none is active, so superseded and cancelled requests
  // are settled in the accounting as well.
  EXPECT_EQ(streamer.providerRequestLifecycle().resumedCount(), 3u);
}

// The whole exchange has 45 s, whatever the HTTP client allows: audio still trickling in then is abandoned.
TEST_F(StreamerTest, AnExchangeStillRunningAfter45SecondsTimesOut) {
  ManualClock clock;
  FishAudioStreamer timed(http, "tts.example.test", main, [] { return SecretBytes(asBytes("fish-key-0001")); },
                          FishAudioStreamer::Settings{}, clock);
  timed.startSpeech("Hello.", "s2-pro", "ref-1", 24000, [this](Bytes chunk) { chunks.push_back(std::move(chunk)); },
                    [this](const FishAudioStreamResult& result) { results.push_back(result); });
  // This shorter limit belongs to the transport and is separate from the deadline of the whole
  // exchange, which the streamer keeps on its own clock.
  EXPECT_EQ(last().request.timeout, std::chrono::seconds(20));
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  // Audio arrives every second, so this is a live exchange and not a stalled one. Running the
  // executor each time makes every sample a chunk of its own, 44 in all.
  for (int second = 0; second < 44; ++second) {
    EXPECT_TRUE(body({1, 2}));
    clock.advance(std::chrono::seconds(1));
    main.runUntilIdle();
  }
  // 44 s and 999 ms: one millisecond before the deadline there must be no result.
  clock.advance(std::chrono::milliseconds(999));
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
  clock.advance(std::chrono::milliseconds(1));
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].kind, StreamerKind::transport);
  EXPECT_EQ(results[0].transportError, HttpTransportError::timedOut);
  // The deadline also cancels the transport, or the abandoned exchange would go on downloading.
  EXPECT_TRUE(last().cancellation.isCancelled());
  EXPECT_EQ(chunks.size(), 44u);
  // Whatever the transport still reports of that exchange is dropped; the accounting settled once.
  last().receiver->didComplete();
  main.runUntilIdle();
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(timed.providerRequestLifecycle().activeCount(), 0u);
  EXPECT_EQ(timed.providerRequestLifecycle().settledCount(), 1u);

  // An exchange that ends in time leaves no deadline behind.
  results.clear();
  timed.startSpeech("Hello.", "s2-pro", "ref-1", 24000, [](Bytes) {},
                    [this](const FishAudioStreamResult& result) { results.push_back(result); });
  ASSERT_TRUE(last().receiver->didReceiveHead(audioHead(last().request.url)));
  EXPECT_TRUE(body({1, 2}));
  last().receiver->didComplete();
  // The completion is queued before the clock passes 45 s and the executor runs only afterwards.
  // The finished request must win, and the old deadline must not add a second result.
  clock.advance(std::chrono::seconds(60));
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].succeeded());
}

TEST(FishProviderRequestLifecycle, TokensAreNeverZeroAndSettleOnce) {
  FishProviderRequestLifecycle lifecycle;
  const auto a = lifecycle.recordResume();
  const auto b = lifecycle.recordResume();
  EXPECT_EQ(a.rawValue, 1u);
  EXPECT_EQ(b.rawValue, 2u);
  lifecycle.recordSettlement(a);
  // The same token again changes nothing, so two paths may both report an end. One is settled and
  // `b` is still active.
  lifecycle.recordSettlement(a);
  EXPECT_EQ(lifecycle.settledCount(), 1u);
  EXPECT_EQ(lifecycle.activeCount(), 1u);
}

// A keyring read that ends when the test says, as one behind an unlock prompt does.
struct DeferredKeyTest : StreamerTest {
  struct Read {
    // Cancelled once the streamer no longer wants the key, so a real reader could give up its
    // wait.
    CancellationToken unwanted;
    FishAudioStreamer::KeyArrival arrived;
  };
  ManualClock clock;
  std::vector<Read> reads;
  // Optional so that a test can destroy the streamer while a read is still open. The reader only
  // stores its callback, and each request waits until the test calls it.
  std::optional<FishAudioStreamer> deferred{std::in_place, http, "tts.example.test", main,
                                            FishAudioStreamer::KeyReader([this](CancellationToken unwanted,
                                                                                FishAudioStreamer::KeyArrival arrived) {
                                              reads.push_back({std::move(unwanted), std::move(arrived)});
                                            }),
                                            FishAudioStreamer::Settings{}, clock};

  // Each request may get its own result list, so a test can tell which of several requests ended.
  void ask(std::vector<FishAudioStreamResult>& into) {
    deferred->startSpeech("Hello there.", "s2-pro", "ref-1", 24000,
                          [this](Bytes chunk) { chunks.push_back(std::move(chunk)); },
                          [&into](const FishAudioStreamResult& result) { into.push_back(result); });
  }
  static void arrive(Read& read, std::string_view key) { read.arrived(SecretBytes(asBytes(key))); }
};

// The request waits for its key off `main`; the one in flight meanwhile goes on until the key is in, and a request
// superseded before its key arrived delivers nothing and leaves its read unwanted.
TEST_F(DeferredKeyTest, ARequestWaitsForItsKeyAndOnlyAKeyThatArrivedSupersedesTheOneInFlight) {
  std::vector<FishAudioStreamResult> first, second, third;
  ask(first);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(http->exchanges.empty());
  // The key comes in on another thread. The exchange is started only when the executor runs, which
  // keeps the streamer's state on `main`.
  std::thread([&] { arrive(reads[0], "fish-key-0001"); }).join();
  main.runUntilIdle();
  ASSERT_EQ(http->exchanges.size(), 1u);
  auto inFlight = last();
  EXPECT_EQ(inFlight.request.authorization->view(), "Bearer fish-key-0001");
  ASSERT_TRUE(inFlight.receiver->didReceiveHead(audioHead(inFlight.request.url)));

  ask(second);
  // The third request replaces the second while both wait for a key, so only the second read
  // becomes unwanted. The first already has its key and goes on streaming.
  ask(third);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_TRUE(reads[1].unwanted.isCancelled());
  EXPECT_FALSE(reads[2].unwanted.isCancelled());
  EXPECT_FALSE(inFlight.cancellation.isCancelled());
  EXPECT_TRUE(inFlight.receiver->didReceiveBody(Bytes{1, 2}));
  main.runUntilIdle();
  EXPECT_EQ(chunks, (std::vector<Bytes>{{1, 2}}));

  // An arrival after the read was given up is harmless; the reader need not check the token in
  // time.
  arrive(reads[1], "fish-key-0002");
  main.runUntilIdle();
  EXPECT_EQ(http->exchanges.size(), 1u) << "a superseded request's key started it";
  arrive(reads[2], "fish-key-0003");
  main.runUntilIdle();
  ASSERT_EQ(http->exchanges.size(), 2u);
  EXPECT_EQ(last().request.authorization->view(), "Bearer fish-key-0003");
  // Only now is the first exchange cancelled. Cancelling it when the third was asked for would
  // have cut the audio for a key that might never come.
  EXPECT_TRUE(inFlight.cancellation.isCancelled());
  // Superseded requests report nothing, and the third is still running, so all three lists are
  // empty.
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(third.empty());
}

// A key that never arrives ends the request as a missing key would, after the bound and not before; the read is
// then unwanted and its late arrival starts nothing. A cancel, or the streamer's end, drops a request waiting.
TEST_F(DeferredKeyTest, AKeyThatNeverArrivesEndsTheRequestAsAMissingKeyAfterTheBound) {
  std::vector<FishAudioStreamResult> results;
  ask(results);
  // Taken from the default settings, so the test follows the bound if that changes.
  clock.advance(FishAudioStreamer::Settings{}.keyTimeout - std::chrono::milliseconds(1));
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
  clock.advance(std::chrono::milliseconds(1));
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  // The same error as for an absent key, so callers need no case of their own for a reader that
  // hangs.
  EXPECT_EQ(results[0].streamError, StreamError::noKey);
  EXPECT_TRUE(reads[0].unwanted.isCancelled());
  arrive(reads[0], "fish-key-0001");
  main.runUntilIdle();
  EXPECT_TRUE(http->exchanges.empty());
  EXPECT_EQ(results.size(), 1u);

  ask(results);
  deferred->cancel();
  EXPECT_TRUE(reads[1].unwanted.isCancelled());
  ask(results);
  // The key arrives on the keyring's thread while the streamer goes.
  std::thread late([&] { arrive(reads[2], "fish-key-0002"); });
  // Destruction may come before, during or after the arrival on the other thread, and each order
  // must be harmless. The join comes next because the thread uses `reads`.
  deferred.reset();
  late.join();
  // Well past the deadlines, to show that neither the cancelled nor the destroyed request left a
  // timer that still reports.
  clock.advance(std::chrono::seconds(60));
  main.runUntilIdle();
  EXPECT_TRUE(http->exchanges.empty());
  EXPECT_EQ(results.size(), 1u);
}

TEST(FishAudioStreamerKey, ReadsTheServiceItemOfTheLoginName) {
  auto secrets = std::make_shared<SimulatedSecretStore>();
  const auto reader = FishAudioStreamer::keychainKeyReader(secrets);
  const auto read = [&] {
    // Two levels: the outer one says that the callback ran, the inner one whether a key was found.
    // `read` returns without waiting, so this reader has to answer before it returns.
    std::optional<std::optional<SecretBytes>> arrived;
    reader(CancellationToken(), [&](std::optional<SecretBytes> key) { arrived.emplace(std::move(key)); });
    return arrived;
  };
  ASSERT_TRUE(read().has_value());
  EXPECT_FALSE(read()->has_value());
  // The account is the login name of the effective user, looked up here in the same way as the
  // test expects of the reader.
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  secrets->put("agent-voice-fish", me->pw_name, toBytes("fish-key"));
  ASSERT_TRUE(read().value_or(std::nullopt).has_value());
  EXPECT_EQ(read().value()->view().size(), 8u);
  // Looking for a key must not create an item, not even when the first read found none.
  EXPECT_EQ(secrets->count(SimulatedSecretStore::Operation::add), 0);
}

}  // namespace
}  // namespace roridud

// The text-to-speech client over the real Beast transport and TLS against the loopback double of tools/fake-tts.
#include <gtest/gtest.h>

#include <optional>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/Json.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "speech/tts/FishAudioStreamer.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"
#include "speech/support/FakeTtsProcess.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Kind = FishAudioStreamResult::Kind;

// One render, collected on the streamer's main queue.
struct RenderProbe {
  // Guards the fields below: the callbacks write them on the streamer's queue while the test
  // thread waits for `result`.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  // Latches once a chunk is empty or holds half a sample, so one bad chunk in a long render is
  // still seen at the end.
  bool oddChunk = false;
  Bytes firstBytes;
  std::optional<FishAudioStreamResult> result;

  FishAudioStreamer::OnPCM onPCM() {
    return [this](Bytes chunk) {
      const std::lock_guard guard(mutex);
      oddChunk = oddChunk || chunk.empty() || chunk.size() % 2 != 0;
      // Collects the start of the stream even when it arrives in tiny chunks. 64 is a threshold
      // and not a cap: with 62 bytes held, a long chunk adds 64 more and makes 126. The `min`
      // keeps the range inside a chunk shorter than 64 bytes.
      if (firstBytes.size() < 64) firstBytes.insert(firstBytes.end(), chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), 64));
      bytes += chunk.size();
      ++chunks;
    };
  }
  FishAudioStreamer::Completion completion() {
    return [this](const FishAudioStreamResult& r) {
      const std::lock_guard guard(mutex);
      result = r;
      changed.notify_all();
    };
  }
  bool waitForResult() {
    std::unique_lock lock(mutex);
    // The predicate covers a result that came before the wait began as well as a spurious wakeup.
    // False means that the time budget ran out with no result.
    return changed.wait_for(lock, testing::processBudget, [&] { return result.has_value(); });
  }
};

struct LoopbackFixture : ::testing::Test {
  testing::TemporaryDirectory directory;
  SerialQueue main{"tts-main"};

  // `text` rendered by a streamer made, started and ended on its main executor, where its key's arrival and its
  // callbacks run too; whether its result came.
  bool renderOnMain(std::shared_ptr<HttpClient> http, const std::string& host, RenderProbe& probe,
                    std::string_view text = "Hello there.", FishAudioStreamer::Settings settings = {}) {
    // Empty at first, so that the streamer can be both built and destroyed inside `main.sync`; a
    // plain local would be destroyed on the test's thread.
    std::optional<FishAudioStreamer> streamer;
    main.sync([&] {
      streamer.emplace(std::move(http), host, main,
                       FishAudioStreamer::KeyProvider([] { return SecretBytes(asBytes("fish-key-0001")); }), settings);
      streamer->startSpeech(text, "s2-pro", "ref-1", 24000, probe.onPCM(), probe.completion());
    });
    // Waits outside `main`, because the completion runs there. Waiting inside the `sync` block
    // would hold the queue that has to deliver the result.
    const bool finished = probe.waitForResult();
    // Runs after a timeout too, so the streamer is gone before the caller's probe, to which its
    // callbacks hold a pointer.
    main.sync([&] { streamer.reset(); });
    return finished;
  }

  // Starts a new service process for each fault, with a client that trusts the authority of that
  // process. `seconds` is the length of the audio the service renders.
  void render(const std::string& fault, RenderProbe& probe, double seconds = 1) {
    fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, directory.path(), fault, seconds);
    auto http = std::make_shared<BeastHttpClient>(
        BeastHttpClient::Options{testing::TlsTrustForTests::anchors(tts.authority().string())});
    ASSERT_TRUE(renderOnMain(http, tts.host(), probe)) << fault;
    // Read while the process object still exists, and replacing the earlier list. After several
    // renders only the requests of the last one remain.
    records = tts.records();
  }
  std::vector<json::Value> records;
};

TEST_F(LoopbackFixture, StreamsTheSineAndSendsTheRequest) {
  for (const char* fault : {"none", "odd-splits", "slow-first-byte"}) {
    RenderProbe probe;
    render(fault, probe);
    EXPECT_TRUE(probe.result->succeeded()) << fault;
    // One second at 24,000 samples of 2 bytes each.
    EXPECT_EQ(probe.bytes, 48'000u) << fault;
    EXPECT_FALSE(probe.oddChunk) << fault;
    // The first samples are the sine's, whole and in order, whatever the splits.
    ASSERT_GE(probe.firstBytes.size(), 4u);
    // The first sample of a sine is 0 and would prove little, so the second is checked. It is
    // little-endian: 12,000 × sin(2π × 440 / 24,000) rounds to 1379, sent as the bytes 0x63 0x05.
    // A stream shifted by one byte would give another number.
    const auto second = static_cast<std::int16_t>(probe.firstBytes[2] | (probe.firstBytes[3] << 8));
    EXPECT_EQ(second, std::lround(12'000 * std::sin(2 * M_PI * 440.0 / 24'000))) << fault;
  }
  // Three renders ran, but `records` holds those of the last alone, so one entry means one request
  // per render.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["target"], "/v1/tts");
  EXPECT_EQ(records[0]["authorization"], "Bearer fish-key-0001");
  EXPECT_EQ(records[0]["content_type"], "application/json");
  EXPECT_EQ(records[0]["model"], "s2-pro");
  EXPECT_EQ(json::parse(records[0]["body"].get<std::string>())["format"], "pcm");
}

TEST_F(LoopbackFixture, EveryScriptedFault) {
  struct Case {
    const char* fault;
    Kind kind;
    // PCM bytes that must reach the caller before the render ends. A response refused at its head
    // delivers 0, while one that fails at its end has already delivered its whole samples.
    std::size_t delivered;
  } const cases[] = {
      {"exact-limit", Kind::success, FishAudioStreamer::maximumPCMBytes},
      {"over-limit-declared", Kind::cancelled, 0},
      // The one byte past the limit is an unpaired byte carried to the end, so the render fails there.
      {"over-limit-undeclared", Kind::streamError, FishAudioStreamer::maximumPCMBytes},
      {"status-201", Kind::cancelled, 0},
      {"text-plain", Kind::cancelled, 0},
      {"redirect", Kind::cancelled, 0},
      {"33-fields", Kind::cancelled, 0},
      {"odd-total", Kind::streamError, 48'000},
  };
  for (const auto& c : cases) {
    RenderProbe probe;
    render(c.fault, probe);
    EXPECT_EQ(probe.result->kind, c.kind) << c.fault;
    // A cancelled render that had delivered some audio would be exempt, as the amount could depend
    // on timing. The cancelled cases in this table all expect 0, so each row is compared exactly.
    if (c.kind != Kind::cancelled || c.delivered == 0) {
      EXPECT_EQ(probe.bytes, c.delivered) << c.fault;
    }
    EXPECT_LE(probe.bytes, FishAudioStreamer::maximumPCMBytes) << c.fault;
    EXPECT_FALSE(probe.oddChunk) << c.fault;
  }
}

// A service that sends quickly enough for every read but too slowly for the whole: the client's own budget ends
// it, not the HTTP client's (whose default is twice as long). The budget is shortened here.
TEST_F(LoopbackFixture, AServiceTooSlowForTheWholeExchangeTimesOut) {
  // The service has 60 s of audio to send and the budget below is 1.5 s, so only the deadline can
  // end this render within the test's patience.
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, directory.path(), "trickle", 60);
  auto http = std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{testing::TlsTrustForTests::anchors(tts.authority().string())});
  RenderProbe probe;
  ASSERT_TRUE(renderOnMain(http, tts.host(), probe, "Hello there.",
                           FishAudioStreamer::Settings{.resourceTimeout = std::chrono::milliseconds(1'500)}));
  // The client's own deadline is reported in the same form as a timeout of the transport, so
  // callers need one path for both.
  EXPECT_EQ(probe.result->kind, Kind::transport);
  EXPECT_EQ(probe.result->transportError, HttpTransportError::timedOut);
  // The full minute would be 2,880,000 bytes; fewer show that the exchange was cut off while audio
  // was still to come.
  EXPECT_LT(probe.bytes, 60u * 48'000u);
  EXPECT_FALSE(probe.oddChunk);
}

TEST_F(LoopbackFixture, AnUntrustedServerIsATransportFailure) {
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, directory.path(), "none");
  // A second authority, which did not issue the service's certificate, is the client's only
  // anchor. The service itself runs without a fault, so the refusal can come from trust alone.
  const auto stranger = testing::TestCertificates::make("IP:127.0.0.1");
  std::ofstream(directory.path() / "stranger.pem") << stranger.authorityPem;
  auto http = std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{testing::TlsTrustForTests::anchors((directory.path() / "stranger.pem").string())});
  RenderProbe probe;
  ASSERT_TRUE(renderOnMain(http, tts.host(), probe, "Hello."));
  EXPECT_EQ(probe.result->kind, Kind::transport);
  EXPECT_EQ(probe.result->transportError, HttpTransportError::secureConnectionFailed);
  // The handshake fails before any HTTP is sent, so the service never sees the request or the key
  // in it.
  EXPECT_TRUE(tts.records().empty());
}

}  // namespace
}  // namespace roridud

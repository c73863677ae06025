// The text-to-speech client streaming 10 s of PCM (480,000 bytes) from the loopback double over TLS: time to the
// first chunk and throughput, against a bare Beast TLS request for the same bytes from the same double.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../tests/speech/support/FakeTtsProcess.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "../tests/support/TlsTrustForTests.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "speech/tts/FishAudioStreamer.hpp"

namespace roridud {
namespace {

constexpr double benchSeconds = 10;

struct BenchDouble {
  testing::TemporaryDirectory directory;
  fixtures::FakeTtsProcess tts{RORIDUD_FAKE_TTS, directory.path(), "none", benchSeconds};
};

BenchDouble& benchDouble() {
  static BenchDouble instance;
  return instance;
}

void BM_FishAudioStreamer10s(benchmark::State& state) {
  auto& loopback = benchDouble();
  static SerialQueue main("bench.tts-main");
  auto http = std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{testing::TlsTrustForTests::anchors(loopback.tts.authority().string())});
  FishAudioStreamer streamer(http, loopback.tts.host(), main, [] { return SecretBytes(asBytes("bench-key-0001")); });
  double firstChunkMicroseconds = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool first = true;
    const auto start = std::chrono::steady_clock::now();
    streamer.startSpeech(
        "Hello there.", "s2-pro", "ref-1", 24000,
        [&](Bytes chunk) {
          if (first) {
            firstChunkMicroseconds +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            first = false;
          }
          total += chunk.size();
        },
        [&](const FishAudioStreamResult&) {
          const std::lock_guard guard(mutex);
          finished = true;
          done.notify_all();
        });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  state.counters["first_chunk_us"] = firstChunkMicroseconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_FishAudioStreamer10s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareBeastRequest10s(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto& loopback = benchDouble();
  const std::string host = loopback.tts.host();
  const std::string port = host.substr(host.find(':') + 1);
  double firstChunkMicroseconds = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(loopback.tts.authority().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    boost::beast::ssl_stream<asio::ip::tcp::socket> stream(io, tls);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(stream.next_layer(), resolver.resolve("127.0.0.1", port));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> request{http::verb::post, "/v1/tts", 11};
    request.set(http::field::host, host);
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"text":"Hello there."})";
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(16'777'216);
    http::read_header(stream, buffer, parser);
    std::array<char, 65'536> chunk{};
    bool first = true;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      boost::beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) break;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (first && got > 0) {
        firstChunkMicroseconds +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        first = false;
      }
      total += got;
    }
  }
  state.counters["first_chunk_us"] = firstChunkMicroseconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_BareBeastRequest10s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();

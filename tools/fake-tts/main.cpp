// A loopback text-to-speech service for tests: answers POST "/v1/tts" over TLS with 16-bit PCM made in code (a
// 440 Hz sine at 24,000 samples per second) or with one scripted fault, and records each request it receives.
//
//   fake-tts --tls-cert PEM --tls-key PEM --record FILE [--fault NAME] [--seconds S]
//
// It listens on 127.0.0.1 with an ephemeral port, prints "listening PORT" on standard output and serves
// connections one after another until it is ended. Faults:
//   none               the sine, S seconds (default 1), with its Content-Length, in pieces of 4,800 bytes
//   odd-splits         the sine in pieces of 3, 1, 5, 7, ... bytes (every piece flushed on its own)
//   exact-limit        16,777,216 bytes, declared          over-limit-declared    16,777,217 bytes, declared
//   over-limit-undeclared  16,777,217 bytes, no Content-Length (the body ends when the connection closes)
//   status-201, text-plain, redirect (302 with a Location), 33-fields (33 distinct header fields)
//   slow-first-byte    waits 300 ms before the status line
//   trickle            the sine in pieces of 480 bytes (10 ms of audio), one every 50 ms: each read is quick, the
//                      whole body takes five times as long as it plays
//   odd-total          the sine with one byte more
//   chirp              a 200 Hz sweep rising 800 Hz a second instead of the sine, S seconds
//   empty              status 200 with an empty body       silent     the sine's length of zero samples
//   status-500         a server error with a short text body
// Records are JSON lines: {"method", "target", "authorization", "content_type", "model", "body"}.

#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<tcp::socket>;
using namespace roridud;

constexpr std::size_t fakeTtsLimit = 16'777'216;

std::string sinePCM(double seconds) {
  const auto samples = static_cast<std::size_t>(seconds * 24'000);
  std::string pcm;
  pcm.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 24'000)));
    const auto bits = static_cast<std::uint16_t>(value);
    pcm.push_back(static_cast<char>(bits & 0xFF));
    pcm.push_back(static_cast<char>(bits >> 8));
  }
  return pcm;
}

// A sweep from 200 Hz up by 800 Hz a second: no stretch of it repeats, so a recording shows where each sample
// came from.
std::string chirpPCM(double seconds) {
  const auto samples = static_cast<std::size_t>(seconds * 24'000);
  std::string pcm;
  pcm.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 24'000;
    const auto value = static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * (200 * t + 400 * t * t))));
    const auto bits = static_cast<std::uint16_t>(value);
    pcm.push_back(static_cast<char>(bits & 0xFF));
    pcm.push_back(static_cast<char>(bits >> 8));
  }
  return pcm;
}

void writeRaw(Stream& stream, const std::string& bytes, beast::error_code& ec) {
  asio::write(stream, asio::buffer(bytes), ec);
}

void answer(Stream& stream, const std::string& fault, double seconds) {
  beast::error_code ec;
  std::string body = sinePCM(seconds);
  int status = 200;
  std::string reason = "OK";
  std::string type = "audio/L16; rate=24000";
  std::vector<std::pair<std::string, std::string>> extra;
  bool declared = true;
  std::vector<std::size_t> pieces;
  if (fault == "exact-limit" || fault == "over-limit-declared" || fault == "over-limit-undeclared") {
    body.assign(fakeTtsLimit + (fault == "exact-limit" ? 0 : 1), '\0');
    declared = fault != "over-limit-undeclared";
  } else if (fault == "status-201") {
    status = 201;
    reason = "Created";
  } else if (fault == "text-plain") {
    type = "text/plain";
  } else if (fault == "redirect") {
    status = 302;
    reason = "Found";
    extra.emplace_back("Location", "https://elsewhere.example/v1/tts");
  } else if (fault == "33-fields") {
    for (int i = 0; i < 30; ++i) extra.emplace_back("X-Field-" + std::to_string(i), "v");
  } else if (fault == "odd-total") {
    body.push_back('\x01');
  } else if (fault == "odd-splits") {
    for (std::size_t size = 3, at = 0; at < body.size(); at += size, size = size == 3 ? 1 : size + 2) {
      pieces.push_back(std::min(size, body.size() - at));
    }
  } else if (fault == "chirp") {
    body = chirpPCM(seconds);
  } else if (fault == "empty") {
    body.clear();
  } else if (fault == "silent") {
    body.assign(body.size(), '\0');
  } else if (fault == "status-500") {
    status = 500;
    reason = "Internal Server Error";
    type = "text/plain";
    body = "overloaded";
  } else if (fault == "slow-first-byte") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else if (fault == "trickle") {
    for (std::size_t at = 0; at < body.size(); at += 480) pieces.push_back(std::min<std::size_t>(480, body.size() - at));
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  if (declared) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  writeRaw(stream, head, ec);
  if (pieces.empty()) {
    for (std::size_t at = 0; at < body.size() && !ec; at += 4'800) writeRaw(stream, body.substr(at, 4'800), ec);
  } else {
    std::size_t at = 0;
    for (std::size_t size : pieces) {
      if (ec) break;
      if (fault == "trickle") std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writeRaw(stream, body.substr(at, size), ec);
      at += size;
    }
  }
  stream.shutdown(ec);
}

int serve(const std::string& cert, const std::string& key, const std::string& recordPath, const std::string& fault,
          double seconds) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    Stream stream(std::move(socket), tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) continue;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) continue;
    {
      std::ofstream record(recordPath, std::ios::app);
      record << json::write(json::Value{{"method", std::string(request.method_string())},
                                        {"target", std::string(request.target())},
                                        {"authorization", std::string(request[http::field::authorization])},
                                        {"content_type", std::string(request[http::field::content_type])},
                                        {"model", std::string(request["model"])},
                                        {"body", request.body()}})
             << '\n';
    }
    answer(stream, fault, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, record, fault = "none";
  double seconds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tls-cert") cert = argv[i + 1];
    if (flag == "--tls-key") key = argv[i + 1];
    if (flag == "--record") record = argv[i + 1];
    if (flag == "--fault") fault = argv[i + 1];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  if (cert.empty() || key.empty() || record.empty()) {
    std::cerr << "usage: fake-tts --tls-cert PEM --tls-key PEM --record FILE [--fault NAME] [--seconds S]\n";
    return 2;
  }
  try {
    return serve(cert, key, record, fault, seconds);
  } catch (const std::exception& error) {
    std::cerr << "fake-tts: " << error.what() << '\n';
    return 1;
  }
}

#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: it records each request's exact bytes and
// answers with raw bytes chosen per request, so that malformed and hostile answers can be written as easily as
// good ones. One connection at a time, one request per connection, on a thread of its own. Optional TLS with a
// certificate from TestCertificates.hpp. Asio stays in LoopbackHttpServer.cpp, compiled once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ProcessBudget.hpp"

namespace roridud::testing {

struct RecordedRequest {
  std::string raw;   // every byte received, head and body
  std::string head;  // request line and header fields, up to and including the empty line
  std::string body;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name (compared without case), or nothing.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

struct CannedReply {
  // Written in order, each piece after `pause`.
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  // Keep the connection open after the last piece until the server stops (a body that never ends).
  bool holdOpen = false;
  // After the pieces, written for as long as it yields text and the client reads: an answer of any size that
  // the server never holds whole.
  std::function<std::optional<std::string>()> generator = {};

  // A complete response with the given status, extra fields and body, and a truthful Content-Length.
  static CannedReply http(int status, std::string body, std::vector<std::pair<std::string, std::string>> fields = {},
                          std::string reason = "OK");
};

// Threading: the public members are safe from any thread; the server's own thread serves the connections.
class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  struct TlsIdentity {
    std::string certificateChainPem;
    std::string privateKeyPem;
  };

  explicit LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  [[nodiscard]] std::uint16_t port() const;

  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/" or is empty).
  [[nodiscard]] std::string url(std::string_view path = "") const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // Waits, with a bound, until `count` requests were received.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = processBudget) const;

  [[nodiscard]] std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud::testing

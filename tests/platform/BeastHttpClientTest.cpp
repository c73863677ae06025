/*
 * Drives a real BeastHttpClient against loopback servers inside the test process and checks both
 * what the receiver is told and what the server saw. In most tests a server is built with a canned
 * reply, `exchange` sends one request and waits, and the assertions read the outcome the probe
 * collected: head, body, and completion or a typed failure. The TLS tests add generated
 * certificates and an anchors file; the bounds tests add oversized, endless or forbidden input.
 * The cancellation test uses its own counting receiver, since it looks for calls that come after
 * the exchange was dropped.
 */
#include "platform/linux/net/BeastHttpClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <thread>

#include "support/HttpReceiverProbe.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ResidentMemory.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::HttpReceiverProbe;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;

// Turns the asynchronous send into a blocking call by waiting on the probe. The default argument
// is evaluated at each call, so exchanges do not share a probe unless the caller passes one, which
// is needed only to configure it first. If the wait yields nothing, the test is marked failed and
// an empty Outcome is returned, so the caller's own checks still run.
HttpReceiverProbe::Outcome exchange(HttpClient& client, HttpRequest request,
                                    std::shared_ptr<HttpReceiverProbe> probe = std::make_shared<HttpReceiverProbe>()) {
  client.send(std::move(request), probe, {});
  auto outcome = probe->wait();
  EXPECT_TRUE(outcome.has_value()) << "the exchange never ended";
  return outcome.value_or(HttpReceiverProbe::Outcome{});
}

TEST(BeastHttpClient, SendsTheRequestAsGivenAndMergesRepeatedResponseFields) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    // The repeated field differs in case and has Content-Length between its two lines, so a merge
    // that compares names exactly, or joins only neighbours, would fail here.
    return CannedReply{{"HTTP/1.1 200 OK\r\nX-Trace: a\r\nContent-Length: 5\r\nx-trace: b\r\n\r\nhello"}};
  });
  BeastHttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/dictate?x=1");
  request.headers = {{"Authorization", "Bearer token"}, {"Content-Type", "application/octet-stream"}};
  // NUL, CR, LF and a byte above 0x7f: a body treated as text or as a C string would be cut short
  // or altered.
  request.body = {0x00, 0x0d, 0x0a, 0xff};
  const auto outcome = exchange(client, request);

  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.body, "hello");
  ASSERT_TRUE(outcome.head);
  EXPECT_EQ(outcome.head->statusCode, 200);
  EXPECT_EQ(outcome.head->url, request.url);
  EXPECT_EQ(outcome.head->expectedContentLength, 5u);
  // The merged field keeps the spelling and the position of its first occurrence, and the values
  // are joined in order of arrival: "a" then "b" gives "a, b".
  const HttpHeaderFields expectedFields = {{"X-Trace", "a, b"}, {"Content-Length", "5"}};
  EXPECT_EQ(outcome.head->headerFields, expectedFields);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/dictate?x=1");
  // Host and Content-Length are not among the request's own headers, so the client has to derive
  // them: the first from the URL, port included, the second from the four body bytes.
  EXPECT_EQ(requests[0].field("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].field("Authorization"), "Bearer token");
  EXPECT_EQ(requests[0].field("Content-Length"), "4");
  // The explicit length is needed because the literal starts with a NUL; without it the expected
  // string would be empty.
  EXPECT_EQ(requests[0].body, std::string("\x00\r\n\xff", 4));
}

TEST(BeastHttpClient, HandsARedirectToTheReceiverWithoutFollowingIt) {
  LoopbackHttpServer elsewhere([](const RecordedRequest&) { return CannedReply::http(200, "moved here"); });
  // The handler refers to `elsewhere`, which is declared first and therefore outlives this server.
  LoopbackHttpServer server([&](const RecordedRequest&) {
    return CannedReply::http(302, "", {{"Location", elsewhere.url("/v1/warmup")}}, "Found");
  });
  BeastHttpClient client;
  const auto outcome = exchange(client, HttpRequest{"GET", server.url("/v1/warmup"), {}, {}});
  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.head->statusCode, 302);
  EXPECT_EQ(outcome.head->url, server.url("/v1/warmup"));
  // Connections are counted, not requests, so even opening a connection to the redirect's target
  // would fail the test.
  EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST(BeastHttpClient, ReadsChunkedAndCloseDelimitedBodies) {
  // The same five bytes in two framings that announce no total length: chunks of 3 and 2 closed by
  // the zero chunk, and a body that ends when the server closes the connection.
  for (const std::string& reply :
       {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde")}) {
    LoopbackHttpServer server([&](const RecordedRequest&) { return CannedReply{{reply}}; });
    BeastHttpClient client;
    const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}});
    EXPECT_TRUE(outcome.completed) << reply;
    EXPECT_EQ(outcome.body, "abcde") << reply;
    // An unknown length must stay empty; neither 0 nor the 5 bytes counted afterwards may be
    // reported in its place.
    EXPECT_FALSE(outcome.head->expectedContentLength) << reply;
  }
}

// One row of the failure table. `requestTimeout` is set on the request and `resourceTimeout` on
// the client; the rows tell them apart, since a silent peer runs into the first while a peer that
// keeps sending can only run into the second.
struct FailureCase {
  const char* name;
  CannedReply reply;
  std::chrono::milliseconds requestTimeout;
  std::chrono::milliseconds resourceTimeout;
  HttpTransportError expected;
};

TEST(BeastHttpClient, ReportsTransportFailures) {
  using namespace std::chrono_literals;
  // The field alone has 140,000 bytes, more than the bound of 131,072 given to the client below.
  const std::string bigHead = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(140'000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  // Each timeout row leaves the other limit far away, so the error can have one cause only. In the
  // trickling row the ten one-byte pieces come 60 ms apart, about 600 ms in all: no gap comes near
  // the 5 s request timeout, but the 300 ms budget for the whole exchange runs out midway. The
  // stalling rows set the last flag to keep the connection open; a close would give connectionLost
  // instead.
  const FailureCase cases[] = {
      {"lying content length", CannedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}}, 5s, 10s,
       HttpTransportError::connectionLost},
      {"not http", CannedReply{{"SSH-2.0-OpenSSH\r\n\r\n"}}, 5s, 10s, HttpTransportError::badServerResponse},
      {"malformed field", CannedReply{{"HTTP/1.1 200 OK\r\nBad Field: x\r\n\r\n"}}, 5s, 10s,
       HttpTransportError::badServerResponse},
      {"head over the bound", CannedReply{{bigHead}}, 5s, 10s, HttpTransportError::headersTooLarge},
      {"closed before any answer", CannedReply{}, 5s, 10s, HttpTransportError::connectionLost},
      {"body stalls", CannedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, 0ms, true}, 200ms, 10s,
       HttpTransportError::timedOut},
      {"head never comes", CannedReply{{}, 0ms, true}, 200ms, 10s, HttpTransportError::timedOut},
      {"body trickles past the budget",
       CannedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                   60ms},
       5s, 300ms, HttpTransportError::timedOut},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const RecordedRequest&) { return c.reply; });
    BeastHttpClient client(BeastHttpClient::Options{TlsTrust::system(), c.resourceTimeout, 131'072});
    HttpRequest request{"GET", server.url("/"), {}, {}};
    request.timeout = c.requestTimeout;
    const auto outcome = exchange(client, request);
    EXPECT_FALSE(outcome.completed) << c.name;
    EXPECT_EQ(outcome.failure, c.expected) << c.name;
  }
}

TEST(BeastHttpClient, ReportsUnusableURLsAndRefusedConnections) {
  BeastHttpClient client;
  // Three ways to be unusable: a scheme other than http or https, no scheme at all, and an empty
  // host, since the third slash already begins the path.
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///path"}) {
    EXPECT_EQ(exchange(client, HttpRequest{"GET", url, {}, {}}).failure, HttpTransportError::badURL) << url;
  }
  std::uint16_t closedPort = 0;
  {
    // This server exists only to obtain a port number. It is destroyed at the end of the block, so
    // the port has no listener when the client connects.
    LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply{}; });
    closedPort = server.port();
  }
  const auto outcome =
      exchange(client, HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/", {}, {}});
  EXPECT_EQ(outcome.failure, HttpTransportError::cannotConnect);
}

// Declining is a third way for an exchange to end, with neither completion nor failure. The body
// is 1 MiB, so there is plenty left to deliver if the client ignored the receiver's answer.
TEST(BeastHttpClient, StopsQuietlyWhenTheReceiverDeclinesTheBody) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, std::string(1 << 20, 'x')); });
  BeastHttpClient client;
  auto probe = std::make_shared<HttpReceiverProbe>();
  // Must be set before the send, because the head may arrive as soon as the request is out.
  probe->stopAfterHead = true;
  const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}}, probe);
  EXPECT_FALSE(outcome.completed);
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(outcome.body.empty());
}

class BeastHttpClientTls : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file, so the PEM is complete on disk before the path is returned. The file name is fixed; a
  // test below relies on it to name the file before it exists.
  std::string writeAnchor(const std::string& pem) {
    const auto path = directory_.path() / "anchors.pem";
    std::ofstream(path) << pem;
    return path.string();
  }
  testing::TemporaryDirectory directory_;
};

TEST_F(BeastHttpClientTls, VerifiesThePeerChainAndItsAddress) {
  // The certificate names the IP address because that is the host in the server's URLs. Both
  // clients below meet this same certificate, so only their trust differs.
  const auto good = testing::TestCertificates::make("IP:127.0.0.1");
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "secure"); },
                            LoopbackHttpServer::TlsIdentity{good.serverChainPem, good.serverKeyPem});
  {
    BeastHttpClient trusting(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(writeAnchor(good.authorityPem))});
    const auto outcome = exchange(trusting, HttpRequest{"GET", server.url("/v1/warmup"), {}, {}});
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.body, "secure");
  }
  {
    // The system trust store does not know the test authority.
    BeastHttpClient systemTrust;
    EXPECT_EQ(exchange(systemTrust, HttpRequest{"GET", server.url("/"), {}, {}}).failure,
              HttpTransportError::secureConnectionFailed);
  }
}

// The anchors are read when a TLS connection first needs them, not when the client is made: a client whose
// anchors cannot be read yet serves plain loopback requests, fails its TLS ones as connections, and reads them
// once they are there.
TEST_F(BeastHttpClientTls, ReadsItsAnchorsOnlyWhenATlsConnectionNeedsThem) {
  const auto good = testing::TestCertificates::make("IP:127.0.0.1");
  LoopbackHttpServer secure([](const RecordedRequest&) { return CannedReply::http(200, "secure"); },
                            LoopbackHttpServer::TlsIdentity{good.serverChainPem, good.serverKeyPem});
  LoopbackHttpServer plain([](const RecordedRequest&) { return CannedReply::http(200, "plain"); });
  // The path is given while the file is still absent; constructing the client must not fail over
  // it.
  BeastHttpClient client(BeastHttpClient::Options{
      testing::TlsTrustForTests::anchors((directory_.path() / "anchors.pem").string())});
  EXPECT_EQ(exchange(client, HttpRequest{"GET", plain.url("/"), {}, {}}).body, "plain");
  EXPECT_EQ(exchange(client, HttpRequest{"GET", secure.url("/"), {}, {}}).failure,
            HttpTransportError::secureConnectionFailed);
  // The TLS exchange ended before any request was sent, so no header or token left the client.
  EXPECT_TRUE(secure.requests().empty());
  (void)writeAnchor(good.authorityPem);
  // The same client object succeeds now, which shows that the earlier failure to read the anchors
  // was not remembered.
  EXPECT_EQ(exchange(client, HttpRequest{"GET", secure.url("/"), {}, {}}).body, "secure");
}

TEST_F(BeastHttpClientTls, RefusesACertificateForAnotherName) {
  const auto other = testing::TestCertificates::make("DNS:gateway.example");
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "secure"); },
                            LoopbackHttpServer::TlsIdentity{other.serverChainPem, other.serverKeyPem});
  BeastHttpClient client(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(writeAnchor(other.authorityPem))});
  const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}});
  EXPECT_EQ(outcome.failure, HttpTransportError::secureConnectionFailed);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Yields `total` bytes of `unit` repeated, in pieces of about 64 KiB.
std::function<std::optional<std::string>()> repeated(std::string unit, std::size_t total) {
  // The piece grows by whole units to at least 65,536 bytes: an 8-byte unit fits exactly 8,192
  // times. The unit must not be empty, or the loop would never end.
  std::string piece;
  while (piece.size() < 65'536) piece += unit;
  // The closure owns its piece and its remaining count, so each call of `repeated` starts a new
  // sequence. For 100 MiB it yields 1,600 pieces and then nullopt; the last piece is cut to what
  // is left, even in the middle of a unit. Only one piece is produced at a time, which keeps the
  // sender's own memory small.
  return [piece, left = total]() mutable -> std::optional<std::string> {
    if (left == 0) return std::nullopt;
    const std::size_t n = std::min(left, piece.size());
    left -= n;
    return piece.substr(0, n);
  };
}

// A field of 65,534 bytes or more is past what Beast's own field container can hold (it throws from inside the
// read); wherever it comes, the client stays up and the exchange ends with a typed outcome.
TEST(BeastHttpClientBounds, AHugeFieldEndsTheExchangeNotTheProcess) {
  // Past the 65,534 bytes named above, yet within the client's default bound for a head, since the
  // two head rows are expected to complete.
  const std::string huge(70'000, 'h');
  const auto certificates = testing::TestCertificates::make("IP:127.0.0.1");
  testing::TemporaryDirectory directory;
  const auto anchors = directory.path() / "anchors.pem";
  std::ofstream(anchors) << certificates.authorityPem;

  // The two places have different endings: in the head the field must arrive whole, while in a
  // trailer the exchange fails as a bad response.
  const std::string inHead = "HTTP/1.1 200 OK\r\nX-Huge: " + huge + "\r\nContent-Length: 2\r\n\r\nok";
  const std::string inTrailer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Huge: " + huge + "\r\n\r\n";
  struct Row {
    const char* name;
    std::string reply;
    bool secure;
    bool completes;
  };
  const Row rows[] = {
      {"field in the head, plain", inHead, false, true},
      {"field in the head, TLS", inHead, true, true},
      {"field in a chunked trailer", inTrailer, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<LoopbackHttpServer::TlsIdentity> identity;
    if (row.secure) identity = LoopbackHttpServer::TlsIdentity{certificates.serverChainPem, certificates.serverKeyPem};
    LoopbackHttpServer server([&](const RecordedRequest&) { return CannedReply{{row.reply}}; }, identity);
    BeastHttpClient client(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(anchors.string())});
    const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}});
    if (row.completes) {
      ASSERT_TRUE(outcome.completed);
      ASSERT_TRUE(outcome.head);
      // Comparing the full value, not just its presence, rules out a silently shortened field.
      EXPECT_EQ(outcome.head->headerFields.front(), (std::pair<std::string, std::string>{"X-Huge", huge}));
      EXPECT_EQ(outcome.body, "ok");
    } else {
      EXPECT_EQ(outcome.failure, HttpTransportError::badServerResponse);
    }
  }
}

// What is neither head nor body is refused after a few KiB instead of being buffered: 100 MiB of chunk
// extension, or of trailer fields, leave the client's memory as it was.
TEST(BeastHttpClientBounds, EndlessChunkExtensionsAndTrailersAreRefusedWithoutGrowing) {
  constexpr std::size_t hundredMiB = 100u << 20;
  struct Row {
    const char* name;
    std::string start;
    std::string unit;
  };
  // Each row escapes a different kind of limit. The extension never ends its chunk-size line, the
  // second row sends over 13 million complete 8-byte fields, so a limit per line would not stop
  // it, and the third never finishes a single field, so a limit checked only at line ends would
  // not either.
  const Row rows[] = {
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", "x"},
      {"trailer fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", "X-T: v\r\n"},
      {"one endless trailer field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ", "v"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackHttpServer server([&](const RecordedRequest&) {
      CannedReply reply{{row.start}};
      // The opening bytes go out first and the generator supplies the rest; it is made per
      // request, so its count starts afresh.
      reply.generator = repeated(row.unit, hundredMiB);
      return reply;
    });
    BeastHttpClient client;
    // Sampling starts once server and client exist, so their setup is not counted as growth.
    testing::PeakResidentSampler memory;
    const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}});
    const std::size_t growth = memory.growth();
    EXPECT_EQ(outcome.failure, HttpTransportError::badServerResponse);
    // Buffering the answer would grow by about 100 MiB; the allowance covers the loopback server's own
    // pieces and the sanitizers' quarantine of freed memory.
    EXPECT_LT(growth, 32u << 20) << "grew by " << growth << " bytes";
  }
}

TEST(BeastHttpClientBounds, RefusesHeaderFieldsThatWouldWriteFieldsOfTheirOwn) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "ok"); });
  BeastHttpClient client;
  // CRLF, a lone LF, a lone CR and a NUL are each enough for refusal. The last token needs its
  // explicit length, or it would end at the NUL and be the harmless "a".
  for (const std::string& token : {std::string("abc\r\nX-Injected: 1"), std::string("abc\nX-Injected: 1"),
                                   std::string("abc\rX"), std::string("a\0b", 3)}) {
    HttpRequest request{"GET", server.url("/"), {{"X-Token", token}}, {}};
    EXPECT_EQ(exchange(client, request).failure, HttpTransportError::invalidRequest);
    HttpRequest secret{"GET", server.url("/"), {}, {}};
    // The authorization secret reaches the request by a separate route from the header list, so
    // the same tokens are tried there too.
    secret.authorization = std::make_shared<const SecretString>("Bearer " + token);
    EXPECT_EQ(exchange(client, secret).failure, HttpTransportError::invalidRequest);
  }
  EXPECT_EQ(server.connectionCount(), 0u) << "nothing was sent";
}

// Plain http carries the bearer token in clear: it may only go to this machine, whatever a name resolves to.
TEST(BeastHttpClientBounds, PlainHttpGoesToLoopbackAddressesOnly) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "local"); });
  BeastHttpClient client;
  const auto local = exchange(client, HttpRequest{"GET", "http://localhost:" + std::to_string(server.port()), {}, {}});
  EXPECT_EQ(local.body, "local");

  // This machine's own non-loopback address: reachable, but not a loopback address.
  boost::asio::io_context io;
  // A listener on all interfaces means that a connection to the machine's own address would
  // succeed, so a failure below must come from the client's rule and not from the network.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::any(), 0});
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::v4());
  boost::system::error_code ec;
  probe.connect({boost::asio::ip::make_address("192.0.2.1"), 9}, ec);
  const auto own = ec ? boost::asio::ip::address() : probe.local_endpoint().address();
  if (own.is_unspecified() || own.is_loopback()) GTEST_SKIP() << "no non-loopback address on this machine";
  const auto outcome = exchange(
      client, HttpRequest{"GET", "http://" + own.to_string() + ":" + std::to_string(acceptor.local_endpoint().port()),
                          {}, {}});
  EXPECT_EQ(outcome.failure, HttpTransportError::cannotConnect);
}

TEST(BeastHttpClientBounds, ACertificateWithTheHostOnlyInItsCommonNameIsRefused) {
  // The authority is trusted and the common name equals the URL's host, so the refusal can only
  // come from the name not being accepted from that field.
  const auto legacy = testing::TestCertificates::withCommonNameOnly("localhost");
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "secure"); },
                            LoopbackHttpServer::TlsIdentity{legacy.serverChainPem, legacy.serverKeyPem});
  testing::TemporaryDirectory directory;
  const auto anchors = directory.path() / "anchors.pem";
  std::ofstream(anchors) << legacy.authorityPem;
  BeastHttpClient client(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(anchors.string())});
  const auto outcome =
      exchange(client, HttpRequest{"GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, {}});
  EXPECT_EQ(outcome.failure, HttpTransportError::secureConnectionFailed);
  EXPECT_TRUE(server.requests().empty());
}

// A receiver that counts every call it gets after a given moment.
class CountingReceiver final : public HttpResponseReceiver {
 public:
  // Atomic because the test thread polls it while the client's callbacks arrive.
  std::atomic<int> calls{0};
  // The comma expression counts the call and returns true, so the receiver never ends the exchange
  // itself.
  bool didReceiveHead(const HttpResponseHead&) override { return ++calls, true; }
  bool didReceiveBody(ByteView) override { return ++calls, true; }
  void didComplete() override { ++calls; }
  void didFail(const Error<HttpTransportError>&) override { ++calls; }
};

TEST(BeastHttpClientCancellation, CancellingDropsTheConnectionAndSilencesTheReceiver) {
  for (const bool destroyClient : {false, true}) {
    SCOPED_TRACE(destroyClient ? "client destroyed" : "token cancelled");
    // A body that trickles for as long as the connection stays.
    LoopbackHttpServer server([](const RecordedRequest&) {
      // 2,000 pieces at 5 ms last about 10 s, and they fall far short of the announced 1,000,000
      // bytes, so the exchange cannot complete by itself during the test.
      CannedReply reply{{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"}, std::chrono::milliseconds(5)};
      for (int i = 0; i < 2'000; ++i) reply.pieces.push_back("x");
      return reply;
    });
    auto client = std::make_unique<BeastHttpClient>();
    auto receiver = std::make_shared<CountingReceiver>();
    CancellationSource cancellation;
    client->send(HttpRequest{"GET", server.url("/"), {}, {}}, receiver, cancellation.token());
    ASSERT_TRUE(server.waitForRequests(1));
    // Three calls mean the head and at least two body pieces, so the cancel falls in the middle of
    // a running body. The deadline keeps a client that delivers nothing from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (receiver->calls < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(receiver->calls, 3) << "the body was arriving";
    if (destroyClient) {
      client.reset();
    } else {
      cancellation.cancel();
    }
    // Taken after the cancel or the destruction has returned: calls up to that point are allowed,
    // and from then on not even a failure may be reported.
    const int atCancel = receiver->calls;
    // The server's next write fails once the client dropped the connection; a short, bounded wait for more
    // calls shows there are none.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver->calls, atCancel);
  }
}

}  // namespace
}  // namespace roridud

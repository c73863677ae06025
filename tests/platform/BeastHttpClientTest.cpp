#include "platform/linux/BeastHttpClient.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/HttpReceiverProbe.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::HttpReceiverProbe;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;

HttpReceiverProbe::Outcome exchange(HttpClient& client, HttpRequest request,
                                    std::shared_ptr<HttpReceiverProbe> probe = std::make_shared<HttpReceiverProbe>()) {
  client.send(std::move(request), probe, {});
  auto outcome = probe->wait();
  EXPECT_TRUE(outcome.has_value()) << "the exchange never ended";
  return outcome.value_or(HttpReceiverProbe::Outcome{});
}

TEST(BeastHttpClient, SendsTheRequestAsGivenAndMergesRepeatedResponseFields) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedReply{{"HTTP/1.1 200 OK\r\nX-Trace: a\r\nContent-Length: 5\r\nx-trace: b\r\n\r\nhello"}};
  });
  BeastHttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/dictate?x=1");
  request.headers = {{"Authorization", "Bearer token"}, {"Content-Type", "application/octet-stream"}};
  request.body = {0x00, 0x0d, 0x0a, 0xff};
  const auto outcome = exchange(client, request);

  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.body, "hello");
  ASSERT_TRUE(outcome.head);
  EXPECT_EQ(outcome.head->statusCode, 200);
  EXPECT_EQ(outcome.head->url, request.url);
  EXPECT_EQ(outcome.head->expectedContentLength, 5u);
  const HttpHeaderFields expectedFields = {{"X-Trace", "a, b"}, {"Content-Length", "5"}};
  EXPECT_EQ(outcome.head->headerFields, expectedFields);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/dictate?x=1");
  EXPECT_EQ(requests[0].field("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].field("Authorization"), "Bearer token");
  EXPECT_EQ(requests[0].field("Content-Length"), "4");
  EXPECT_EQ(requests[0].body, std::string("\x00\r\n\xff", 4));
}

TEST(BeastHttpClient, HandsARedirectToTheReceiverWithoutFollowingIt) {
  LoopbackHttpServer elsewhere([](const RecordedRequest&) { return CannedReply::http(200, "moved here"); });
  LoopbackHttpServer server([&](const RecordedRequest&) {
    return CannedReply::http(302, "", {{"Location", elsewhere.url("/v1/warmup")}}, "Found");
  });
  BeastHttpClient client;
  const auto outcome = exchange(client, HttpRequest{"GET", server.url("/v1/warmup"), {}, {}});
  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.head->statusCode, 302);
  EXPECT_EQ(outcome.head->url, server.url("/v1/warmup"));
  EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST(BeastHttpClient, ReadsChunkedAndCloseDelimitedBodies) {
  for (const std::string& reply :
       {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde")}) {
    LoopbackHttpServer server([&](const RecordedRequest&) { return CannedReply{{reply}}; });
    BeastHttpClient client;
    const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}});
    EXPECT_TRUE(outcome.completed) << reply;
    EXPECT_EQ(outcome.body, "abcde") << reply;
    EXPECT_FALSE(outcome.head->expectedContentLength) << reply;
  }
}

struct FailureCase {
  const char* name;
  CannedReply reply;
  std::chrono::milliseconds requestTimeout;
  std::chrono::milliseconds resourceTimeout;
  HttpTransportError expected;
};

TEST(BeastHttpClient, ReportsTransportFailures) {
  using namespace std::chrono_literals;
  const std::string bigHead = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(140'000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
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
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///path"}) {
    EXPECT_EQ(exchange(client, HttpRequest{"GET", url, {}, {}}).failure, HttpTransportError::badURL) << url;
  }
  std::uint16_t closedPort = 0;
  {
    LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply{}; });
    closedPort = server.port();
  }
  const auto outcome =
      exchange(client, HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/", {}, {}});
  EXPECT_EQ(outcome.failure, HttpTransportError::cannotConnect);
}

TEST(BeastHttpClient, StopsQuietlyWhenTheReceiverDeclinesTheBody) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, std::string(1 << 20, 'x')); });
  BeastHttpClient client;
  auto probe = std::make_shared<HttpReceiverProbe>();
  probe->stopAfterHead = true;
  const auto outcome = exchange(client, HttpRequest{"GET", server.url("/"), {}, {}}, probe);
  EXPECT_FALSE(outcome.completed);
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(outcome.body.empty());
}

class BeastHttpClientTls : public ::testing::Test {
 protected:
  std::string writeAnchor(const std::string& pem) {
    const auto path = directory_.path() / "anchors.pem";
    std::ofstream(path) << pem;
    return path.string();
  }
  testing::TemporaryDirectory directory_;
};

TEST_F(BeastHttpClientTls, VerifiesThePeerChainAndItsAddress) {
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

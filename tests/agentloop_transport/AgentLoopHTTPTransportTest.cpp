/*
 * Drives the HTTP transport with the real client against canned replies from a TLS server on
 * loopback, and checks how many events come out and with which code the round ends. serve() starts
 * a server and builds a transport aimed at its port; round() does that for one reply, sends one
 * request and waits for the end. A recording client sits between transport and network, so the
 * tests can also see each request's timeout and cancellation token. The tables go through the
 * response head, the framing and size of the body, and the limits on waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "TransportTestSupport.hpp"
#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using transport_test::attemptNumber;
using transport_test::collect;
using transport_test::linesFor;
using transport_test::requestFor;

// Shared by the configuration and by the check of the Authorization field, so the two cannot drift
// apart.
constexpr const char* token = "rT7kPq2ZxW9mLb4NvC8sYd";

AppConfig configFor(std::string url, std::string bearer = token) {
  AppConfig config;
  config.gatewayURL = std::move(url);
  config.token = SecretString(std::move(bearer));
  return config;
}

// Turns a transport error into its code, and a normal return into "ok". Only
// AgentLoopTransportError is caught; another exception goes on and fails the test.
std::string codeOf(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const AgentLoopTransportError& error) {
    return error.code();
  }
}

// The least a reply needs to be accepted. Dropping or changing either field has its own end code
// in the table of response heads.
const std::vector<std::pair<std::string, std::string>> ndjsonHead = {{"Content-Type", "application/x-ndjson"},
                                                                      {"Cache-Control", "no-store"}};

// The real client, with what the transport asked of it kept: each request's timeout and its cancellation.
class RecordingHttpClient final : public HttpClient {
 public:
  explicit RecordingHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}

  // Notes the request before passing it on, so whoever sees a response can already read its entry.
  // The lock is released before the inner call, which keeps the mutex free whatever that call
  // does, and the token is copied before it is moved.
  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
            CancellationToken cancellation) override {
    {
      std::lock_guard lock(mutex_);
      timeouts_.push_back(request.timeout);
      cancellations_.push_back(cancellation);
    }
    inner_->send(std::move(request), std::move(receiver), std::move(cancellation));
  }

  // Returns a copy made under the lock, as requests may be added while the test reads.
  std::vector<std::chrono::milliseconds> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  // The index is the order of send() calls, from 0. An index with no request throws from at().
  CancellationToken cancellation(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return cancellations_.at(index);
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> timeouts_;
  std::vector<CancellationToken> cancellations_;
};

// Changes the deadline in the JSON fixture and then builds the request from it, so the request is
// made the same way as in the other tests. The attempt id stays 1 for each deadline.
AgentLoopRequest requestWithDeadline(std::int64_t milliseconds) {
  json::Value fixture = transport_test::directAnswerFixture(attemptNumber(1)).at("request");
  fixture["value"]["deadline_ms"] = milliseconds;
  return agent_loop_test::requestFrom(fixture);
}

// An NDJSON gateway on TLS loopback, with a CA and certificate made for this test.
class AgentLoopHTTPTransportTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new server is up before the old one is released, and
  // the transport is then rebuilt for the new port. The "/base" path lets the tests check that a
  // path in the gateway URL is kept.
  void serve(LoopbackHttpServer::Handler handler) {
    server_ = std::make_unique<LoopbackHttpServer>(
        std::move(handler), LoopbackHttpServer::TlsIdentity{certificates_.serverChainPem, certificates_.serverKeyPem});
    transport_ = std::make_unique<AgentLoopHTTPTransport>(
        configFor("https://127.0.0.1:" + std::to_string(server_->port()) + "/base"),
        AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, recording_);
  }

  // One round's events' count and its end.
  std::pair<std::size_t, std::string> round(CannedReply reply) {
    // The handler holds its own copy of the reply, because server_ outlives this call.
    serve([reply](const RecordedRequest&) { return reply; });
    auto stream = transport_->events(requestFor(attemptNumber(1)));
    const auto seen = collect(stream);
    EXPECT_TRUE(seen->waitEnded());
    return {seen->elements().size(), seen->end()};
  }

  // Runs while the fixture is being constructed, from the initializer of client_, so directory_
  // and certificates_ have to stay declared above client_.
  std::string anchors() {
    const auto path = directory_.path() / "anchors.pem";
    std::ofstream(path) << certificates_.authorityPem;
    return path.string();
  }

  testing::TemporaryDirectory directory_;
  testing::TestCertificates certificates_ = testing::TestCertificates::make("IP:127.0.0.1");
  std::shared_ptr<BeastHttpClient> client_ =
      std::make_shared<BeastHttpClient>(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(anchors())});
  // Wraps client_, and transports made by serve() go through it. The construction test uses
  // client_ directly, as it sends nothing.
  std::shared_ptr<RecordingHttpClient> recording_ = std::make_shared<RecordingHttpClient>(client_);
  // Declared after the clients and before the transport, so on teardown the transport goes first,
  // then the server, then the clients.
  std::unique_ptr<LoopbackHttpServer> server_;
  std::unique_ptr<AgentLoopHTTPTransport> transport_;
};

TEST_F(AgentLoopHTTPTransportTest, ConstructionNeedsAGatewayATokenAndTheFeature) {
  const AgentLoopNegotiatedFeatures v2{AgentLoopNegotiatedFeature::agentLoopV2};
  const auto build = [&](AppConfig config, AgentLoopNegotiatedFeatures features) {
    // The transport is a temporary that is built and dropped; only the verdict of its constructor
    // counts.
    return codeOf([&] { AgentLoopHTTPTransport(config, features, client_); });
  };
  // The accepted case. Each refusal below differs from it in one respect: the feature, the scheme,
  // a query in the URL, or the token.
  EXPECT_EQ(build(configFor("https://gw.example/base"), v2), "ok");
  EXPECT_EQ(AgentLoopHTTPTransport(configFor("https://gw.example/base"), v2, client_).endpoint(),
            "https://gw.example/base/v1/agent/loop");
  EXPECT_EQ(build(configFor("https://gw.example/base"), {AgentLoopNegotiatedFeature::agentShadowV2}),
            "agent_transport_configuration_invalid");
  EXPECT_EQ(build(configFor("http://gw.example/"), v2), "agent_transport_configuration_invalid");
  EXPECT_EQ(build(configFor("https://gw.example/?q=1"), v2), "agent_transport_configuration_invalid");
  EXPECT_EQ(build(configFor("https://gw.example/", "abababababababababab"), v2), "agent_transport_configuration_invalid");
}

TEST_F(AgentLoopHTTPTransportTest, PostsTheRequestAndYieldsOneEventPerLine) {
  const auto lines = linesFor(attemptNumber(1));
  serve([&](const RecordedRequest&) {
    return CannedReply::http(200, lines[0] + "\r\n\r\n" + lines[1] + "\n" + lines[2] + "\r\n" + lines[3], ndjsonHead);
  });
  auto stream = transport_->events(requestFor(attemptNumber(1)));
  const auto seen = collect(stream);
  ASSERT_TRUE(seen->waitEnded());
  EXPECT_EQ(seen->elements().size(), 4u) << "CRLF and a last line without LF; the empty line is skipped";
  EXPECT_EQ(seen->end(), "ok");
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/base/v1/agent/loop");
  // Compared as bytes with a request built anew from the same attempt, so the encoding has to give
  // the same text each time.
  EXPECT_EQ(request.body, requestFor(attemptNumber(1)).encoded());
  EXPECT_EQ(request.field("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(request.field("Content-Type"), "application/json");
  EXPECT_EQ(request.field("Accept"), "application/x-ndjson");
  EXPECT_EQ(request.field("Cache-Control"), "no-store");
}

// The response head is judged before any byte of the body is read.
TEST_F(AgentLoopHTTPTransportTest, ResponseHeadsTable) {
  const std::string line = linesFor(attemptNumber(1))[0];
  // The NDJSON head with `count` more fields of `bytes` bytes each.
  const auto fieldsOf = [](int count, std::size_t bytes) {
    // The padding comes on top of the two fields already in the head. Two fields of 34,000 bytes
    // make 68,000, above 65,536; two of 70,000 make 140,000, above 131,072, so that the refusal
    // keeps the same code at both sizes.
    auto fields = ndjsonHead;
    for (int i = 0; i < count; ++i) fields.emplace_back("X-Pad-" + std::to_string(i), std::string(bytes, 'p'));
    return fields;
  };
  struct Case {
    std::string name;
    CannedReply reply;
    std::string end;
  };
  // The redirect must not be followed: its own status is judged like the 201. Media type and
  // directive are compared without regard to case, spaces or parameters. The last case announces
  // 4,194,305 bytes, one more than 4 MiB, but sends a single short line, so the announcement alone
  // has to be enough for the refusal.
  const std::vector<Case> cases = {
      {"status 201", CannedReply::http(201, line, ndjsonHead, "Created"), "agent_transport_http_rejected"},
      {"a redirect is the answer", CannedReply::http(307, "", {{"Location", "https://elsewhere.example/"}}, "Moved"),
       "agent_transport_http_rejected"},
      {"plain text", CannedReply::http(200, line, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}),
       "agent_transport_content_type_invalid"},
      {"no media type", CannedReply::http(200, line, {{"Cache-Control", "no-store"}}),
       "agent_transport_content_type_invalid"},
      {"upper case with a charset",
       CannedReply::http(200, line,
                         {{"Content-Type", " APPLICATION/X-NDJSON ; charset=utf-8"}, {"Cache-Control", "no-store"}}),
       "ok"},
      {"no Cache-Control", CannedReply::http(200, line, {{"Content-Type", "application/x-ndjson"}}),
       "agent_transport_cache_policy_invalid"},
      {"no-cache is not no-store",
       CannedReply::http(200, line, {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "no-cache"}}),
       "agent_transport_cache_policy_invalid"},
      {"NO-STORE among other directives",
       CannedReply::http(200, line,
                         {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "private, NO-STORE ,max-age=0"}}),
       "ok"},
      // Head bounds: 64 fields and 64 KiB are the transport's, whatever larger head the client could read.
      {"65 header fields", CannedReply::http(200, line, fieldsOf(65, 10)), "agent_transport_http_rejected"},
      {"a head above 64 KiB", CannedReply::http(200, line, fieldsOf(2, 34'000)), "agent_transport_http_rejected"},
      {"a head above 128 KiB", CannedReply::http(200, line, fieldsOf(2, 70'000)), "agent_transport_http_rejected"},
      {"announced length above 4 MiB",
       CannedReply{{"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
                    "Content-Length: 4194305\r\n\r\n" + line + "\n"}},
       "agent_transport_response_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [events, end] = round(c.reply);
    EXPECT_EQ(end, c.end);
    // The refused replies, except for the redirect, do carry an event line in the body, so 0
    // events shows that it was not delivered.
    EXPECT_EQ(events, c.end == "ok" ? 1u : 0u);
  }
}

// Framing bounds of the body: events delivered before the failure stay delivered.
TEST_F(AgentLoopHTTPTransportTest, BodyBoundsTable) {
  const std::string line = linesFor(attemptNumber(1))[0];
  std::string events256;
  for (int i = 0; i < 256; ++i) events256 += line + "\n";
  const std::string megabyte(1'048'576, ' ');
  struct Case {
    std::string name;
    std::string body;
    std::size_t events;
    std::string end;
  };
  // Empty lines are skipped, yet a line of spaces is not trimmed and reaches the decoder. The last
  // two cases sit on either side of the line bound: 1,048,576 spaces pass it and fail only in
  // decoding, while a CR after them makes 1,048,577 bytes and is too large, so the CR counts
  // before it is stripped. The events ahead of the failing line remain.
  const std::vector<Case> cases = {
      {"only line feeds", "\n\n\r\n", 0, "agent_transport_empty_response"},
      {"a line of spaces is an event", "   \n", 0, "agent_event_invalid"},
      {"256 events", events256, 256, "ok"},
      {"a 257th event", events256 + line + "\n", 256, "agent_transport_event_limit"},
      {"a 257th event without a line feed", events256 + line, 256, "agent_transport_event_limit"},
      {"a line of 1 MiB and a line feed", line + "\n" + megabyte + "\n", 1, "agent_event_invalid"},
      {"a line of 1 MiB, CR and LF", line + "\n" + megabyte + "\r\n", 1, "agent_transport_event_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [events, end] = round(CannedReply::http(200, c.body, ndjsonHead));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(end, c.end);
  }
}

// Without an announced length (chunked) every byte read counts.
TEST_F(AgentLoopHTTPTransportTest, TheBodyIsCutAt4MiB) {
  const std::string line = linesFor(attemptNumber(1))[0];
  // Writes the chunked framing by hand: the size in hex, CRLF, the piece, CRLF, and at the end a
  // chunk of size 0. A full piece of 65,536 bytes has the size line "10000", and 4 MiB takes 64 of
  // them.
  const auto chunked = [](const std::string& body) {
    char size[32];
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65'536) {
      const std::string piece = body.substr(at, 65'536);
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return CannedReply{{out + "0\r\n\r\n"}};
  };
  // Filled up with line feeds, which are empty lines and give no events, so only the size varies.
  // The line, its LF and 4,194,304 - size - 1 more make exactly 4,194,304 bytes.
  const std::string exact = line + "\n" + std::string(4'194'304 - line.size() - 1, '\n');
  EXPECT_EQ(round(chunked(exact)), (std::pair<std::size_t, std::string>{1, "ok"}));
  // One byte more, sent as a 65th chunk, goes over the limit. The event read at the start has been
  // delivered by then and still counts.
  EXPECT_EQ(round(chunked(exact + "\n")),
            (std::pair<std::size_t, std::string>{1, "agent_transport_response_too_large"}));
}

TEST_F(AgentLoopHTTPTransportTest, ANetworkFailureIsTransportFailed) {
  const std::string line = linesFor(attemptNumber(1))[0];
  // The body stops short of its announced length.
  const auto [events, end] = round(CannedReply{{"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                                                "Cache-Control: no-store\r\nContent-Length: 100000\r\n\r\n" + line + "\n"}});
  // The announced 100,000 bytes are below the 4 MiB limit, so the head is accepted and the first
  // line is delivered. The failure comes only when the connection ends early.
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(end, "agent_transport_failed");
}

// Dropping the stream mid-body drops the connection; nobody hears an error.
TEST_F(AgentLoopHTTPTransportTest, DroppingTheStreamCancelsTheRead) {
  const std::string line = linesFor(attemptNumber(1))[0];
  CannedReply endless{{"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n\r\n" +
                       line + "\n"}};
  // With neither a length nor chunks, the body lasts until the connection closes. Holding it open
  // leaves the read waiting after the first line.
  endless.holdOpen = true;
  serve([endless](const RecordedRequest&) { return endless; });
  std::shared_ptr<transport_test::Collected<AgentLoopEvent>> seen;
  {
    auto stream = transport_->events(requestFor(attemptNumber(1)));
    seen = collect(stream);
    // Waiting for the first event makes sure the drop happens in the middle of the body and not
    // before the response.
    ASSERT_TRUE(seen->waitForElements(1));
    EXPECT_FALSE(recording_->cancellation(0).isCancelled());
  }
  std::promise<void> cancelled;
  // Registered after the stream is gone, so the callback has to come for a token that is already
  // cancelled as well. The registration is declared after the promise and is destroyed before it,
  // so the callback does not outlive what it sets.
  const auto registration = recording_->cancellation(0).onCancel([&cancelled] { cancelled.set_value(); });
  EXPECT_EQ(cancelled.get_future().wait_for(testing::processBudget), std::future_status::ready) << "the read goes on";
  // The collector is held outside the inner scope so it can be asked after the drop: the consumer
  // left, and that is not reported to it as an end.
  EXPECT_FALSE(seen->ended());
}

// Each request waits for its next bytes at most 30 s, and no longer than the round's deadline: a gateway that
// says nothing ends the round as a failure once the shorter of the two has passed.
TEST_F(AgentLoopHTTPTransportTest, TheRequestTimeoutIsTheDeadlineAtMost30Seconds) {
  // A reply with no bytes, not even a status line, on a connection that stays open: only the
  // timeout can end such a round.
  CannedReply silent;
  silent.holdOpen = true;
  serve([silent](const RecordedRequest&) { return silent; });
  // 60,000 and 30,001 are cut to 30,000; 30,000 is the bound itself; 300 is below it and stays.
  // The streams are dropped at once, as only the recorded timeouts matter.
  for (const std::int64_t deadline : {60'000, 30'001, 30'000, 300}) {
    auto stream = transport_->events(requestWithDeadline(deadline));
    (void)stream;
  }
  using std::chrono::milliseconds;
  // Compared without waiting, so events() must have handed its request to the client by the time
  // it returns, and in the order of the loop.
  EXPECT_EQ(recording_->timeouts(),
            (std::vector<milliseconds>{milliseconds(30'000), milliseconds(30'000), milliseconds(30'000),
                                       milliseconds(300)}));
  // The silent server still holds the first connections: a round of its own, on a server of its own.
  serve([silent](const RecordedRequest&) { return silent; });
  // The 300 ms deadline lets the timeout really run out here without the 30 s wait.
  auto stream = transport_->events(requestWithDeadline(300));
  const auto seen = collect(stream);
  ASSERT_TRUE(seen->waitEnded());
  // Running out of time has the same code as a connection that breaks off.
  EXPECT_EQ(seen->end(), "agent_transport_failed");
}

}  // namespace
}  // namespace roridud

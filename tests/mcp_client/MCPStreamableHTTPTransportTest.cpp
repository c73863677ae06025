#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/JSONRPCIdentifier.hpp"
#include "base/Json.hpp"
#include "base/async/CancellationToken.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunTask.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"
#include "MCPHTTPTestSupport.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::await;
using testing::failureText;
using testing::json;

std::string answerTo(int id, const std::string& result = R"({"ok":true})") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

// The id of the request a server received (its body is one JSON-RPC object).
int idOf(const RecordedRequest& request) { return nlohmann::json::parse(request.body).at("id").get<int>(); }

std::shared_ptr<MCPStreamableHTTPTransport> transportTo(const std::string& endpoint,
                                                        std::optional<std::string> authReference = std::nullopt,
                                                        std::shared_ptr<const MCPAuthorizationProviding> tokens = nullptr,
                                                        std::shared_ptr<HttpClient> client = nullptr) {
  return MCPStreamableHTTPTransport::make(endpoint, std::move(authReference), std::move(tokens),
                                          client ? std::move(client) : testing::mcpHttpClient());
}

std::string key(int id) { return *JSONRPCIdentifier::key(JSONValue::number(id)); }

TEST(MCPStreamableHTTPEndpoint, AdmitsHTTPSAnywhereAndPlainHTTPOnLoopbackOnly) {
  for (const char* allowed : {"https://mcp.example.com/mcp", "HTTPS://Example.com:8443", "http://localhost:9/a/b",
                              "http://127.0.0.1:3001/mcp", "http://[::1]:8080/mcp", "http://LOCALHOST/"}) {
    EXPECT_NO_THROW((void)transportTo(allowed)) << allowed;
  }
  for (const char* refused : {"http://example.com/mcp", "http://127.0.0.2/mcp", "https://user@example.com/",
                              "https://user:secret@example.com/", "https://example.com/mcp?x=1",
                              "https://example.com/mcp#part", "ftp://example.com/", "ws://localhost/", "/mcp",
                              "https:///mcp", "not a url"}) {
    try {
      (void)transportTo(refused);
      ADD_FAILURE() << refused << " was admitted";
    } catch (const MCPTransportFailure& error) {
      EXPECT_EQ(error.code(), MCPTransportError::invalidEndpoint) << refused;
      EXPECT_STREQ(error.what(), "MCP Streamable HTTP endpoint is not allowed.");
    }
  }
  EXPECT_EQ(MCPStreamableHTTPTransport::serverIdentity("https://MCP.Example.com/mcp"), "https:mcp.example.com:443");
  EXPECT_EQ(MCPStreamableHTTPTransport::serverIdentity("http://localhost/mcp"), "http:localhost:80");
  EXPECT_EQ(MCPStreamableHTTPTransport::serverIdentity("http://[::1]:8080/mcp"), "http:::1:8080");
  EXPECT_EQ(MCPStreamableHTTPTransport::serverIdentity("https://ex%21ample.com/"), std::nullopt);
  EXPECT_EQ(MCPStreamableHTTPTransport::serverIdentity("https://" + std::string(130, 'a') + ".com/"), std::nullopt);
  const auto transport = transportTo("https://mcp.example.com/mcp", "work-notes");
  EXPECT_EQ(transport->kind(), PersonalContextTransport::streamableHTTP);
  EXPECT_EQ(transport->connectionGeneration(), 1u);
  EXPECT_EQ(transport->observedEndpoint(), "https://mcp.example.com/mcp");
  EXPECT_EQ(transport->observedAuthReference(), "work-notes");
  EXPECT_EQ(transport->observedExecutablePath(), std::nullopt);
}

TEST(MCPStreamableHTTPDecoding, FindsTheAnswerInJSONOrAnEventStreamSplitOnlyAtLineEnds) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;  // the "result" of the answer found, or no answer
  };
  const std::string ls = "\u2028", ps = "\u2029", nel = "\u0085";
  const std::vector<Case> cases = {
      {"a JSON answer", R"({"jsonrpc":"2.0","id":7,"result":"json"})", "json"},
      {"a JSON answer with white space around it", " {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"json\"}\r\n", "json"},
      {"a JSON answer to another id", R"({"jsonrpc":"2.0","id":8,"result":"json"})", std::nullopt},
      {"jsonrpc other than the string 2.0", R"({"jsonrpc":2.0,"id":7,"result":"json"})", std::nullopt},
      {"an error whose id is null", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", std::nullopt},
      {"a batch", "[" + answerTo(7) + "]", std::nullopt},
      {"valid JSON is never read as a stream", R"("data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}")", std::nullopt},
      {"two events for one id: the later wins",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"first\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"second\"}\n\n",
       "second"},
      {"server requests and other answers are passed over",
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"mine\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"theirs\"}\n\n",
       "mine"},
      {"CR and CRLF end lines too", "id: 1\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"cr\"}\r: note\rretry: 5\r\n",
       "cr"},
      {"raw line and paragraph separators and next line inside a string",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"a" + ls + "b" + ps + "c" + nel + "d\"}\n\n",
       "a" + ls + "b" + ps + "c" + nel + "d"},
      {"a payload that is not JSON is skipped", "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"ok\"}\ndata: {broken\n",
       "ok"},
      {"a body that is not UTF-8", "data: \xff\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = MCPStreamableHTTPTransport::decodeResponse(c.body, key(7));
    if (!c.text) {
      EXPECT_FALSE(found) << c.name;
    } else if (!found) {
      ADD_FAILURE() << c.name << ": no answer";
    } else {
      EXPECT_EQ(found->value().at("result"), *c.text) << c.name;
    }
  }
}

TEST(MCPStreamableHTTPSession, LearnsTheSessionIdSendsItBackAndKeepsItThroughErrors) {
  std::atomic<int> step{0};
  LoopbackHttpServer server([&](const RecordedRequest& request) {
    const int id = idOf(request);
    switch (step++) {
      case 0: return CannedReply::http(200, answerTo(id), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}});
      case 1: return CannedReply::http(200, "event: message\ndata: " + answerTo(id) + "\n\n", {{"Mcp-Session-Id", "s1"}});
      case 2: return CannedReply::http(200, answerTo(id));
      case 3: return CannedReply::http(404, "{}", {{"Mcp-Session-Id", "s9"}}, "Not Found");
      case 4: return CannedReply::http(200, answerTo(id), {{"Mcp-Session-Id", "s2"}});
      default: return CannedReply::http(200, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                 R"(,"error":{"code":-32601,"message":"Method not found"}})");
    }
  });
  const auto transport = transportTo(server.url("/mcp"));
  std::vector<std::uint64_t> generations;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 6; ++i) {
    outcomes.push_back(failureText(await(transport->request("ping", json("{}"), 30'000))));
    generations.push_back(transport->connectionGeneration());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", "", "MCP HTTP source returned an error status.", "",
                                                "Method not found"}));
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{2, 2, 2, 2, 3, 3}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::vector<std::optional<std::string>> sent = {std::nullopt, "s1", "s1", "s1", "s1", "s2"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/mcp");
    EXPECT_EQ(requests[i].field("Mcp-Session-Id"), sent[i]) << i;
    EXPECT_EQ(requests[i].field("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].field("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[i].field("Authorization"), std::nullopt);
    EXPECT_EQ(requests[i].field("Mcp-Protocol-Version"), std::nullopt);
    EXPECT_EQ(idOf(requests[i]), static_cast<int>(i) + 1);
  }
  EXPECT_EQ(transport->activeRequestCount(), 0u);
}

TEST(MCPStreamableHTTPSession, RefusesInvalidSessionIdsWhateverTheStatus) {
  const std::vector<std::pair<std::string, int>> invalid = {
      {"", 200}, {std::string(513, 'a'), 200}, {"two words", 200}, {"caf\xc3\xa9", 200}, {"two words", 500}};
  for (const auto& [sessionID, status] : invalid) {
    LoopbackHttpServer server([&](const RecordedRequest& request) {
      return CannedReply::http(status, answerTo(idOf(request)), {{"Mcp-Session-Id", sessionID}});
    });
    const auto transport = transportTo(server.url("/mcp"));
    EXPECT_EQ(failureText(await(transport->request("ping", json("{}"), 30'000))),
              "MCP source returned malformed JSON-RPC.")
        << sessionID;
    EXPECT_EQ(transport->connectionGeneration(), 1u);
  }
  EXPECT_EQ(MCPHTTPResponsePolicy::validatedSessionID(std::string(512, '~')), std::string(512, '~'));
}

TEST(MCPStreamableHTTPExchange, HoldsItsBoundsOnRequestsAndAnswers) {
  // A params string whose request encodes to exactly the bound, then one byte more.
  const std::string overhead = R"({"id":1,"jsonrpc":"2.0","method":"m","params":""})";
  const std::string fits(MCPStreamableHTTPTransport::maximumRequestBytes - overhead.size(), 'x');
  std::string answer;
  LoopbackHttpServer server([&](const RecordedRequest&) { return CannedReply::http(200, answer); });
  const auto transport = transportTo(server.url("/mcp"));
  const std::string padding = answerTo(2, R"("")");
  answer = answerTo(1, "\"" + std::string(MCPStreamableHTTPTransport::maximumResponseBytes - padding.size(), 'y') + "\"");
  ASSERT_EQ(answer.size(), MCPStreamableHTTPTransport::maximumResponseBytes);
  EXPECT_EQ(failureText(await(transport->request("m", JSONValue::string(fits), 30'000))), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), MCPStreamableHTTPTransport::maximumRequestBytes);
  EXPECT_EQ(failureText(await(transport->request("m", JSONValue::string(fits + "x"), 30'000))),
            "MCP request exceeded the byte bound.");
  EXPECT_EQ(server.requests().size(), 1u);
  answer = answerTo(3, "\"" + std::string(MCPStreamableHTTPTransport::maximumResponseBytes - padding.size() + 1, 'y') + "\"");
  EXPECT_EQ(failureText(await(transport->request("m", json("{}"), 30'000))), "MCP response exceeded the byte bound.");
  // An answer that never says its length, refused while it is read.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 9; ++i) chunked += "10000\r\n" + std::string(65'536, 'z') + "\r\n";
  answer.clear();
  LoopbackHttpServer unannounced([&](const RecordedRequest&) { return CannedReply{{chunked + "0\r\n\r\n"}}; });
  EXPECT_EQ(failureText(await(transportTo(unannounced.url("/mcp"))->request("m", json("{}"), 30'000))),
            "MCP response exceeded the byte bound.");
  // More header fields than the bound.
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < 33; ++i) fields.emplace_back("X-Field-" + std::to_string(i), "v");
  LoopbackHttpServer crowded([&](const RecordedRequest& request) {
    return CannedReply::http(200, answerTo(idOf(request)), fields);
  });
  EXPECT_EQ(failureText(await(transportTo(crowded.url("/mcp"))->request("m", json("{}"), 30'000))),
            "MCP source returned malformed JSON-RPC.");
}

TEST(MCPStreamableHTTPExchange, AnEmptyAcceptedAnswerCompletesANotificationOnly) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(202, "", {}, "Accepted"); });
  const auto transport = transportTo(server.url("/mcp"));
  EXPECT_EQ(failureText(await(transport->notify("notifications/initialized", json("{}"), 30'000))), "");
  EXPECT_EQ(nlohmann::json::parse(server.requests().at(0).body).contains("id"), false);
  EXPECT_EQ(failureText(await(transport->request("ping", json("{}"), 30'000))),
            "MCP source returned malformed JSON-RPC.");
  // tools/call goes only through a typed call, and spends no id.
  EXPECT_EQ(failureText(await(transport->request("tools/call", json("{}"), 30'000))),
            "MCP tools/call requires typed role authorization.");
  EXPECT_EQ(failureText(await(transport->notify("tools/call", json("{}"), 30'000))),
            "MCP tools/call requires typed role authorization.");
  EXPECT_EQ(failureText(await(transport->request("ping", json("{}"), 30'000))),
            "MCP source returned malformed JSON-RPC.");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(idOf(server.requests()[2]), 2);
}

TEST(MCPStreamableHTTPExchange, FollowsNoRedirect) {
  LoopbackHttpServer target([](const RecordedRequest& request) { return CannedReply::http(200, answerTo(idOf(request))); });
  for (int status : {301, 302, 307, 308}) {
    LoopbackHttpServer server([&](const RecordedRequest&) {
      return CannedReply::http(status, "", {{"Location", target.url("/mcp")}}, "Moved");
    });
    EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"))->request("ping", json("{}"), 30'000))),
              "MCP HTTP source returned an error status.")
        << status;
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST(MCPStreamableHTTPExchange, AStreamLeftOpenOrACancelledCallEndsAsATimeout) {
  // The answer has come, but the stream never ends: the call's own deadline ends it.
  LoopbackHttpServer server([](const RecordedRequest& request) {
    CannedReply reply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: " + answerTo(idOf(request)) + "\n\n"}};
    reply.holdOpen = true;
    return reply;
  });
  EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"))->request("ping", json("{}"), 200))),
            "MCP request exceeded its configured deadline.");
  // A deadline of zero or below is the shortest one, not none.
  EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"))->request("ping", json("{}"), -5))),
            "MCP request exceeded its configured deadline.");
  // The server serves one connection at a time, and still holds that one: the caller's cancellation goes to a
  // second server.
  LoopbackHttpServer holding([](const RecordedRequest&) {
    CannedReply reply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"}};
    reply.holdOpen = true;
    return reply;
  });
  const auto transport = transportTo(holding.url("/mcp"));
  CancellationSource cancel;
  auto call = std::async(std::launch::async, [&] { return await(transport->request("ping", json("{}"), 30'000, cancel.token())); });
  ASSERT_TRUE(holding.waitForRequests(1));
  cancel.cancel();
  EXPECT_EQ(failureText(call.get()), "MCP request exceeded its configured deadline.");
  EXPECT_EQ(transport->activeRequestCount(), 0u);
}

TEST(MCPStreamableHTTPExchange, AWriteEntersItsEffectOnceBeforeSendingAndNeverWhenRefused) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    CannedReply reply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"}};
    reply.holdOpen = true;
    return reply;
  });
  const auto transport = transportTo(server.url("/mcp"));
  testing::TestAuthority authority;
  const ContextSourceMutation lunch = testing::rememberLunch();
  // The callback throws: nothing is sent, and its error comes back.
  EXPECT_EQ(failureText(await(transport->requestMemoryMutation(
                "tools/call", testing::writeParams(lunch), 30'000, testing::writeAuthorization(authority, lunch, 1),
                [] { throw std::runtime_error("journal unavailable"); }))),
            "journal unavailable");
  // Bound to another generation: refused before the effect.
  int entered = 0;
  auto stale = await(transport->requestMemoryMutation("tools/call", testing::writeParams(lunch), 30'000,
                                                      testing::writeAuthorization(authority, lunch, 2), [&] { ++entered; }));
  EXPECT_TRUE(testing::failureOf<MemoryWriteEffectAuthorizationFailure>(stale)) << failureText(stale);
  EXPECT_EQ(entered, 0);
  EXPECT_TRUE(server.requests().empty());
  // Admitted, then the server never finishes: a timeout, with the effect entered exactly once.
  auto write = testing::writeAuthorization(authority, lunch, 1);
  EXPECT_EQ(failureText(await(transport->requestMemoryMutation("tools/call", testing::writeParams(lunch), 300, write,
                                                               [&] { ++entered; }))),
            "MCP request exceeded its configured deadline.");
  EXPECT_EQ(entered, 1);
  ASSERT_TRUE(server.waitForRequests(1));
  // The same authorization a second time is refused without a second effect.
  auto again = await(transport->requestMemoryMutation("tools/call", testing::writeParams(lunch), 300, write,
                                                      [&] { ++entered; }));
  EXPECT_TRUE(testing::failureOf<MemoryWriteEffectAuthorizationFailure>(again)) << failureText(again);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A token provider that holds its first caller until released (that call then waits between reading the
// generation and its admission) and answers every later one at once.
class HeldTokenProvider final : public MCPAuthorizationProviding {
 public:
  std::optional<SecretBytes> bearerToken(std::string_view) const override {
    std::unique_lock lock(mutex_);
    if (callers_++ > 0) return std::nullopt;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  void awaitFirstCaller() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return callers_ > 0; });
  }
  void release() const {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int callers_ = 0;
  mutable bool released_ = false;
};

TEST(MCPStreamableHTTPExchange, ANewSessionRetiresCallsOfTheOldOne) {
  // The server answers the first request only once the second has been admitted, each with a session id.
  // The second is answered only once the first call has finished.
  std::promise<void> firstArrived, secondAdmitted, firstFinished;
  std::shared_future<void> admitted = secondAdmitted.get_future().share();
  std::shared_future<void> finished = firstFinished.get_future().share();
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const RecordedRequest& request) {
    if (served++ == 0) {
      firstArrived.set_value();
      admitted.wait();
    } else {
      finished.wait();
    }
    return CannedReply::http(200, answerTo(idOf(request)), {{"Mcp-Session-Id", "s" + std::to_string(served.load())}});
  });
  const auto transport = transportTo(server.url("/mcp"));
  SerialQueue firstQueue("mcp-test-first"), secondQueue("mcp-test-second");
  auto first = std::async(std::launch::async, [&] { return testing::runAndWait(firstQueue, transport->request("a", json("{}"), 30'000)); });
  firstArrived.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return testing::runAndWait(secondQueue, transport->request("b", json("{}"), 30'000));
  });
  while (transport->activeRequestCount() < 2) std::this_thread::yield();
  secondAdmitted.set_value();
  EXPECT_EQ(failureText(*first.get()), "");
  firstFinished.set_value();
  EXPECT_EQ(failureText(*second.get()), "MCP HTTP response belongs to a retired session.");
  EXPECT_EQ(transport->connectionGeneration(), 2u);

  // A call that had not reached its admission when the session changed is never sent.
  auto tokens = std::make_shared<HeldTokenProvider>();
  LoopbackHttpServer other([&](const RecordedRequest& request) {
    return CannedReply::http(200, answerTo(idOf(request)), {{"Mcp-Session-Id", "t1"}});
  });
  const auto held = transportTo(other.url("/mcp"), "ref", tokens);
  auto late = std::async(std::launch::async, [&] {
    return testing::runAndWait(secondQueue, held->request("late", json("{}"), 30'000));
  });
  tokens->awaitFirstCaller();
  EXPECT_EQ(failureText(await(held->request("now", json("{}"), 30'000))), "");
  EXPECT_EQ(held->connectionGeneration(), 2u);
  tokens->release();
  EXPECT_EQ(failureText(*late.get()), "MCP HTTP transport was shut down.");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(idOf(other.requests()[0]), 2);
}

TEST(MCPStreamableHTTPTLS, SpeaksToALoopbackServerWithACertificateMadeNow) {
  const auto certificates = testing::TestCertificates::make("IP:127.0.0.1");
  testing::TemporaryDirectory folder;
  const std::string anchors = (folder.path() / "anchors.pem").string();
  std::ofstream(anchors) << certificates.authorityPem;
  LoopbackHttpServer server([](const RecordedRequest& request) { return CannedReply::http(200, answerTo(idOf(request), R"("secure")")); },
                            LoopbackHttpServer::TlsIdentity{certificates.serverChainPem, certificates.serverKeyPem});
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  const auto trusted = transportTo(endpoint, "work", std::make_shared<testing::FixedTokenProvider>("tls-token"),
                                   testing::mcpHttpClient(testing::TlsTrustForTests::anchors(anchors)));
  auto answer = await(trusted->request("ping", json("{}"), 30'000));
  ASSERT_TRUE(answer.hasValue()) << failureText(answer);
  EXPECT_EQ(std::move(answer).value(), JSONValue::string("secure"));
  EXPECT_EQ(server.requests().at(0).field("Authorization"), "Bearer tls-token");
  EXPECT_EQ(trusted->observedServerIdentity(), "https:127.0.0.1:" + std::to_string(server.port()));
  // The system's authorities do not know the certificate: the client's own error, unchanged.
  auto untrusted = await(transportTo(endpoint)->request("ping", json("{}"), 30'000));
  const auto error = testing::failureOf<Error<HttpTransportError>>(untrusted);
  ASSERT_TRUE(error) << failureText(untrusted);
  EXPECT_EQ(error->code(), HttpTransportError::secureConnectionFailed);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(MCPStreamableHTTPTokens, SendsTheTokenOnlyWhenOneIsFoundAndNothingWhenTheLookupFails) {
  LoopbackHttpServer server([](const RecordedRequest& request) { return CannedReply::http(200, answerTo(idOf(request))); });
  EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"), "work", std::make_shared<testing::FixedTokenProvider>("abc"))
                                  ->request("ping", json("{}"), 30'000))),
            "");
  EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"), "work", std::make_shared<testing::FixedTokenProvider>(std::nullopt))
                                  ->request("ping", json("{}"), 30'000))),
            "");
  EXPECT_EQ(failureText(await(transportTo(server.url("/mcp"), "work",
                                          std::make_shared<testing::FixedTokenProvider>("abc", true))
                                  ->request("ping", json("{}"), 30'000))),
            "MCP credential reference is unavailable.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].field("Authorization"), "Bearer abc");
  EXPECT_EQ(requests[1].field("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace roridud

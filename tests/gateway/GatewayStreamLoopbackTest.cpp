// The stream over the real Beast transport against the loopback gateway of tools/fake-gateway.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/FakeGatewayProcess.hpp"
#include "support/HttpReceiverProbe.hpp"
#include "support/LiveStream.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ResidentMemory.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeGatewayProcess;
using fixtures::LiveStream;
using LoopbackEvent = GatewayStreamEvent;
using Records = std::vector<json::Value>;

const json::Value welcome{{"type", "protocol.welcome"}, {"selected", 2}, {"features", json::Value::array({"agent_loop_v2"})}};

// Lists are std::vector so that a one-element braced list never reads as a copy of its element.
using List = std::vector<json::Value>;

json::Value rule(const std::string& on, const List& actions, int times = -1) {
  json::Value r{{"on", on}, {"do", json::Value(actions)}};
  if (times >= 0) r["times"] = times;
  return r;
}

json::Value send(json::Value message) { return json::Value{{"send", std::move(message)}}; }

json::Value credit(json::Value missing = nullptr) {
  json::Value ack{{"type", "audio.ack"},           {"protocol", 2},
                  {"turn_id", "$turn_id"},        {"generation", "$generation"},
                  {"credit_bytes", "$audio_bytes"}};
  if (!missing.is_null()) ack["missing_ranges"] = std::move(missing);
  return ack;
}

json::Value connection(const List& rules, const List& onOpen = {}) {
  return json::Value{{"rules", json::Value(rules)}, {"on_open", json::Value(onOpen)}};
}

json::Value loopbackTurnStart(const TurnReference& turn) {
  return json::Value{{"type", "turn.start"}, {"protocol", 2},      {"turn_id", turn.idString()},
                     {"generation", turn.generation}, {"mode", "dictate"}, {"language", "auto"},
                     {"dictionary", ""},     {"app_name", "Editor"}, {"context_tail", ""}};
}

std::vector<json::Value> ofKind(const Records& records, const std::string& kind, int connection = -1) {
  std::vector<json::Value> out;
  for (const auto& record : records) {
    if (record.value("kind", "") == kind && (connection < 0 || record.value("connection", -1) == connection)) {
      out.push_back(record);
    }
  }
  return out;
}

std::vector<std::string> textTypes(const Records& records, int connection) {
  std::vector<std::string> out;
  for (const auto& record : ofKind(records, "text", connection)) {
    out.push_back(json::parse(record["text"].get<std::string>()).value("type", ""));
  }
  return out;
}

class GatewayStreamLoopbackTest : public ::testing::Test {
 protected:
  FakeGatewayProcess start(const List& connections,
                           const std::optional<FakeGatewayProcess::Tls>& tls = std::nullopt) {
    return FakeGatewayProcess(RORIDUD_FAKE_GATEWAY, directory_.path(), json::Value{{"connections", json::Value(connections)}}, tls);
  }

  testing::TemporaryDirectory directory_;
};

// Negotiation, a turn under credit flow control, a lost range that gives the turn up, the redone turn with
// speculative and final transcripts, a cancelled turn, and a reconnect after the gateway drops the connection.
TEST_F(GatewayStreamLoopbackTest, FullTurnLifecycleAndReconnect) {
  const std::string spoken = "hello world";
  const json::Value speculative{{"type", "transcript.speculative"}, {"protocol", 2}, {"turn_id", "$turn_id"},
                                {"generation", "$generation"}, {"mode", "dictate"}, {"attempt", 1},
                                {"raw_text", spoken}, {"digest", hex::encode(crypto::sha256(asBytes(spoken)))},
                                {"authoritative", false}, {"complete", false}};
  const json::Value final{{"type", "transcript.final"}, {"turn_id", "$turn_id"}, {"generation", "$generation"},
                          {"result_id", "result-7"}, {"raw_text", spoken}, {"final_text", "Hello world."},
                          {"authoritative", true}, {"complete", true}, {"degraded", false},
                          {"requires_confirmation", false}, {"retryable", false},
                          {"risk_flags", json::Value::array()}, {"transcript_source", "streaming"}};
  const json::Value ack{{"type", "turn.ack"}, {"protocol", 2}, {"turn_id", "$turn_id"}, {"generation", "$generation"},
                        {"audio_window_bytes", 9'600}, {"max_audio_frame_bytes", 4'800}, {"credit_bytes", 4'800}};
  auto gateway = start({
      connection({rule("protocol.hello", {send(welcome)}), rule("turn.start", {send(ack)}),
                  rule("audio", {send(credit(json::Value::array({json::Value::array({0, 4'800})})))}, 1),
                  rule("audio", {send(credit())}),
                  rule("turn.commit", {send(speculative), send(final)}),
                  rule("turn.cancel", {}, 1), rule("turn.cancel", {json::Value{{"drop", true}}})}),
      connection({rule("protocol.hello", {send(welcome)})}),
  });
  LiveStream live(gateway.httpURL(), SystemClock::shared());

  EXPECT_EQ(live.onMain([](GatewayStream& s) { return s.openConnection(); }),
            GatewayStream::ConnectionAttemptResult::opened);
  ASSERT_TRUE(live.waitFor<LoopbackEvent::Connected>());

  // The first attempt loses a range: the client gives the turn up instead of resending.
  const TurnReference first{Uuid::random(), 1, TurnMode::dictate};
  live.onMain([&](GatewayStream& s) { s.sendJSON(loopbackTurnStart(first)); });
  ASSERT_TRUE(live.onMain([&](GatewayStream& s) { return s.sendAudio(Bytes(4'800, 1), first, 0); }));
  const auto retry = live.waitFor<LoopbackEvent::TurnRetry>();
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, (LoopbackEvent::TurnRetry{first, "client_audio_backpressure"}));

  // The application redoes the turn as a new generation; its audio flows under credit.
  const TurnReference second{first.id, 2, TurnMode::dictate};
  live.onMain([&](GatewayStream& s) { s.sendJSON(loopbackTurnStart(second)); });
  Bytes whole;
  for (std::uint32_t sequence = 0; sequence < 6; ++sequence) {
    Bytes chunk(4'800, static_cast<std::uint8_t>(sequence));
    whole.insert(whole.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(live.onMain([&](GatewayStream& s) { return s.sendAudio(chunk, second, sequence); }));
  }
  live.onMain([&](GatewayStream& s) {
    s.sendJSON(json::Value{{"type", "turn.commit"}, {"turn_id", second.idString()}, {"generation", 2},
                           {"total_frames", 6}, {"total_bytes", whole.size()},
                           {"sha256", hex::encode(crypto::sha256(whole))}});
  });
  const auto speculativeEvent = live.waitFor<LoopbackEvent::TranscriptSpeculative>();
  const auto finalEvent = live.waitFor<LoopbackEvent::DictateFinal>();
  ASSERT_TRUE(speculativeEvent && finalEvent);
  EXPECT_EQ(speculativeEvent->transcript.turn, second);
  EXPECT_EQ(finalEvent->result.finalText, "Hello world.");
  EXPECT_EQ(finalEvent->result.generation, 2u);

  Records records = gateway.records();
  const auto upgrade = ofKind(records, "upgrade", 0).front();
  EXPECT_EQ(upgrade["target"], "/v1/stream");
  EXPECT_EQ(upgrade["authorization"], "Bearer live-token");
  EXPECT_EQ(textTypes(records, 0), (std::vector<std::string>{"protocol.hello", "turn.start", "turn.cancel",
                                                             "turn.start", "turn.commit"}));
  std::vector<std::uint32_t> secondSequences;
  for (const auto& frame : ofKind(records, "binary", 0)) {
    EXPECT_TRUE(frame["crc_ok"].get<bool>());
    EXPECT_TRUE(frame["magic_ok"].get<bool>());
    EXPECT_EQ(frame["mode"], 1);
    if (frame["generation"] == 2) secondSequences.push_back(frame["sequence"].get<std::uint32_t>());
  }
  EXPECT_EQ(secondSequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5})) << "in order, none resent";

  // A cancelled turn; the gateway then drops the connection and the application reconnects.
  const TurnReference third{Uuid::random(), 1, TurnMode::dictate};
  live.onMain([&](GatewayStream& s) {
    s.sendJSON(loopbackTurnStart(third));
    s.sendJSON(json::Value{{"type", "turn.cancel"}, {"turn_id", third.idString()}, {"generation", 1}});
  });
  const auto dropped = live.waitFor<LoopbackEvent::Disconnected>();
  ASSERT_TRUE(dropped);
  live.clearEvents();
  EXPECT_TRUE(live.waitUntil([](GatewayStream& s) { return !s.hasTask(); }));
  EXPECT_EQ(live.onMain([](GatewayStream& s) { return s.openConnection(); }),
            GatewayStream::ConnectionAttemptResult::opened);
  ASSERT_TRUE(live.waitFor<LoopbackEvent::Connected>());
  EXPECT_TRUE(gateway.waitForRecords([](const Records& r) { return !ofKind(r, "upgrade", 1).empty(); }));

  live.onMain([](GatewayStream& s) { s.disconnect(); });
  EXPECT_TRUE(gateway.waitForRecords([](const Records& r) {
    const auto closed = ofKind(r, "closed", 1);
    return !closed.empty() && closed.front().value("code", 0) == 1001;
  }));
}

// A gateway that never welcomes: the 5-second negotiation guard fires on the virtual clock.
TEST_F(GatewayStreamLoopbackTest, SilentGatewayTimesOutNegotiationOnVirtualTime) {
  auto gateway = start({connection({})});
  ManualClock clock;
  LiveStream live(gateway.httpURL(), clock);
  (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
  ASSERT_TRUE(live.waitUntil(
      [](GatewayStream& s) { return s.negotiationState().kind == GatewayStream::NegotiationState::Kind::awaitingWelcome; }));
  EXPECT_TRUE(gateway.waitForRecords([](const Records& r) { return textTypes(r, 0).size() == 1; }));
  clock.advance(4'999ms);
  EXPECT_FALSE(live.waitFor<LoopbackEvent::Disconnected>(50ms));
  clock.advance(1ms);
  const auto disconnected = live.waitFor<LoopbackEvent::Disconnected>();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, "网关 Turn Protocol v2 协商超时");
}

TEST_F(GatewayStreamLoopbackTest, BadGatewayBehaviourFailsTheConnection) {
  const std::string padding = R"({"type":"padding","pad":")";
  struct Row {
    const char* name;
    json::Value connection;
    std::optional<std::string> reason;  // none: any transport description
  };
  const Row rows[] = {
      {"early business frame",
       connection({}, {send({{"type", "turn.ack"}, {"protocol", 2}})}),
       "网关在 Turn Protocol v2 协商完成前发送了业务帧"},
      {"close code", connection({rule("protocol.hello", {json::Value{{"close", 4001}}})}), "连接关闭（4001）"},
      {"close frame without a code", connection({rule("protocol.hello", {json::Value{{"close", 0}}})}),
       "连接关闭（1005）"},
      {"redirect", json::Value{{"upgrade", "redirect"}}, "网关 WebSocket 拒绝重定向"},
      {"malformed JSON", connection({rule("protocol.hello", {send(welcome), json::Value{{"send_text", "{nope"}}})}),
       "网关发送了无效或过大的 JSON 帧"},
      {"text frame over 1 MiB",
       connection({rule("protocol.hello", {send(welcome), json::Value{{"send_padded", 1'048'577}}})}),
       "网关发送了无效或过大的 JSON 帧"},
      {"message over 2 MiB",
       connection({rule("protocol.hello", {send(welcome), json::Value{{"send_padded", 2'097'153}}})}), std::nullopt},
      {"dropped connection", connection({rule("protocol.hello", {send(welcome), json::Value{{"drop", true}}})}),
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TemporaryDirectory directory;
    FakeGatewayProcess gateway(RORIDUD_FAKE_GATEWAY, directory.path(),
                               json::Value{{"connections", json::Value::array({row.connection})}});
    LiveStream live(gateway.httpURL(), SystemClock::shared());
    (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
    const auto disconnected = live.waitFor<LoopbackEvent::Disconnected>();
    ASSERT_TRUE(disconnected);
    if (row.reason) {
      EXPECT_EQ(disconnected->reason, *row.reason);
    } else {
      EXPECT_FALSE(disconnected->reason.empty());
    }
  }
}

TEST_F(GatewayStreamLoopbackTest, BinaryAndUnknownFramesFromTheGatewayAreIgnored) {
  auto gateway = start({connection({rule("protocol.hello",
                                         {send(welcome), json::Value{{"send_binary", "5a415232deadbeef"}},
                                          send({{"type", "future.kind"}}),
                                          send({{"type", "error"}, {"scope", "dictate"}, {"message", "alive"}})})})});
  LiveStream live(gateway.httpURL(), SystemClock::shared());
  (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
  const auto error = live.waitFor<LoopbackEvent::ServerError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "alive");
  EXPECT_TRUE(live.onMain([](GatewayStream& s) { return s.isConnected(); }));
}

// TLS: a certificate from a test CA made now; the wrong host name and an unknown CA must both fail.
TEST_F(GatewayStreamLoopbackTest, TlsVerifiesPeerAndHostName) {
  const auto dir = directory_.path().string();
  const auto run = [&](const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  };
  const auto makeCA = [&](const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " + dir + "/" +
        name + ".key -out " + dir + "/" + name + ".pem");
  };
  // Without `altNames` the host is named only by the subject's CN ("localhost" for a certificate of that name).
  const auto makeServer = [&](const std::string& name, const std::string& ca, const std::string& altNames) {
    std::ofstream(dir + "/" + name + ".ext") << (altNames.empty() ? "" : "subjectAltName=" + altNames + "\n")
                                             << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + dir + "/" +
        name + ".key -out " + dir + "/" + name + ".csr");
    run("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir +
        "/" + ca + ".key -CAcreateserial -extfile " + dir + "/" + name + ".ext -out " + dir + "/" + name + ".pem");
  };
  makeCA("trusted-ca");
  makeCA("stranger-ca");
  makeServer("good", "trusted-ca", "DNS:localhost,IP:127.0.0.1");
  makeServer("wrong-host", "trusted-ca", "DNS:gateway.example");
  makeServer("untrusted", "stranger-ca", "DNS:localhost,IP:127.0.0.1");
  makeServer("localhost", "trusted-ca", "");

  struct Row {
    const char* certificate;
    const char* host;
    bool connects;
  };
  const Row rows[] = {
      {"good", "localhost", true},
      {"good", "127.0.0.1", true},
      {"wrong-host", "localhost", false},
      {"untrusted", "localhost", false},
      {"localhost", "localhost", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.certificate) + " " + row.host);
    testing::TemporaryDirectory records;
    FakeGatewayProcess gateway(
        RORIDUD_FAKE_GATEWAY, records.path(),
        json::Value{{"connections", json::Value::array({connection({rule("protocol.hello", {send(welcome)})})})}},
        FakeGatewayProcess::Tls{dir + "/" + row.certificate + ".pem", dir + "/" + row.certificate + ".key"});
    LiveStream live("https://" + std::string(row.host) + ":" + std::to_string(gateway.port()), SystemClock::shared(),
                    BeastWebSocketConnector::Options{testing::TlsTrustForTests::anchors(dir + "/trusted-ca.pem")});
    (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
    const auto outcome = live.waitForEvent([](const LoopbackEvent& e) {
      return e.as<LoopbackEvent::Connected>() != nullptr || e.as<LoopbackEvent::Disconnected>() != nullptr;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->as<LoopbackEvent::Connected>() != nullptr, row.connects);
    if (!row.connects) {
      EXPECT_TRUE(ofKind(gateway.records(), "upgrade").empty()) << "nothing reached the WebSocket layer";
    }
  }
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Keeps what a connection reports, in order.
class RecordingListener final : public WebSocketListener {
 public:
  std::vector<std::string> calls;
  void webSocketDidOpen() override { calls.push_back("open"); }
  void webSocketDidReceiveText(std::string text) override { calls.push_back("text " + text); }
  void webSocketDidReceiveBinary(Bytes) override { calls.push_back("binary"); }
  void webSocketDidClose(std::uint16_t code, std::string) override { calls.push_back("close " + std::to_string(code)); }
  void webSocketDidFail(std::string description) override { calls.push_back("fail " + description); }
  void webSocketWasRedirected() override { calls.push_back("redirect"); }
};

// Runs `executor` until `done` holds, with a bound.
bool runUntil(ManualExecutor& executor, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (executor.runUntilIdle() == 0) std::this_thread::yield();
  }
  return true;
}

TEST_F(GatewayStreamLoopbackTest, TheConnectionRepliesOnTheOwnersExecutorAndFallsSilentOnceCancelled) {
  for (const bool byToken : {false, true}) {
    SCOPED_TRACE(byToken ? "cancellation token" : "cancel()");
    testing::TemporaryDirectory records;
    FakeGatewayProcess gateway(RORIDUD_FAKE_GATEWAY, records.path(),
                               json::Value{{"connections", json::Value::array({connection(
                                                               {rule("protocol.hello", {send(welcome)})})})}});
    BeastWebSocketConnector connector;
    ManualExecutor owner;
    auto listener = std::make_shared<RecordingListener>();
    WebSocketRequest request;
    request.url = "ws://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/stream";
    CancellationSource cancellation;
    auto connection = connector.makeConnection(request, listener, owner, cancellation.token());
    connection->start();
    ASSERT_TRUE(runUntil(owner, [&] { return !listener->calls.empty(); }));
    ASSERT_EQ(listener->calls, std::vector<std::string>{"open"});

    // The welcome reaches the owner's queue but has not run when the owner cancels: it must never run.
    connection->sendText(R"({"type":"protocol.hello","supported":[2]})", nullptr);
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (owner.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(owner.pendingCount(), 0u) << "the welcome was posted to the owner";
    if (byToken) {
      cancellation.cancel();
    } else {
      connection->cancel();
    }
    owner.runUntilIdle();
    EXPECT_EQ(listener->calls, std::vector<std::string>{"open"});
  }
}

// Whether bytes that read as `masked` once each is XOR-ed with `mask` stand anywhere in this process's writable
// memory. The test keeps only the masked form; the one buffer the scan uses holds both what it reads and, after
// that, the unmasked needle, and the scan skips that buffer, so it never finds its own copy. memmem keeps the scan
// of a sanitized process's heap to seconds (a byte-by-byte comparison took 100 s under ThreadSanitizer).
bool writableMemoryHolds(const Bytes& masked, std::uint8_t mask) {
  constexpr std::size_t chunkBytes = 4u << 20;
  const std::size_t readBytes = chunkBytes + masked.size() - 1;
  std::vector<char> buffer(readBytes + masked.size());
  const auto bufferStart = reinterpret_cast<std::uintptr_t>(buffer.data());
  char* const needle = buffer.data() + readBytes;
  for (std::size_t i = 0; i < masked.size(); ++i) needle[i] = static_cast<char>(masked[i] ^ mask);
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
    // Sanitizer shadow regions are terabytes of untouched reservations.
    if (permissions[0] != 'r' || permissions[1] != 'w' || end - start > (1ul << 30)) continue;
    for (std::uintptr_t at = start; !found && at < end; at += chunkBytes) {
      const std::size_t want = std::min<std::uintptr_t>(end - at, readBytes);
      const ssize_t got = ::pread(memory, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const char* const read = buffer.data();
      const char* const readEnd = read + got;
      for (const char* hit = read; !found && hit < readEnd; ++hit) {
        hit = static_cast<const char*>(::memmem(hit, static_cast<std::size_t>(readEnd - hit), needle, masked.size()));
        if (hit == nullptr) break;
        const std::uintptr_t address = at + static_cast<std::uintptr_t>(hit - read);
        found = address < bufferStart || address >= bufferStart + buffer.size();
      }
    }
  }
  ::close(memory);
  ::explicit_bzero(buffer.data(), buffer.size());
  return found;
}

// The bearer token goes out in the upgrade request and then lives only in memory that is wiped: once the
// connection, its connector and the request are gone, no copy of it is left in this process, over TLS (whose
// stream gathers a request's pieces in a buffer of its own) and in plain text alike.
TEST_F(GatewayStreamLoopbackTest, TheBearerTokenLeavesNoCopyInMemory) {
  const auto certificates = testing::TestCertificates::make("IP:127.0.0.1");
  const auto dir = directory_.path().string();
  std::ofstream(dir + "/chain.pem") << certificates.serverChainPem;
  std::ofstream(dir + "/key.pem") << certificates.serverKeyPem;
  std::ofstream(dir + "/ca.pem") << certificates.authorityPem;
  constexpr std::uint8_t mask = 0x5A;
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    Bytes masked;
    testing::TemporaryDirectory records;
    auto gateway = std::make_unique<FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, records.path(),
        json::Value{{"connections", json::Value::array({connection({rule("protocol.hello", {send(welcome)})})})}},
        secure ? std::optional(FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"}) : std::nullopt);
    const std::uint16_t port = gateway->port();
    {
      // A token of 40 random letters, made in place in wiped memory.
      std::string letters(40, 'x');
      std::random_device random;
      for (std::size_t i = 0; i < letters.size(); ++i) {
        letters[i] = static_cast<char>('a' + random() % 26);
        masked.push_back(static_cast<std::uint8_t>(letters[i] ^ mask));
      }
      const SecretString token = SecretString::adopt(std::move(letters));
      BeastWebSocketConnector connector(
          secure ? BeastWebSocketConnector::Options{testing::TlsTrustForTests::anchors(dir + "/ca.pem")}
                 : BeastWebSocketConnector::Options{});
      ManualExecutor owner;
      auto listener = std::make_shared<RecordingListener>();
      WebSocketRequest request;
      request.url = std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/v1/stream";
      request.authorization = std::make_shared<const SecretString>(token.prefixedWith("Bearer "));
      auto connection = connector.makeConnection(std::move(request), listener, owner, {});
      connection->start();
      ASSERT_TRUE(runUntil(owner, [&] { return !listener->calls.empty(); }));
      ASSERT_EQ(listener->calls.front(), "open");
      connection->sendText(R"({"type":"protocol.hello","supported":[2]})", nullptr);
      ASSERT_TRUE(runUntil(owner, [&] { return listener->calls.size() >= 2; }));
      EXPECT_EQ(listener->calls[1].rfind("text ", 0), 0u) << "the gateway welcomed the connection";
      connection->close(1000);
    }
    EXPECT_FALSE(writableMemoryHolds(masked, mask)) << "a copy of the token outlived its connection";
    // The records are read only now, since they hold the token too.
    const auto upgrades = ofKind(gateway->records(), "upgrade");
    ASSERT_EQ(upgrades.size(), 1u);
    const std::string sent = upgrades.front()["authorization"].get<std::string>();
    ASSERT_EQ(sent.size(), 7 + masked.size());
    EXPECT_EQ(sent.substr(0, 7), "Bearer ");
    for (std::size_t i = 0; i < masked.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(sent[7 + i] ^ mask), masked[i]) << "the token went out as given";
    }
  }
}

// The same for a request of the HTTPS client: its head, token included, is written from memory that is wiped,
// never gathered into the TLS stream's own buffer, which lives as long as the connection and is freed unwiped.
TEST_F(GatewayStreamLoopbackTest, TheBearerTokenOfAnHttpsRequestLeavesNoCopyInMemory) {
  const auto certificates = testing::TestCertificates::make("IP:127.0.0.1");
  const auto dir = directory_.path().string();
  std::ofstream(dir + "/chain.pem") << certificates.serverChainPem;
  std::ofstream(dir + "/key.pem") << certificates.serverKeyPem;
  std::ofstream(dir + "/ca.pem") << certificates.authorityPem;
  constexpr std::uint8_t mask = 0x3C;
  Bytes masked;
  testing::TemporaryDirectory records;
  const json::Value answer{{"http", json::Value{{"status", 200}, {"reason", "OK"}, {"body", "{}"}}}};
  FakeGatewayProcess gateway(RORIDUD_FAKE_GATEWAY, records.path(),
                             json::Value{{"connections", json::Value::array({answer})}},
                             FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"});
  {
    std::string letters(40, 'x');
    std::random_device random;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      letters[i] = static_cast<char>('a' + random() % 26);
      masked.push_back(static_cast<std::uint8_t>(letters[i] ^ mask));
    }
    const SecretString token = SecretString::adopt(std::move(letters));
    BeastHttpClient client(BeastHttpClient::Options{testing::TlsTrustForTests::anchors(dir + "/ca.pem")});
    HttpRequest request;
    request.method = "POST";
    request.url = "https://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/warmup";
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(testing::processBudget);
    request.authorization = std::make_shared<const SecretString>(token.prefixedWith("Bearer "));
    request.body = Bytes(64, 0x20);
    auto probe = std::make_shared<testing::HttpReceiverProbe>();
    client.send(std::move(request), probe, {});
    const auto outcome = probe->wait();
    ASSERT_TRUE(outcome && outcome->head) << "the gateway answered the request";
  }
  EXPECT_FALSE(writableMemoryHolds(masked, mask)) << "a copy of the token outlived its request";
}

TEST_F(GatewayStreamLoopbackTest, AnUpgradeHeaderWithALineBreakIsNeverSent) {
  auto gateway = start({connection({rule("protocol.hello", {send(welcome)})})});
  BeastWebSocketConnector connector;
  ManualExecutor owner;
  auto listener = std::make_shared<RecordingListener>();
  WebSocketRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/stream";
  request.authorization = std::make_shared<const SecretString>("Bearer tok\r\nX-Injected: 1");
  auto connection = connector.makeConnection(request, listener, owner, {});
  connection->start();
  ASSERT_TRUE(runUntil(owner, [&] { return !listener->calls.empty(); }));
  EXPECT_EQ(listener->calls.front().rfind("fail ", 0), 0u) << listener->calls.front();
  EXPECT_TRUE(ofKind(gateway.records(), "upgrade").empty());
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Beast reads a refusal of the upgrade whole, body included; 100 MiB of chunk extension in it must not grow the
// client.
TEST_F(GatewayStreamLoopbackTest, AnEndlessAnswerToTheUpgradeIsDroppedWithoutGrowing) {
  testing::LoopbackHttpServer server([](const testing::RecordedRequest&) {
    testing::CannedReply reply{{"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n1;ext="}};
    auto left = std::make_shared<std::size_t>(100u << 20);
    reply.generator = [left, piece = std::string(65'536, 'x')]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      *left -= piece.size();
      return piece;
    };
    return reply;
  });
  BeastWebSocketConnector connector;
  ManualExecutor owner;
  auto listener = std::make_shared<RecordingListener>();
  WebSocketRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream";
  request.handshakeTimeout = std::chrono::seconds(5);
  testing::PeakResidentSampler memory;
  auto connection = connector.makeConnection(request, listener, owner, {});
  connection->start();
  ASSERT_TRUE(runUntil(owner, [&] { return !listener->calls.empty(); }));
  const std::size_t growth = memory.growth();
  EXPECT_EQ(listener->calls.front().rfind("fail ", 0), 0u) << listener->calls.front();
  // Buffering the answer would grow by about 100 MiB; the allowance covers the server's own pieces and the
  // sanitizers' quarantine of freed memory.
  EXPECT_LT(growth, 32u << 20) << "grew by " << growth << " bytes";
}

}  // namespace
}  // namespace roridud

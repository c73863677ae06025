/*
 * Runs the Codex process transport against scripted child processes and checks what it makes of
 * bad output, exits, timeouts and shutdown. Each script's lines starting with # steer the child,
 * and the others are what it writes. The framing tests follow requests by id through one child, or
 * call the encoder directly with no child at all. The lifecycle tests end the child in different
 * ways and watch two separate signals: the failure of the pending request, and the later
 * announcement that its generation is retired. That second signal arrives asynchronously, so the
 * tests poll for it with eventually.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/process/ProviderProcessContainment.hpp"
#include "base/async/AsyncError.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::Collected;
using testing::CodexFixtureProgram;
using testing::eventually;
using testing::failureOf;
using testing::runTask;

// The timeout applies to requests. The long default keeps it out of the way of tests whose request
// ends by other means; the timeout test passes 0.5 instead.
std::shared_ptr<CodexAppServerProcessTransport> transportFor(const CodexFixtureProgram& program, double timeout = 60) {
  return CodexAppServerProcessTransport::make(program.executable(), CodexAppServerProgram::arguments(), timeout);
}

// Without a generation the request goes to whichever child is current. With one it is tied to that
// child, and fails once that generation has been retired.
Outcome<CodexRPCResult> request(const std::shared_ptr<CodexAppServerProcessTransport>& transport,
                                std::optional<std::uint64_t> generation = std::nullopt) {
  return runTask(transport->requestInternal("ping", JSONValue::object({}), generation));
}

// Empty both for a success and for a failure of another type, so comparing it with a text also
// checks the error type.
std::optional<std::string> failureText(const Outcome<CodexRPCResult>& outcome) {
  if (auto error = failureOf<SessionProviderError>(outcome)) return error->message();
  return std::nullopt;
}

// Whatever the child writes that is not a well-formed answer to a pending request is dropped without a trace;
// what is a server request or a notification reaches the observers as it was sent.
TEST(CodexTransportFraming, DropsMalformedLinesMatchesIdsAndPassesRequestsAndNotificationsOn) {
  // The literal id 1 relies on a fresh transport numbering its first request 1. The lines with the
  // wrong version and with the string id "1" come before the good answer, so accepting either
  // would change the first result. The number 1.0 does match id 1. The second answer uses $ID,
  // filled in from the request just read.
  CodexFixtureProgram program(
      "#read\n"
      "this is not JSON\n"
      "{}\n"
      "[1,2]\n"
      "{\"id\":1,\"jsonrpc\":\"1.0\",\"result\":\"wrong version\"}\n"
      "{\"id\":\"1\",\"result\":\"string id\"}\n"
      "{\"id\":99,\"result\":\"nobody asked\"}\n"
      "{\"method\":7}\n"
      "{\"method\":\"x\",\"id\":5,\"result\":1}\n"
      "{\"method\":\"note\"}\n"
      "{\"method\":\"ask\",\"id\":null,\"params\":{\"a\":1}}\n"
      "{\"id\":1.0,\"result\":{\"ok\":true}}\n"
      "{\"id\":1,\"result\":\"a repeated answer\"}\n"
      "#read\n"
      "{\"id\":$ID,\"result\":\"second\"}\n"
      "#wait\n");
  auto transport = transportFor(program);
  Collected<CodexRPCInboundMessage> inbound;
  (void)transport->observe([&](const CodexRPCInboundMessage& message) { inbound.add(message); });

  Outcome<CodexRPCResult> first = request(transport);
  ASSERT_FALSE(first.hasError()) << failureText(first).value_or("?");
  const CodexRPCResult answer = std::move(first).value();
  EXPECT_EQ(answer.result, JSONValue::parse(R"({"ok":true})"));
  EXPECT_EQ(answer.generation, 1U);
  // The repeated answer to request 1 finds nothing pending and is not taken for request 2.
  EXPECT_EQ(std::move(request(transport, 1U)).value().result, JSONValue::string("second"));

  const std::vector<CodexRPCInboundMessage> messages = inbound.values();
  // Just "note" and "ask" get through. The numeric method is dropped, and so is the line with both
  // a method and a result, which is neither a request nor an answer.
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].method, "note");
  // The child sent no params; observers get an empty object in their place.
  EXPECT_EQ(messages[0].params, JSONValue::object({}));
  EXPECT_FALSE(messages[0].requestID.has_value());
  EXPECT_EQ(messages[1].method, "ask");
  // An id that is present but null still marks a server request, so the optional holds a JSON
  // null. For "note", which has no id, the optional is empty.
  EXPECT_EQ(messages[1].requestID, std::optional<JSONValue>(JSONValue()));
  EXPECT_EQ(messages[1].connectionGeneration, 1U);

  // What the child read: compact frames with the version, a numeric id, the method and the params.
  const std::vector<std::string> received = program.received();
  // Two requests, two lines: the transport wrote nothing back about the malformed input.
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0], R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})");
  transport->shutdown();
}

TEST(CodexTransportFraming, ErrorAnswersFailOnlyTheirRequest) {
  struct Case {
    const char* answer;
    SessionProviderError::Case kind;
    const char* message;
  };
  // A well-formed error object counts as the peer's refusal, with a fallback text when it carries
  // no message. An error that is not an object, or an answer with both or neither of result and
  // error, counts as malformed.
  const std::vector<Case> cases{
      {R"({"id":$ID,"error":{"code":-32000,"message":"the peer refused"}})", SessionProviderError::Case::processFailed,
       "the peer refused"},
      {R"({"id":$ID,"error":{"code":-32000}})", SessionProviderError::Case::processFailed, "Codex JSON-RPC request failed."},
      {R"({"id":$ID,"error":"refused"})", SessionProviderError::Case::malformedResponse,
       "Codex JSON-RPC response had no result."},
      {R"({"id":$ID})", SessionProviderError::Case::malformedResponse,
       "Codex JSON-RPC response must contain exactly one result or error."},
      {R"({"id":$ID,"result":1,"error":{"message":"both"}})", SessionProviderError::Case::malformedResponse,
       "Codex JSON-RPC response must contain exactly one result or error."},
  };
  std::string script;
  // One #read per case pairs each request with its own answer, in table order, on a single child.
  for (const Case& entry : cases) script += std::string("#read\n") + entry.answer + "\n";
  CodexFixtureProgram program(script + "#wait\n");
  auto transport = transportFor(program);
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.answer);
    const auto error = failureOf<SessionProviderError>(request(transport));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), entry.kind);
    EXPECT_EQ(error->message(), entry.message);
  }
  // None of them cost the generation.
  EXPECT_EQ(transport->currentGeneration(), 1U);
  transport->shutdown();
}

TEST(CodexTransportFraming, FramesAreBoundedAndMustEncode) {
  // The frame below measures nine bytes more than this text, which makes it one byte short of
  // maximumFrameBytes. Adding "bc" brings the JSON alone to 10 + maximumFrameBytes - 10, the bound
  // itself.
  const std::string room(CodexAppServerProcessTransport::maximumFrameBytes - 10, 'a');
  // {"a":"…"} is the text plus eight bytes: 4,194,302 fits, one more byte reaches the bound.
  EXPECT_EQ(CodexAppServerProcessTransport::encodeFrame({{"a", JSONValue::string(room.substr(0, room.size()))}}).size(),
            room.size() + 9);
  try {
    (void)CodexAppServerProcessTransport::encodeFrame({{"a", JSONValue::string(room + "bc")}});
    FAIL() << "a frame at the bound was encoded";
  } catch (const SessionProviderError& error) {
    EXPECT_EQ(error.message(), "Codex JSON-RPC request exceeded the byte bound.");
  }
  // JSON has no form for NaN, so encoding has to fail here rather than send the child an invalid
  // line.
  try {
    (void)CodexAppServerProcessTransport::encodeFrame({{"a", JSONValue::number(std::nan(""))}});
    FAIL() << "a NaN was encoded";
  } catch (const SessionProviderError& error) {
    EXPECT_EQ(error.message(), "Could not encode Codex JSON-RPC request.");
  }
}

// A child that exits with a request pending: its last output, the unterminated line too, reaches the observers
// before the request fails, and its generation is announced retired once its group is gone.
TEST(CodexTransportLifecycle, AnExitDeliversTheLastLinesBeforeFailingWhatWasPending) {
  CodexFixtureProgram program("#read\n{\"method\":\"before\"}\n#partial {\"method\":\"last\"}\n#exit 3\n");
  auto transport = transportFor(program);
  Collected<std::string> seen;
  Collected<std::uint64_t> retired;
  (void)transport->observe([&](const CodexRPCInboundMessage& message) { seen.add(message.method); });
  (void)transport->observeRetirement([&](std::uint64_t generation) { retired.add(generation); });

  SessionProviderError expected(SessionProviderError::Case::unavailable, "Codex app-server exited.");
  std::vector<std::string> seenWhenFailed;
  // The observed methods are copied inside the catch, at the moment the request fails. Reading
  // them after runTask would also pass if the last lines arrived late. If the request succeeded,
  // the copy would stay empty and the comparison below would fail.
  auto waitAndRecord = [&]() -> Task<void> {
    try {
      (void)co_await transport->requestInternal("ping", JSONValue::object({}), std::nullopt);
    } catch (const SessionProviderError& error) {
      EXPECT_EQ(error, expected);
      seenWhenFailed = seen.values();
    }
  };
  ASSERT_FALSE(runTask(waitAndRecord()).hasError());
  EXPECT_EQ(seenWhenFailed, (std::vector<std::string>{"before", "last"}));
  ASSERT_TRUE(eventually([&] { return retired.values() == std::vector<std::uint64_t>{1}; }));
  EXPECT_TRUE(transport->isGenerationReplacementReady(1));
  // Generation 1 is ready for replacement and the current one is not, so the current number has
  // already moved past 1.
  EXPECT_FALSE(transport->isGenerationReplacementReady(transport->currentGeneration()));
}

// A child that ignores SIGINT and SIGTERM and leaves a grandchild doing the same: a request's timeout retires the
// generation, the kill reaches the whole group, and only then is the retirement announced.
TEST(CodexTransportLifecycle, ATimeoutRetiresAStubbornGroupWholeBeforeAnnouncingIt) {
  CodexFixtureProgram program("#ignore-signals\n#grandchild 120\n#read\n#wait\n");
  auto transport = transportFor(program, 0.5);
  Collected<std::uint64_t> retired;
  (void)transport->observeRetirement([&](std::uint64_t generation) { retired.add(generation); });
  pid_t leader = 0;
  (void)transport->observe([](const CodexRPCInboundMessage&) {});

  auto timedOut = [&]() -> Task<std::optional<SessionProviderError>> {
    try {
      (void)co_await transport->requestInternal("ping", JSONValue::object({}), std::nullopt);
    } catch (const SessionProviderError& error) {
      co_return error;
    }
    co_return std::nullopt;
  };
  // Started ahead of the request so that the process id can be read while the child is alive. It
  // serves below as the group's id, hence the check that it is above 1.
  transport->ensureStarted();
  leader = transport->currentProcessID();
  ASSERT_GT(leader, 1);
  const std::optional<SessionProviderError> error = std::move(runTask(timedOut())).value();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Codex JSON-RPC ping timed out.");
  ASSERT_TRUE(eventually([&] { return retired.values() == std::vector<std::uint64_t>{1}; }));
  // Checked once, without polling: the announcement has been seen, so the group must already be
  // gone.
  EXPECT_FALSE(ProviderProcessContainment::groupHasExecutableMembers(leader));
  // A request tied to the retired generation is refused, not passed to a new child.
  EXPECT_EQ(failureText(request(transport, 1U)), "Codex app-server generation is no longer available.");
}

TEST(CodexTransportLifecycle, ShutdownFailsEveryPendingRequestAndStartsAfresh) {
  CodexFixtureProgram program("#wait\n");
  auto transport = transportFor(program);
  Collected<std::uint64_t> retired;
  (void)transport->observeRetirement([&](std::uint64_t generation) { retired.add(generation); });
  auto pending = [&]() -> Task<std::vector<std::string>> {
    Executor& executor = co_await detail::currentExecutor();
    Promise<CodexRPCResult> firstDone;
    Promise<CodexRPCResult> secondDone;
    auto firstFuture = firstDone.future();
    auto secondFuture = secondDone.future();
    // Both requests are spawned before either is awaited, so that they are pending together when
    // the shutdown comes.
    spawn<CodexRPCResult>(executor, transport->requestInternal("a", JSONValue::object({}), std::nullopt), firstDone);
    spawn<CodexRPCResult>(executor, transport->requestInternal("b", JSONValue::object({}), std::nullopt), secondDone);
    // A separate thread does the waiting and the shutdown, because this coroutine goes on to await
    // the two futures.
    std::thread stopper([&] {
      // Both requests are pending once the program has read them: it answers none.
      EXPECT_TRUE(eventually([&] { return program.received().size() == 2; })) << program.received().size();
      transport->shutdown();
    });
    std::vector<std::string> messages;
    for (Future<CodexRPCResult>* future : {&firstFuture, &secondFuture}) {
      try {
        (void)co_await std::move(*future);
      } catch (const SessionProviderError& error) {
        messages.push_back(error.message());
      }
    }
    // A std::thread destroyed while still joinable ends the process, and this one uses the
    // coroutine's surroundings by reference.
    stopper.join();
    co_return messages;
  };
  EXPECT_EQ(std::move(runTask(pending())).value(),
            (std::vector<std::string>{"Codex app-server stopped.", "Codex app-server stopped."}));
  ASSERT_TRUE(eventually([&] { return retired.values() == std::vector<std::uint64_t>{1}; }));
  transport->ensureStarted();
  // The number is no plain count of starts: the first child had 1 and the second has 3, as
  // retirement moves it on too.
  EXPECT_EQ(transport->currentGeneration(), 3U);
  transport->shutdown();
}

}  // namespace
}  // namespace roridud

// libFuzzer target: bytes as the Codex app server's output during one dispatched run. The bytes are cut into
// lines by the app-server transport's own line buffer and decoded by its own JSON-RPC reading, and the messages
// reach the Codex provider as the transport's delivery hands them in, over the in-memory transport of the
// provider's tests (no child runs). Lines before the first empty line arrive while the turn is being started,
// before its acknowledgement; the rest after it. The run ends with its generation retired once they are consumed. Protocol refusals
// (dropped lines, refused requests, a retired generation) are expected; a crash, a sanitizer report, an
// exception or a broken invariant of the run's events is not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/process/UTF8LineBuffer.hpp"
#include "base/Text.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "providers_codex/FakeCodexTransport.hpp"
#include "support/RunTask.hpp"

namespace {

using namespace roridud;

void check(bool invariant, const char* what) {
  if (invariant) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

bool isTerminal(AgentEventKind kind) {
  return kind == AgentEventKind::completed || kind == AgentEventKind::failed || kind == AgentEventKind::cancelled ||
         kind == AgentEventKind::transportUncertain;
}

// What the runs received; the fuzzed one is "run-1" (turn "turn-1" of thread "t1" in "/p").
class Events {
 public:
  void add(const ProviderEventEnvelope& event) {
    const std::lock_guard guard(lock_);
    events_.push_back(event);
  }

  // Every event of the run is in rising sequence, with an id and a bounded, trimmed detail. An acknowledged run
  // ends exactly once: with one terminal event and nothing after it, or, when another run's failed dispatch gave
  // up their shared generation, by being named among that generation's runs; one never acknowledged gets no event.
  void checkFuzzedRun(bool acknowledged, bool namedAmongRetired) const {
    const std::lock_guard guard(lock_);
    std::int64_t sequence = 0;
    std::size_t terminals = 0;
    for (const ProviderEventEnvelope& event : events_) {
      if (event.runID != AgentRunID("run-1")) continue;
      check(event.operationID == AgentOperationID("operation-run-1") && event.bindingID == SessionBindingID("binding-t1"),
            "an event of another operation");
      check(event.sourceSequence > sequence, "sequence not rising");
      sequence = event.sourceSequence;
      check(!event.eventID.empty(), "event without an id");
      check(text::decodeUtf8(event.safeDetail).has_value() && text::graphemeCount(event.safeDetail) <= 120 &&
                text::trimmed(event.safeDetail).size() == event.safeDetail.size(),
            "detail not valid, bounded and trimmed");
      check(!event.interactionSchema || event.requestID, "an interaction without its request");
      check(terminals == 0, "an event after the terminal one");
      if (isTerminal(event.kind)) ++terminals;
    }
    check(acknowledged ? terminals == 1 || (terminals == 0 && namedAmongRetired) : terminals == 0,
          "the run did not end exactly once");
  }

 private:
  mutable std::mutex lock_;
  std::vector<ProviderEventEnvelope> events_;
};

ProviderDispatchRequest dispatchRequest(const std::string& thread, const std::string& run) {
  const SessionBinding binding = testing::bindingOf({.providerID = "codex",
                                                     .providerSessionID = thread,
                                                     .deviceID = "device-1",
                                                     .cwd = "/p",
                                                     .projectTitle = "p",
                                                     .lastActivity = {},
                                                     .providerStatus = "idle"});
  return testing::dispatchOf(binding, run, "hi");
}

// Output before the acknowledgement may cost the turn (a refusal of the provider's own), nothing else.
bool acknowledgedOrRefused(const Outcome<ProviderDispatchAcknowledgement>& outcome) {
  check(!outcome.hasError() || testing::failureOf<SessionProviderError>(outcome).has_value(),
        "a dispatch failing with no provider error");
  return !outcome.hasError();
}

void run(std::string_view input) {
  const std::size_t cut = input.find("\n\n");
  const std::string_view beforeAcknowledgement = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut + 1);
  const std::string_view afterAcknowledgement = cut == std::string_view::npos ? input : input.substr(cut + 2);

  // Never launched: only its reading of a line is used, as a line of its generation 0.
  const auto reader = CodexAppServerProcessTransport::make("/nonexistent/codex", {}, 12);
  UTF8LineBuffer lines(CodexAppServerProcessTransport::maximumFrameBytes, [](std::size_t) {}, [] {});
  std::shared_ptr<testing::FakeCodexTransport> transport;
  const auto deliver = [&](const std::vector<std::string>& batch) {
    for (const std::string& line : batch) reader->consume(line, 0);
  };
  transport = std::make_shared<testing::FakeCodexTransport>([&](const std::string& method, const JSONValue& params) {
    const json::Value& object = params.value();
    if (method == "thread/resume") {
      return JSONValue::parse(R"({"cwd":"/p","thread":{"id":")" + object.at("threadId").get<std::string>() + R"(","cwd":"/p"}})");
    }
    const bool fuzzed = object.at("threadId") == "t1";
    if (fuzzed) deliver(lines.append(beforeAcknowledgement));
    return JSONValue::parse(fuzzed ? R"({"turn":{"id":"turn-1"}})" : R"({"turn":{"id":"turn-2"}})");
  });
  (void)reader->observe([&](const CodexRPCInboundMessage& message) {
    transport->deliver(message.method, message.params, message.requestID);
  });

  Events events;
  const auto sink = [&](const ProviderEventEnvelope& event) { events.add(event); };
  auto provider = CodexAppServerProvider::make("device-1", transport, 30, 4);
  const bool acknowledged = acknowledgedOrRefused(testing::runTask(provider->dispatch(dispatchRequest("t1", "run-1"), sink)));
  if (acknowledged) {
    deliver(lines.append(afterAcknowledgement));
    if (auto last = lines.finish()) deliver({*last});
    // A second run's acknowledgement waits for the provider to have consumed everything delivered before it, so
    // that the generation retires after the fuzzed output, not in the middle of it.
    (void)acknowledgedOrRefused(testing::runTask(provider->dispatch(dispatchRequest("t2", "run-2"), sink)));
    transport->shutdown();
    transport->awaitRetirements();
  }
  const bool namedAmongRetired = provider->affectedRunsOfRetiringGeneration(1).contains(AgentRunID("run-1"));
  provider->close();
  transport->awaitRetirements();
  // The provider's end drains its ingestion queue: every event has been handed over.
  provider.reset();
  events.checkFuzzedRun(acknowledged, namedAmongRetired);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The dispatch narrows the session folder to its owner: an empty one of its own, not the user's.
  static std::string home = "/tmp/fuzz-codex-home-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr || ::setenv("CODEX_HOME", home.c_str(), 1) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    std::abort();
  }
  return 0;
}

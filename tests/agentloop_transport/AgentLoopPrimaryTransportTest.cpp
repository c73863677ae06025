/*
 * Checks when a round moves from the WebSocket leg to the HTTP leg and what its consumer then
 * sees. A scripted leg hands the test one producer per call, so a test opens a round, collects its
 * stream, plays the first leg's events and ending, and looks whether HTTP was called. Except in
 * the threaded test, this runs in step on one thread: a rerun is already open when the call that
 * ended the first leg returns. The fixture uses the real WebSocket transport as first leg and
 * keeps the frames it sends, so that cancels can be counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportTestSupport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/Json.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {
namespace {

using transport_test::attemptNumber;
using transport_test::collect;
using transport_test::linesFor;
using transport_test::requestFor;
using transport_test::sourcesOf;

// A leg whose rounds the test drives: each call opens a stream whose producer the test holds.
class ScriptedLeg : public virtual AgentLoopTransporting {
 public:
  // The request and its producer are stored under one lock, so index i means the same call in
  // request(i) and producer(i), even when several threads open rounds.
  AgentLoopEventStream events(const AgentLoopRequest& request) override {
    auto [stream, continuation] = AgentLoopEventStream::make();
    std::lock_guard lock(mutex_);
    requests_.push_back(request.encoded());
    producers_.push_back(continuation);
    // Only a cancelled termination counts; a stream ended by finish() leaves the counter alone.
    // The callback captures this, so the leg has to outlive its streams, and it takes no lock
    // because the counter is atomic.
    continuation.onTermination([this](AsyncStreamTermination termination) {
      if (termination == AsyncStreamTermination::cancelled) ++cancellations;
    });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(stream);
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::string request(std::size_t i) {
    std::lock_guard lock(mutex_);
    return requests_.at(i);
  }
  // Returns a copy so that yield() and finish() run without mutex_ held; ending a first leg may
  // call straight into the code that opens the next one. An index that has not been called yet
  // throws from at().
  AgentLoopEventStream::Continuation producer(std::size_t i) {
    std::lock_guard lock(mutex_);
    return producers_.at(i);
  }
  std::atomic<int> cancellations{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<AgentLoopEventStream::Continuation> producers_;
};

AgentLoopEvent eventOf(const std::string& line) { return AgentLoopWireDecoder::decode(line); }


// A first leg that says where its events come from, as the WebSocket transport does.
class ScriptedSourcedLeg final : public ScriptedLeg, public SourcedAgentLoopTransporting {
 public:
  AgentLoopEventStream events(const AgentLoopRequest& request) override { return ScriptedLeg::events(request); }
  // Goes through events(), so a sourced round is recorded once and its producer is found under the
  // same index as a plain one.
  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest& request) override {
    return mapAsyncStream<SourcedAgentLoopEvent>(events(request), [](AgentLoopEvent event) {
      return SourcedAgentLoopEvent{std::move(event), AgentLoopEventDeliverySource::incremental};
    });
  }
};

// Turns a table word into the matching kind of ending. The prefix picks the error type:
// "agent_transport_ws_disconnected" becomes a transport error, while "agent_event_invalid" has no
// such prefix and becomes a protocol error.
void endWith(const AgentLoopEventStream::Continuation& producer, const std::string& end) {
  if (end == "ok") {
    producer.finish();
  } else if (end == "cancelled") {
    producer.finish(Error<AsyncError>(AsyncError::cancelled));
  } else if (end.rfind("agent_transport_", 0) == 0) {
    producer.finish(AgentLoopTransportError(end));
  } else {
    producer.finish(AgentLoopProtocolError(end));
  }
}

// Which first-leg endings lead to the HTTP rerun, and what the consumer sees: the first leg delivers `before`
// events, then ends with `firstEnd` ("ok", a code, or "cancelled" for the kit's cancellation); a rerun delivers
// the whole answer and ends with `rerunEnd`.
TEST(AgentLoopPrimaryTransport, TheFallbackTable) {
  // One row of the table. `sources` holds one letter per event the consumer gets, as sourcesOf()
  // writes them, and `end` is what Collected::end() reports; `rerunEnd` matters only where `rerun`
  // is true.
  struct Case {
    std::string firstEnd;
    int before;
    bool rerun;
    std::string sources;
    std::string end;
    std::string rerunEnd = "ok";
  };
  // A rerun needs both a lost, unavailable or unsendable WebSocket and no event delivered so far.
  // With a disconnect after 0 events the consumer gets "ssss" from HTTP; after 1 event it gets "i"
  // and the disconnect itself, since a rerun would send the answer from its start again. A
  // cancellation reaches the consumer as agent_transport_cancelled from either leg.
  const std::vector<Case> cases = {
      {"agent_transport_ws_unavailable", 0, true, "ssss", "ok"},
      {"agent_transport_ws_send_failed", 0, true, "ssss", "ok"},
      {"agent_transport_ws_disconnected", 0, true, "ssss", "ok"},
      {"agent_transport_ws_disconnected", 0, true, "ssss", "agent_transport_content_type_invalid",
       "agent_transport_content_type_invalid"},
      {"agent_transport_ws_disconnected", 0, true, "ssss", "agent_transport_cancelled", "cancelled"},
      {"agent_transport_ws_disconnected", 0, true, "ssss", "agent_event_invalid", "agent_event_invalid"},
      {"agent_transport_ws_disconnected", 1, false, "i", "agent_transport_ws_disconnected"},
      {"agent_transport_ws_unavailable", 2, false, "ii", "agent_transport_ws_unavailable"},
      {"agent_transport_request_too_large", 0, false, "", "agent_transport_request_too_large"},
      {"agent_transport_request_invalid", 0, false, "", "agent_transport_request_invalid"},
      {"agent_transport_ws_event_invalid", 0, false, "", "agent_transport_ws_event_invalid"},
      {"agent_transport_feature_not_negotiated", 0, false, "", "agent_transport_feature_not_negotiated"},
      {"agent_event_invalid", 0, false, "", "agent_event_invalid"},
      {"cancelled", 0, false, "", "agent_transport_cancelled"},
      {"cancelled", 1, false, "i", "agent_transport_cancelled"},
      {"ok", 0, false, "", "ok"},
      {"ok", 4, false, "iiii", "ok"},
  };
  const auto lines = linesFor(attemptNumber(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstEnd + " after " + std::to_string(c.before) + ", rerun " + c.rerunEnd);
    auto webSocket = std::make_shared<ScriptedSourcedLeg>();
    auto http = std::make_shared<ScriptedLeg>();
    AgentLoopPrimaryTransport primary(webSocket, http);
    auto stream = primary.sourcedEvents(requestFor(attemptNumber(1)));
    ASSERT_EQ(webSocket->calls(), 1u) << "the first leg opens before anyone pulls";
    // Collecting before the first yield means the events are pushed to the consumer as they are
    // played, so `before` counts events it has really received.
    const auto seen = collect(stream);
    const auto first = webSocket->producer(0);
    for (int i = 0; i < c.before; ++i) first.yield(eventOf(lines[static_cast<std::size_t>(i)]));
    endWith(first, c.firstEnd);
    // Has to come before producer(0) of the HTTP leg is used, which exists only once that leg has
    // been called. No wait is needed because finish() on the first leg opens the rerun before
    // returning.
    ASSERT_EQ(http->calls(), c.rerun ? 1u : 0u);
    if (c.rerun) {
      EXPECT_EQ(http->request(0), webSocket->request(0)) << "the same request value";
      for (const auto& line : lines) http->producer(0).yield(eventOf(line));
      endWith(http->producer(0), c.rerunEnd);
    }
    EXPECT_EQ(sourcesOf(seen->elements()), c.sources);
    EXPECT_EQ(seen->end(), c.end);
  }
}

// A first leg without sourced events has its events tagged sealedOnly; events() is the same round without tags.
TEST(AgentLoopPrimaryTransport, PlainLegsAndPlainEventsKeepTheRound) {
  auto webSocket = std::make_shared<ScriptedLeg>();
  auto http = std::make_shared<ScriptedLeg>();
  AgentLoopPrimaryTransport primary(webSocket, http);
  const auto lines = linesFor(attemptNumber(1));
  // Both rounds carry the same attempt id, which the scripted leg accepts because it only numbers
  // its calls: producer 0 serves the sourced round and producer 1 the plain one.
  auto sourced = primary.sourcedEvents(requestFor(attemptNumber(1)));
  auto plain = primary.events(requestFor(attemptNumber(1)));
  const auto sourcedSeen = collect(sourced);
  const auto plainSeen = collect(plain);
  for (std::size_t round = 0; round < 2; ++round) {
    webSocket->producer(round).yield(eventOf(lines[0]));
    webSocket->producer(round).yield(eventOf(lines[1]));
    webSocket->producer(round).finish(AgentLoopTransportError("agent_transport_ws_disconnected"));
  }
  EXPECT_EQ(sourcesOf(sourcedSeen->elements()), "ss");
  ASSERT_EQ(plainSeen->elements().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(plainSeen->elements()[i], sourcedSeen->elements()[i].event);
  EXPECT_EQ(plainSeen->end(), sourcedSeen->end());
  EXPECT_EQ(plainSeen->end(), "agent_transport_ws_disconnected");
  // Two events had reached each consumer before the disconnect, so neither round may start again
  // over HTTP.
  EXPECT_EQ(http->calls(), 0u);
}

// With the real WebSocket transport as the first leg.
class PrimaryOverWebSocketTest : public ::testing::Test {
 protected:
  // Takes the mutex the frame sender also takes, so it must not be called with that mutex held.
  // Each comparison adds 0 or 1 to the count.
  std::size_t cancelFrames() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& frame : frames_) count += json::parse(frame).at("type") == "agent.cancel";
    return count;
  }

  std::mutex mutex_;
  std::vector<std::string> frames_;
  // The sender captures this and writes to mutex_ and frames_, so both are declared first: they
  // exist before the transport does and are destroyed after it. It accepts each frame, so no round
  // here ends with a failed send.
  std::shared_ptr<AgentLoopWebSocketTransport> webSocket_ = AgentLoopWebSocketTransport::make([this](Bytes frame) {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(frame.begin(), frame.end());
    return true;
  });
  std::shared_ptr<ScriptedLeg> http_ = std::make_shared<ScriptedLeg>();
  // Built from the two legs above and therefore declared after them.
  AgentLoopPrimaryTransport primary_{webSocket_, http_};
};

// The WebSocket leg is never made available, so it refuses the round before any event and the HTTP
// leg has been called by the time collect() returns. No frame goes out for the refused attempt.
TEST_F(PrimaryOverWebSocketTest, WithoutANegotiatedWebSocketTheRoundIsServedByHTTP) {
  auto stream = primary_.sourcedEvents(requestFor(attemptNumber(1)));
  const auto seen = collect(stream);
  ASSERT_EQ(http_->calls(), 1u);
  for (const auto& line : linesFor(attemptNumber(1))) http_->producer(0).yield(eventOf(line));
  http_->producer(0).finish();
  EXPECT_EQ(sourcesOf(seen->elements()), "ssss");
  EXPECT_EQ(seen->end(), "ok");
  EXPECT_TRUE(frames_.empty());
}

TEST_F(PrimaryOverWebSocketTest, AFifthConcurrentRoundRunsOverHTTPWhileFourStayOnTheWebSocket) {
  webSocket_->setAvailable(true);
  std::vector<SourcedAgentLoopEventStream> streams;
  for (int i = 1; i <= 5; ++i) streams.push_back(primary_.sourcedEvents(requestFor(attemptNumber(i))));
  std::vector<std::shared_ptr<transport_test::Collected<SourcedAgentLoopEvent>>> seen;
  for (auto& stream : streams) seen.push_back(collect(stream));
  ASSERT_EQ(http_->calls(), 1u);
  // Shows that HTTP producer 0 belongs to round 5, which the code below relies on when it feeds
  // that producer.
  EXPECT_EQ(http_->request(0), requestFor(attemptNumber(5)).encoded());
  for (int i = 1; i <= 4; ++i) {
    for (const auto& line : linesFor(attemptNumber(i))) webSocket_->accept(asBytes(line));
  }
  for (const auto& line : linesFor(attemptNumber(5))) http_->producer(0).yield(eventOf(line));
  http_->producer(0).finish();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sourcesOf(seen[i]->elements()), "iiii");
  EXPECT_EQ(sourcesOf(seen[4]->elements()), "ssss");
  for (const auto& round : seen) EXPECT_EQ(round->end(), "ok");
}

// The closing brace of each block drops the stream, and that is how the consumer leaves. The first
// round is on the WebSocket at that moment and costs one cancel frame; the second has moved to
// HTTP and cancels that leg instead.
TEST_F(PrimaryOverWebSocketTest, AConsumerThatGoesAwayStopsTheLegItIsOn) {
  webSocket_->setAvailable(true);
  {
    auto stream = primary_.sourcedEvents(requestFor(attemptNumber(1)));
    webSocket_->accept(asBytes(linesFor(attemptNumber(1))[0]));
  }
  EXPECT_EQ(cancelFrames(), 1u);
  EXPECT_EQ(http_->calls(), 0u) << "going away is no reason to rerun";
  {
    auto plain = primary_.events(requestFor(attemptNumber(2)));
    // No event of this round has arrived yet, so losing the WebSocket moves it to HTTP within this
    // call.
    webSocket_->setAvailable(false);
    ASSERT_EQ(http_->calls(), 1u);
  }
  EXPECT_EQ(http_->cancellations.load(), 1);
  // Still the one cancel from the first block: the second round had already ended on the WebSocket
  // when its consumer left.
  EXPECT_EQ(cancelFrames(), 1u);
}

// Rounds from several threads while the gateway's side answers, drops the connection and comes back on another:
// every round ends exactly once, with a normal end or one of the codes the table allows, and the consumers that
// left early make the gateway hear one cancel each at most.
TEST_F(PrimaryOverWebSocketTest, ConcurrentRoundsEachEndOnce) {
  webSocket_->setAvailable(true);
  std::atomic<bool> stop{false};
  std::thread gateway([&] {
    int turn = 0;
    while (!stop.load()) {
      for (int i = 1; i <= 32; ++i) {
        for (const auto& line : linesFor(attemptNumber(i))) webSocket_->accept(asBytes(line));
      }
      // On each fifth turn the connection goes away and returns, which ends the open WebSocket
      // rounds and pushes those without an event over to HTTP.
      if (++turn % 5 == 0) {
        webSocket_->setAvailable(false);
        webSocket_->setAvailable(true);
      }
      for (std::size_t i = 0; i < http_->calls(); ++i) {
        const auto producer = http_->producer(i);
        // The leg keeps the producers of finished rounds too, so the loop passes over them again
        // on later turns and has to skip them.
        if (producer.isTerminated()) continue;
        producer.yield(eventOf(linesFor(attemptNumber(1))[0]));
        producer.finish();
      }
    }
  });
  std::vector<std::thread> consumers;
  std::atomic<int> ended{0};
  std::atomic<int> unexpected{0};
  std::mutex keptMutex;
  std::vector<std::shared_ptr<transport_test::Collected<SourcedAgentLoopEvent>>> kept;
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&, t] {
      for (int r = 0; r < 40; ++r) {
        // Gives each thread eight attempt ids of its own, within the 32 the gateway answers:
        // thread 0 uses 1 to 8, and thread 3 at r = 15 gets 1 + (24 + 7) = 32. Two threads
        // therefore never hold the same id open, and with one round per thread the limit of four
        // is not exceeded.
        const int attempt = 1 + (t * 8 + r % 8);
        auto stream = primary_.sourcedEvents(requestFor(attemptNumber(attempt)));
        const auto seen = collect(stream);
        if (r % 7 == 3) continue;  // the consumer leaves at once
        // The wait is bounded, so a round that never ends is counted as unexpected and does not
        // hang the test.
        if (!seen->waitEnded()) {
          ++unexpected;
          continue;
        }
        {
          std::lock_guard lock(keptMutex);
          kept.push_back(seen);
        }
        ++ended;
        const std::string end = seen->end();
        // A disconnect is a fair end only because the drop can come after the first event. An
        // unavailable WebSocket is not, since such a round has to go on over HTTP.
        if (end != "ok" && end != "agent_transport_ws_disconnected") ++unexpected;
      }
    });
  }
  // The consumers are joined while the gateway still runs, because their open rounds need its
  // answers to end. Stopping it first would leave them waiting until their bound.
  for (auto& consumer : consumers) consumer.join();
  stop = true;
  gateway.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Keeps the test from passing when no round was followed to its end.
  EXPECT_GT(ended.load(), 0);
  // Once everything has stopped: no round ended twice or heard of an event after its end.
  for (const auto& seen : kept) {
    EXPECT_EQ(seen->ends(), 1);
    EXPECT_EQ(seen->lateElements(), 0u);
  }
}

}  // namespace
}  // namespace roridud

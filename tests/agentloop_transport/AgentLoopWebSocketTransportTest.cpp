/*
 * Tests the WebSocket transport by itself, with a sender that records outgoing frames and incoming
 * lines handed over by the test. A round opens only while the transport is available, fewer than
 * four are open and its attempt id is free; the request then goes out and events are routed back
 * by identity. The tests follow the ways a round can end and check for each whether the gateway is
 * sent a cancel: it is when a consumer leaves or a round overflows, but not after a final, a bulk
 * failure or an undecodable frame. Everything runs synchronously on the test's thread.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TransportTestSupport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/Json.hpp"
#include "support/ResidentMemory.hpp"

namespace roridud {
namespace {

using transport_test::attemptNumber;
using transport_test::collect;
using transport_test::eventType;
using transport_test::linesFor;
using transport_test::replaced;
using transport_test::requestFor;

// The frames the transport handed to the gateway stream; the sender's answer is settable.
struct SentFrames {
  std::mutex mutex;
  std::vector<std::string> frames;
  bool accepting = true;

  // The returned sender captures this, so the object must stay in place and outlive the transport
  // using it. A frame it refuses is not recorded.
  AgentLoopFrameSender sender() {
    return [this](Bytes frame) {
      std::lock_guard lock(mutex);
      if (!accepting) return false;
      frames.emplace_back(frame.begin(), frame.end());
      return true;
    };
  }
  std::vector<std::string> ofType(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& frame : frames) {
      if (json::parse(frame).at("type") == type) out.push_back(frame);
    }
    return out;
  }
};

// The frame is routed before accept() returns, so a test can look at the collected events straight
// away.
void deliver(AgentLoopWebSocketTransport& transport, const std::string& line) { transport.accept(asBytes(line)); }

class AgentLoopWebSocketTransportTest : public ::testing::Test {
 protected:
  // Declared before the transport so that it is destroyed after it; the sender points into this
  // object.
  SentFrames sent_;
  std::shared_ptr<AgentLoopWebSocketTransport> transport_ = AgentLoopWebSocketTransport::make(sent_.sender());
};

TEST_F(AgentLoopWebSocketTransportTest, RefusesRoundsItCannotOpenWithoutTouchingOpenOnes) {
  auto early = transport_->events(requestFor(attemptNumber(1)));
  EXPECT_EQ(collect(early)->end(), "agent_transport_ws_unavailable") << "before the welcome";
  EXPECT_TRUE(sent_.frames.empty());

  transport_->setAvailable(true);
  std::vector<AgentLoopEventStream> open;
  // The streams have to stay in the vector, since a dropped stream would cancel its round and make
  // room for the fifth.
  for (int i = 1; i <= 4; ++i) open.push_back(transport_->events(requestFor(attemptNumber(i))));
  std::vector<std::shared_ptr<transport_test::Collected<AgentLoopEvent>>> seen;
  for (auto& stream : open) seen.push_back(collect(stream));
  ASSERT_EQ(sent_.ofType("agent.request").size(), 4u);
  EXPECT_EQ(sent_.frames[0], requestFor(attemptNumber(1)).encoded()) << "the request goes out as encoded";

  auto fifth = transport_->events(requestFor(attemptNumber(5)));
  EXPECT_EQ(collect(fifth)->end(), "agent_transport_ws_unavailable");
  auto twin = transport_->events(requestFor(attemptNumber(2)));
  EXPECT_EQ(collect(twin)->end(), "agent_transport_ws_unavailable") << "an attempt id already open";
  EXPECT_EQ(sent_.ofType("agent.request").size(), 4u);
  // A refusal must not end or disturb the rounds that were already open.
  for (const auto& round : seen) EXPECT_FALSE(round->ended());

  // One round ends; a new one fits again.
  for (const auto& line : linesFor(attemptNumber(1))) deliver(*transport_, line);
  EXPECT_EQ(seen[0]->end(), "ok");
  // Attempt 5 was refused above and opens now, so a refusal leaves nothing registered under its
  // id.
  auto next = transport_->events(requestFor(attemptNumber(5)));
  EXPECT_FALSE(collect(next)->ended());
  EXPECT_EQ(sent_.ofType("agent.request").size(), 5u);
}

TEST_F(AgentLoopWebSocketTransportTest, ASenderThatRefusesEndsTheRoundAndFreesItsAttemptID) {
  transport_->setAvailable(true);
  sent_.accepting = false;
  auto refused = transport_->events(requestFor(attemptNumber(1)));
  EXPECT_EQ(collect(refused)->end(), "agent_transport_ws_send_failed");
  sent_.accepting = true;
  // Were the refused round still registered, this one would be turned away as a twin with
  // agent_transport_ws_unavailable.
  auto again = transport_->events(requestFor(attemptNumber(1)));
  EXPECT_FALSE(collect(again)->ended());
}

TEST_F(AgentLoopWebSocketTransportTest, FramesAreBoundedTo512KiB) {
  const auto frameOf = [](std::size_t size) {
    // Pads the text to an exact encoded size: the head takes 8 bytes and the closing quote and
    // brace take 2, so for 524,288 bytes it needs 524,278 letters.
    const std::string head = R"({"pad":")";
    return json::parse(head + std::string(size - head.size() - 2, 'a') + "\"}");
  };
  // 512 * 1024 = 524,288 bytes is the largest frame allowed; one byte more must throw.
  EXPECT_EQ(AgentLoopWebSocketTransport::encodeFrame(frameOf(524'288)).size(), 524'288u);
  try {
    (void)AgentLoopWebSocketTransport::encodeFrame(frameOf(524'289));
    ADD_FAILURE() << "a frame of 524,289 bytes was encoded";
  } catch (const AgentLoopTransportError& error) {
    EXPECT_EQ(error.code(), "agent_transport_request_too_large");
  }
}

TEST_F(AgentLoopWebSocketTransportTest, RoutesEventsByAttemptIDAndIgnoresWhatIsNotTheRounds) {
  transport_->setAvailable(true);
  auto first = transport_->events(requestFor(attemptNumber(1)));
  auto second = transport_->events(requestFor(attemptNumber(2)));
  const auto a = collect(first);
  const auto b = collect(second);
  const auto linesA = linesFor(attemptNumber(1));
  const auto linesB = linesFor(attemptNumber(2));

  // The second round's plan comes first, so routing by arrival order or by opening order would
  // hand it to the wrong consumer.
  deliver(*transport_, linesB[0]);
  deliver(*transport_, linesA[0]);
  deliver(*transport_, linesFor(attemptNumber(9))[0]);  // no such round
  auto otherGeneration = json::parse(linesA[1]);
  // The frame decodes and names an open attempt, but its identity as a whole differs. For a
  // primary round this is ignored, and the round goes on.
  otherGeneration["generation"] = 8;
  deliver(*transport_, json::write(otherGeneration));  // same attempt id, another identity
  for (std::size_t i = 1; i < linesA.size(); ++i) deliver(*transport_, linesA[i]);
  deliver(*transport_, linesA[1]);  // after the final

  std::vector<std::string> types;
  for (const auto& event : a->elements()) types.push_back(eventType(event));
  // Exactly the four lines of the answer: the other generation, the unknown attempt and the delta
  // after the final left no trace.
  EXPECT_EQ(types, (std::vector<std::string>{"turn.plan", "response.delta", "response.delta", "response.final"}));
  EXPECT_EQ(a->end(), "ok");
  EXPECT_EQ(b->elements().size(), 1u);
  EXPECT_FALSE(b->ended());
  EXPECT_TRUE(sent_.ofType("agent.cancel").empty());
}

TEST_F(AgentLoopWebSocketTransportTest, AnUndecodableFrameFailsEveryPrimaryRoundWithoutCancelFrames) {
  transport_->setAvailable(true);
  auto first = transport_->events(requestFor(attemptNumber(1)));
  auto second = transport_->events(requestFor(attemptNumber(2)));
  const auto a = collect(first);
  const auto b = collect(second);
  // The added key makes the frame undecodable, so it cannot be assigned to a round and both fail,
  // although its text names only the first.
  deliver(*transport_, replaced(linesFor(attemptNumber(1))[0], "\"turn.plan\"", "\"turn.plan\",\"extra\":1"));
  EXPECT_EQ(a->end(), "agent_transport_ws_event_invalid");
  EXPECT_EQ(b->end(), "agent_transport_ws_event_invalid");
  EXPECT_TRUE(sent_.ofType("agent.cancel").empty());
}

TEST_F(AgentLoopWebSocketTransportTest, AConsumerThatGoesAwaySendsExactlyOneCancel) {
  transport_->setAvailable(true);
  {
    auto dropped = transport_->events(requestFor(attemptNumber(1)));
    deliver(*transport_, linesFor(attemptNumber(1))[0]);
  }
  const auto cancels = sent_.ofType("agent.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  const auto identity = requestFor(attemptNumber(1)).identity().toJSON();
  // Compared as text, so the keys have to come out sorted and without spaces.
  EXPECT_EQ(cancels[0], R"({"agent_protocol":2,"identity":)" + json::write(identity) + R"(,"protocol":2,"type":"agent.cancel"})");

  {
    // The stream is dropped after its final, when there is no round left to cancel.
    auto finished = transport_->events(requestFor(attemptNumber(2)));
    for (const auto& line : linesFor(attemptNumber(2))) deliver(*transport_, line);
  }
  {
    auto sourced = transport_->sourcedEvents(requestFor(attemptNumber(3)));
    // The second cancel() and the drop at the end of the block find the round already over and
    // send nothing more.
    sourced.cancel();
    sourced.cancel();
  }
  EXPECT_EQ(sent_.ofType("agent.cancel").size(), 2u) << "nothing after a final; the sourced stream cancels once";
}

TEST_F(AgentLoopWebSocketTransportTest, LostAvailabilityAndBulkFailuresEndRoundsSilently) {
  transport_->failAll("agent_transport_ws_send_failed");  // nothing open: nothing happens
  transport_->setAvailable(true);
  auto first = transport_->events(requestFor(attemptNumber(1)));
  auto a = collect(first);
  // Ends the open rounds with the given code but leaves the transport available, which is why the
  // next round opens without another setAvailable(true).
  transport_->failAll("agent_transport_feature_not_negotiated");
  EXPECT_EQ(a->end(), "agent_transport_feature_not_negotiated");
  auto second = transport_->events(requestFor(attemptNumber(2)));
  auto b = collect(second);
  // An open round ends as disconnected, while one opened afterwards is refused as unavailable.
  // Callers can thus tell a round that was lost from one that never started.
  transport_->setAvailable(false);
  EXPECT_EQ(b->end(), "agent_transport_ws_disconnected");
  auto third = transport_->events(requestFor(attemptNumber(3)));
  EXPECT_EQ(collect(third)->end(), "agent_transport_ws_unavailable");
  EXPECT_TRUE(sent_.ofType("agent.cancel").empty());
}

TEST_F(AgentLoopWebSocketTransportTest, SourcedEventsAreTaggedIncremental) {
  transport_->setAvailable(true);
  auto stream = transport_->sourcedEvents(requestFor(attemptNumber(1)));
  const auto seen = collect(stream);
  for (const auto& line : linesFor(attemptNumber(1))) deliver(*transport_, line);
  ASSERT_EQ(seen->elements().size(), 4u);
  for (const auto& event : seen->elements()) EXPECT_EQ(event.source, AgentLoopEventDeliverySource::incremental);
  EXPECT_EQ(seen->end(), "ok");
}

// A gateway that floods a round nobody reads: the round takes 256 events, the next fails it (and tells the
// gateway to stop), and the rest are dropped, so memory stays flat however long the flood lasts.
TEST_F(AgentLoopWebSocketTransportTest, AFloodedRoundIsCutAtItsEventBoundAndMemoryStaysFlat) {
  transport_->setAvailable(true);
  // The stream is not collected until the flood is over, so the events pile up in its buffer.
  auto stream = transport_->events(requestFor(attemptNumber(1)));
  const std::string plan = linesFor(attemptNumber(1))[0];
  auto delta = json::parse(linesFor(attemptNumber(1))[1]);
  // A long delta makes kept frames show up clearly: 50,000 of them would hold more than 100 MB.
  delta["delta"] = std::string(2'000, 'x');
  const std::string deltaLine = json::write(delta);
  deliver(*transport_, plan);
  // The plan and 255 deltas make 256 events, which fills the round without breaking it.
  for (int i = 1; i < 256; ++i) deliver(*transport_, deltaLine);
  EXPECT_TRUE(sent_.ofType("agent.cancel").empty()) << "256 events are a round's right";

  // A first wave fills the allocator's caches (and the sanitizers' quarantine of freed memory); the second is
  // measured: kept, it would be another 100 MB. The bound is half of that, since what the sanitizer's allocator
  // still holds back varies with the machine (33.6 MB was seen on two loaded cores).
  for (int i = 0; i < 150'000; ++i) deliver(*transport_, deltaLine);
  constexpr int kMeasured = 50'000;
  // Sampling starts only after the first wave, so memory taken by that wave is not counted as
  // growth.
  testing::PeakResidentSampler memory;
  for (int i = 0; i < kMeasured; ++i) deliver(*transport_, deltaLine);
  const std::size_t growth = memory.growth();
  EXPECT_LT(growth, kMeasured * deltaLine.size() / 2) << "grew by " << growth << " bytes";

  // About 200,000 frames came in past the bound, yet only the one that broke it led to a cancel.
  EXPECT_EQ(sent_.ofType("agent.cancel").size(), 1u);
  const auto seen = collect(stream);
  // The events buffered before the overflow are still delivered, and the error follows after them.
  EXPECT_EQ(seen->elements().size(), 256u);
  EXPECT_EQ(seen->end(), "agent_transport_ws_event_invalid");
}

}  // namespace
}  // namespace roridud

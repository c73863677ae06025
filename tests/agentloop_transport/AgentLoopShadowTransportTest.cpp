/*
 * Exercises shadow rounds, which share the WebSocket transport with primary rounds but have their
 * own availability flag, entry point for frames and error codes. A test makes shadow rounds
 * available, opens them, delivers oracle lines and compares what the consumer collected with the
 * frames the transport sent. Unlike primary rounds, shadow rounds are cancelled at the gateway
 * when a frame is wrong, and on lost availability if the caller asks for it. The last test goes
 * through the primary transport to show that shadow rounds have no HTTP fallback.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TransportTestSupport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using transport_test::attemptNumber;
using transport_test::collect;
using transport_test::Collected;
using transport_test::replaced;
using transport_test::shadowLinesFor;
using transport_test::shadowRequestFor;

// Holds a transport whose sender accepts and keeps each frame. The transport is declared last
// because its sender writes to the mutex and the vector, which must outlive it.
class ShadowRoundsTest : public ::testing::Test {
 protected:
  // Returns whole frames in the order they were sent, so index 0 is the oldest of that type.
  std::vector<std::string> framesOf(std::string_view type) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& frame : frames_) {
      if (json::parse(frame).at("type") == type) out.push_back(frame);
    }
    return out;
  }
  void deliver(const std::string& line) { transport_->acceptShadow(asBytes(line)); }

  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::shared_ptr<AgentLoopWebSocketTransport> transport_ = AgentLoopWebSocketTransport::make([this](Bytes frame) {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(frame.begin(), frame.end());
    return true;
  });
};

TEST_F(ShadowRoundsTest, RefusesWhatItCannotOpen) {
  auto early = transport_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  EXPECT_EQ(collect(early)->end(), "agent_shadow_transport_ws_unavailable");
  transport_->setAvailable(true);
  auto primaryOnly = transport_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  EXPECT_EQ(collect(primaryOnly)->end(), "agent_shadow_transport_ws_unavailable") << "the flags are separate";
  // The first flag opens or closes shadow rounds. The second says whether rounds that are ended by
  // closing should send cancel frames, so it has no effect on an opening call with nothing open.
  transport_->setShadowAvailable(true, false);
  // The vector keeps the four streams alive; dropping one would cancel its round and free its
  // place.
  std::vector<AgentLoopShadowEventStream> open;
  for (int i = 1; i <= 4; ++i) open.push_back(transport_->shadowEvents(shadowRequestFor(attemptNumber(i))));
  EXPECT_EQ(framesOf("agent.shadow.request").size(), 4u);
  EXPECT_EQ(framesOf("agent.shadow.request")[0], shadowRequestFor(attemptNumber(1)).encoded());
  auto fifth = transport_->shadowEvents(shadowRequestFor(attemptNumber(5)));
  EXPECT_EQ(collect(fifth)->end(), "agent_shadow_transport_ws_unavailable");
  auto twin = transport_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  EXPECT_EQ(collect(twin)->end(), "agent_shadow_transport_ws_unavailable");
  // The refused rounds sent nothing, so the gateway knows of only the four that were opened.
  EXPECT_EQ(framesOf("agent.shadow.request").size(), 4u);
}

// Which plans end a shadow round: anything but a low-risk direct response.
TEST_F(ShadowRoundsTest, RoundsEndOnFinalsErrorsAndPlansThatDoNotAnswer) {
  transport_->setShadowAvailable(true, false);
  // `delivered` is the number of events the consumer gets in all, and 1 means that the plan itself
  // ends the round.
  struct Case {
    std::string stream;
    std::size_t delivered;
  };
  const std::vector<Case> cases = {{"a low-risk answer", 4}, {"a write candidate, then anything", 1},
                                   {"a deferred plan of low confidence", 1}};
  int attempt = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // A fresh attempt id per case keeps the lines of one case from reaching the round of another.
    const std::string id = attemptNumber(attempt++);
    auto stream = transport_->shadowEvents(shadowRequestFor(id));
    const auto seen = collect(stream);
    const auto lines = shadowLinesFor(id, c.stream);
    deliver(lines[0]);
    // Looks right after the plan: a round expecting 4 events must still be open, and one expecting
    // 1 must have ended before the rest arrives.
    EXPECT_EQ(seen->ended(), c.delivered == 1);
    // For the plans that end a round these lines come too late and must add nothing to its
    // elements.
    for (std::size_t i = 1; i < lines.size(); ++i) deliver(lines[i]);
    EXPECT_EQ(seen->elements().size(), c.delivered);
    EXPECT_EQ(seen->end(), "ok");
  }
  EXPECT_TRUE(framesOf("agent.shadow.cancel").empty());
}

TEST_F(ShadowRoundsTest, ABindingThatDiffersEndsOnlyThatRoundWithACancel) {
  transport_->setShadowAvailable(true, false);
  auto first = transport_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  auto second = transport_->shadowEvents(shadowRequestFor(attemptNumber(2)));
  const auto a = collect(first);
  const auto b = collect(second);
  auto plan = json::parse(shadowLinesFor(attemptNumber(1))[0]);
  // Only the epoch changes, so the frame still decodes and its attempt id still leads to the first
  // round, where the comparison with the request fails. That is why one round ends here, whereas a
  // frame that cannot be decoded ends them all.
  plan["privacy_epoch"] = plan.at("privacy_epoch").get<std::uint64_t>() - 1;
  deliver(json::write(plan));
  EXPECT_EQ(a->end(), "agent_shadow_transport_ws_event_identity_mismatch");
  EXPECT_FALSE(b->ended());
  const auto cancels = framesOf("agent.shadow.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  const auto request = shadowRequestFor(attemptNumber(1));
  // Compares parsed values, so the order of keys does not matter. The cancel repeats the values
  // that bind the round, taken from its request and not from the event that differed.
  EXPECT_EQ(json::parse(cancels[0]),
            (json::Value{{"type", "agent.shadow.cancel"},
                         {"protocol", 2},
                         {"shadow_protocol", 2},
                         {"identity", request.identity().toJSON()},
                         {"speculation_attempt", request.speculationAttempt()},
                         {"transcript_sha256", request.speculativeTranscript().sha256()},
                         {"privacy_epoch", request.context().privacyEpoch()},
                         {"capability_digest", request.context().capabilityDigest()}}));
}

TEST_F(ShadowRoundsTest, AnUndecodableFrameCancelsAndFailsEveryShadowRound) {
  transport_->setShadowAvailable(true, false);
  auto first = transport_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  auto second = transport_->shadowEvents(shadowRequestFor(attemptNumber(2)));
  const auto a = collect(first);
  const auto b = collect(second);
  // One unknown key is enough to make the frame undecodable. It carries the first round's id, yet
  // both rounds fail and each sends its own cancel.
  deliver(replaced(shadowLinesFor(attemptNumber(1))[0], "\"shadow.plan\"", "\"shadow.plan\",\"extra\":1"));
  EXPECT_EQ(a->end(), "agent_shadow_transport_ws_event_invalid");
  EXPECT_EQ(b->end(), "agent_shadow_transport_ws_event_invalid");
  EXPECT_EQ(framesOf("agent.shadow.cancel").size(), 2u);
}

TEST_F(ShadowRoundsTest, ConsumersLeavingAndLostAvailabilityCancelAsAsked) {
  transport_->setShadowAvailable(true, false);
  { auto dropped = transport_->shadowEvents(shadowRequestFor(attemptNumber(1))); }
  // The stream was dropped at the end of the one-line block above, before any event, and that
  // alone sends the cancel.
  EXPECT_EQ(framesOf("agent.shadow.cancel").size(), 1u);
  {
    auto answered = transport_->shadowEvents(shadowRequestFor(attemptNumber(2)));
    for (const auto& line : shadowLinesFor(attemptNumber(2))) deliver(line);
  }
  EXPECT_EQ(framesOf("agent.shadow.cancel").size(), 1u) << "nothing after the final";

  auto kept = transport_->shadowEvents(shadowRequestFor(attemptNumber(3)));
  const auto seen = collect(kept);
  // Closes with cancels asked for, so the open round ends as disconnected and also adds the second
  // cancel frame.
  transport_->setShadowAvailable(false, true);
  EXPECT_EQ(seen->end(), "agent_shadow_transport_ws_disconnected");
  EXPECT_EQ(framesOf("agent.shadow.cancel").size(), 2u);

  transport_->setShadowAvailable(true, false);
  auto silent = transport_->shadowEvents(shadowRequestFor(attemptNumber(4)));
  const auto silentSeen = collect(silent);
  // The same loss without cancels: the consumer sees the same code, but the count of cancel frames
  // stays at 2.
  transport_->setShadowAvailable(false, false);
  EXPECT_EQ(silentSeen->end(), "agent_shadow_transport_ws_disconnected");
  transport_->setShadowAvailable(true, false);
  auto failed = transport_->shadowEvents(shadowRequestFor(attemptNumber(5)));
  const auto failedSeen = collect(failed);
  // Fails the open round with the given code and, like the silent close above, sends no cancel.
  transport_->failAllShadow("agent_shadow_transport_feature_not_negotiated");
  EXPECT_EQ(failedSeen->end(), "agent_shadow_transport_feature_not_negotiated");
  EXPECT_EQ(framesOf("agent.shadow.cancel").size(), 2u);
}

// A leg that carries only primary rounds.
class PrimaryOnlyLeg final : public AgentLoopTransporting {
 public:
  // Counts the call and returns a stream that has already failed. Used as the HTTP leg, its
  // counter would show a shadow round that fell through to it.
  AgentLoopEventStream events(const AgentLoopRequest&) override {
    ++calls;
    return AgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_ws_unavailable"));
  }
  int calls = 0;
};

// A first leg without shadow support gives the same refusal code as a WebSocket that is not
// available, so the consumer has one case to handle.
TEST(AgentLoopPrimaryShadowRounds, GoOverTheWebSocketLegOnly) {
  auto http = std::make_shared<PrimaryOnlyLeg>();
  AgentLoopPrimaryTransport withoutShadow(std::make_shared<PrimaryOnlyLeg>(), http);
  auto refused = withoutShadow.shadowEvents(shadowRequestFor(attemptNumber(1)));
  EXPECT_EQ(collect(refused)->end(), "agent_shadow_transport_ws_unavailable");

  // Declared before the transport because the sender holds a reference to it.
  std::vector<std::string> frames;
  auto webSocket = AgentLoopWebSocketTransport::make([&](Bytes frame) {
    frames.emplace_back(frame.begin(), frame.end());
    return true;
  });
  webSocket->setShadowAvailable(true, false);
  AgentLoopPrimaryTransport primary(webSocket, http);
  auto stream = primary.shadowEvents(shadowRequestFor(attemptNumber(1)));
  const auto seen = collect(stream);
  for (const auto& line : shadowLinesFor(attemptNumber(1))) webSocket->acceptShadow(asBytes(line));
  EXPECT_EQ(seen->elements().size(), 4u);
  EXPECT_EQ(seen->end(), "ok");
  // Both primary transports share this HTTP leg, so the zero covers the refused round as well as
  // the answered one.
  EXPECT_EQ(http->calls, 0);
}

}  // namespace
}  // namespace roridud

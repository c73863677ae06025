// The semantic playback state machine as its case table: each row feeds one reply's events in order and names
// the actions every event must return.

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "bounded/bridge/BoundedConversationSemanticPlaybackStateMachine.hpp"

namespace roridud {
namespace {

using Machine = BoundedConversationSemanticPlaybackStateMachine;
using Action = BoundedConversationSemanticPlaybackAction;
using Projection = BoundedConversationSemanticFinalProjection;
using Outcome = BoundedConversationSemanticSegmentOutcome;
using Feed = std::function<Machine::Actions(Machine&)>;

// The identifier as it reads after trimming. The machine is made with whitespace around it, so the
// rows also show that events match the trimmed form.
const char* const kEarly = "early-1";

// Turns an action into one string holding the fields the table checks, so that whole lists can be
// compared and a mismatch is readable. A begin or drain reads as lease, "/", playback generation,
// "@", time, "#", receipt identifier.
std::string render(const Action& action) {
  struct Names {
    std::string operator()(const Action::BeginLogicalPlayback& a) const {
      return "begin:" + a.playback.leaseID + "/" + std::to_string(a.playback.playbackGeneration) + "@" +
             std::to_string(a.playback.firstSampleAtMonotonicNanoseconds) + "#" + a.playback.receiptID;
    }
    std::string operator()(const Action::EnqueueContinuation& a) const { return "enqueue:" + a.correlationID; }
    std::string operator()(const Action::UseStandardSealedPlayback& a) const { return "fallback:" + a.correlationID; }
    std::string operator()(const Action::DrainLogicalPlayback& a) const {
      return "drain:" + a.receipt.leaseID() + "/" + std::to_string(a.receipt.playbackGeneration()) + "@" +
             std::to_string(a.receipt.drainedAtMonotonicNanoseconds()) + "#" + a.receipt.receiptID();
    }
    std::string operator()(Action::Plain plain) const {
      // Indexed by the enum's value, so the names must stay in the order of Action::Plain.
      static const char* const names[] = {"wait", "seal", "text", "muteThenDrain", "failMute", "stopAfterMute",
                                          "failClosed"};
      return names[static_cast<int>(plain)];
    }
  };
  return std::visit(Names{}, action.value);
}

// Like the feeds below, it copies its arguments, because the event is fed long after the row that
// names it was built.
Feed first(std::string id, std::uint64_t at) {
  return [=](Machine& m) { return m.recordFirstSample(id, at); };
}
Feed done(std::string id, std::uint64_t at) {
  return [=](Machine& m) { return m.recordSegmentOutcome(id, Outcome::completed(at)); };
}
// The flag says whether some of the segment may have been heard. False after a recorded first
// sample contradicts that sample, and the machine answers it with "failMute".
Feed cut(std::string id, bool audible) {
  return [=](Machine& m) { return m.recordSegmentOutcome(id, Outcome::interrupted(audible)); };
}
// With projected false the answer counts as one that could not be projected, and the machine fails
// closed even though the projection passed along is valid by itself.
Feed project(Projection p, bool projected = true) {
  return [=](Machine& m) { return m.recordFinalProjection(p, projected); };
}
Feed registered(bool ok) {
  return [=](Machine& m) { return m.recordBridgeRegistration(ok); };
}
Feed sealed(bool ok) {
  return [=](Machine& m) { return m.recordHistorySeal(ok); };
}
// The time is compared with the first sample when there was one: after a sample at 100, a mute at
// 99 is ignored and the machine goes on waiting, while one at 100 is taken.
Feed muted(std::uint64_t at) {
  return [=](Machine& m) { return m.recordExactMute(at); };
}
Feed cancelled() {
  return [](Machine& m) { return m.cancel(); };
}

// The actions are the complete answer in order; an empty list states that the event must return
// nothing, which is how ignored events are checked.
struct Event {
  Feed feed;
  std::vector<std::string> actions;
};

// The lease is "response_" and the trimmed response identifier, and both receipt identifiers end
// in that same "r1". The 3 is the playback generation of the rows that use it.
const std::string kBegin100 = "begin:response_r1/3@100#semantic-first-r1";
std::string drainAt(std::uint64_t at) { return "drain:response_r1/3@" + std::to_string(at) + "#semantic-drain-r1"; }

// In the first row the sample at 100 begins playback, but the seal is not asked for until the
// registration, the projection and the early segment's completion at 200 are all in. The accepted
// seal enqueues "c2", and its completion at 400 drains playback at 400. What comes after that
// returns nothing, including a repeated sample, a mute and a cancel.
TEST(SemanticPlaybackMachine, CaseTable) {
  // Its identifier differs from the early segment's; the rows where it is equal after trimming,
  // blank or 257 bytes long fail closed.
  const auto cont = Projection::continuation("c2");
  // How a row fails depends on whether a first sample was reported. Before one, the answer is
  // "failClosed" and the machine is finished. After one, it is "failMute", and a mute no earlier
  // than that sample then gives "stopAfterMute". Full fallback follows the same line: it is
  // allowed once the early segment has ended without a sample, and fails while that segment is
  // pending or after it was heard.
  const struct {
    const char* name;
    // Must be 3 where a row expects kBegin100 or drainAt. With 0 the machine is still made, and
    // the first sample fails instead of beginning playback.
    std::uint64_t playbackGeneration;
    // The order is part of the case. Text only that arrives before the registration gives "wait",
    // and the registration then gives "seal"; with the registration already in, a projection that
    // completes the conditions gives "seal" itself.
    std::vector<Event> events;
  } rows[] = {
      {"continuation",
       3,
       {{first(kEarly, 100), {kBegin100}}, {registered(true), {}}, {project(cont), {}}, {done(kEarly, 200), {"seal"}},
        {sealed(true), {"enqueue:c2"}}, {sealed(true), {}}, {first("c2", 300), {}}, {done("c2", 400), {drainAt(400)}},
        {first(kEarly, 100), {}}, {muted(500), {}}, {cancelled(), {}}}},
      {"already complete",
       3,
       {{first(kEarly, 100), {kBegin100}}, {registered(true), {}}, {done(kEarly, 200), {}},
        {project(Projection::alreadyComplete()), {"seal"}}, {sealed(true), {drainAt(200)}}}},
      {"text only after speech began",
       3,
       {{first(kEarly, 100), {kBegin100}}, {project(Projection::textOnly()), {"wait"}}, {registered(true), {"seal"}},
        {sealed(true), {"muteThenDrain"}}, {muted(99), {}}, {muted(150), {drainAt(150)}}}},
      {"text only before anything was heard",
       3,
       {{project(Projection::textOnly()), {}}, {cut(kEarly, false), {"text"}}}},
      {"text only after the early segment was reported unplayed",
       3,
       {{cut(kEarly, false), {}}, {project(Projection::textOnly()), {"muteThenDrain"}}, {muted(10), {"text"}}}},
      {"full fallback before speech", 3, {{cut(kEarly, false), {}}, {project(Projection::fullFallback("f1")), {"fallback:f1"}}}},
      {"full fallback after an uncertain segment without a sample",
       3,
       {{cut(kEarly, true), {}}, {project(Projection::fullFallback("f1")), {"fallback:f1"}}}},
      {"full fallback while the early segment is pending",
       3,
       {{project(Projection::fullFallback("f1")), {"failClosed"}}, {first(kEarly, 100), {}}, {muted(100), {}}}},
      {"full fallback after the first sample",
       3,
       {{first(kEarly, 100), {kBegin100}}, {project(Projection::fullFallback("f1")), {"failMute"}},
        {registered(true), {}}, {cancelled(), {}}, {muted(99), {}}, {muted(100), {"stopAfterMute"}}, {muted(101), {}}}},
      {"continuation cut short",
       3,
       {{first(kEarly, 100), {kBegin100}}, {registered(true), {}}, {project(cont), {}}, {first("c2", 150), {}},
        {done(kEarly, 200), {"seal"}}, {sealed(true), {"enqueue:c2"}}, {first("c2", 300), {}},
        {cut("c2", true), {"muteThenDrain"}}, {muted(350), {drainAt(350)}}}},
      {"first samples: zero ignored, a repeat ignored, another time fails closed",
       3,
       {{first(kEarly, 0), {}}, {first("unknown", 5), {}}, {first(kEarly, 100), {kBegin100}},
        {first(kEarly, 100), {}}, {first(kEarly, 101), {"failMute"}}}},
      {"a playback generation of 0 cannot be registered", 0, {{first(kEarly, 100), {"failMute"}}}},
      {"completed before its first sample", 3, {{first(kEarly, 100), {kBegin100}}, {done(kEarly, 99), {"failMute"}}}},
      {"completed at its first sample",
       3,
       {{first(kEarly, 100), {kBegin100}}, {done(kEarly, 100), {}}, {done(kEarly, 100), {}},
        {project(Projection::alreadyComplete()), {"wait"}}, {registered(true), {"seal"}}, {sealed(true), {drainAt(100)}}}},
      {"an audible segment reported unheard", 3, {{first(kEarly, 100), {kBegin100}}, {cut(kEarly, false), {"failMute"}}}},
      {"a continuation named like the early segment", 3, {{project(Projection::continuation(" early-1 ")), {"failClosed"}}}},
      {"a blank continuation", 3, {{project(Projection::continuation(" \n")), {"failClosed"}}}},
      {"a continuation of 257 bytes", 3, {{project(Projection::continuation(std::string(257, 'c'))), {"failClosed"}}}},
      {"an answer that could not be projected", 3, {{project(Projection::textOnly(), false), {"failClosed"}}}},
      {"a second projection is ignored",
       3,
       {{project(Projection::textOnly()), {}}, {project(cont), {}}, {cut(kEarly, false), {"text"}}}},
      {"answers nobody asked for are ignored",
       3,
       {{sealed(true), {}}, {registered(true), {}}, {muted(5), {}}, {first("c2", 5), {}}, {done("c2", 5), {}}}},
      {"a refused registration", 3, {{first(kEarly, 100), {kBegin100}}, {registered(false), {"failMute"}}}},
      {"a refused seal",
       3,
       {{first(kEarly, 100), {kBegin100}}, {registered(true), {}}, {done(kEarly, 200), {}},
        {project(Projection::alreadyComplete()), {"seal"}}, {sealed(false), {"failMute"}}}},
      {"cancelled before anything was heard", 3, {{cancelled(), {"failClosed"}}, {cut(kEarly, false), {}}}},
  };
  BoundedConversationTurnHandle turn;
  // The turn's own generation, separate from the playback generation that the expected strings
  // show.
  turn.generation = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh machine, since a finished one ignores further events. The whitespace
    // must be trimmed for the lease "response_r1" and the events for "early-1" to match.
    auto machine = Machine::make(turn, " r1 ", "\tearly-1\n", row.playbackGeneration);
    ASSERT_TRUE(machine);
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      std::vector<std::string> actions;
      for (const auto& action : row.events[i].feed(*machine)) actions.push_back(render(action));
      // A mismatch does not end the row, so the events after it may fail as a consequence; the
      // first index reported is the one to look at.
      EXPECT_EQ(actions, row.events[i].actions) << "event " << i;
    }
  }
}

// Both identifiers are tried on each side of their bound: the response passes at 112 bytes and
// fails at 113, the early segment passes at 256 and fails at 257. One that is blank after trimming
// is refused too.
TEST(SemanticPlaybackMachine, IsMadeOnlyFromUsableIdentifiers) {
  const struct {
    std::string response;
    std::string early;
    bool made;
  } rows[] = {
      {std::string(112, 'r'), "e", true},  // "response_" + 112 bytes is 121, within the lease bound
      {std::string(113, 'r'), "e", false}, {" ", "e", false},
      {"r", std::string(256, 'e'), true},  {"r", std::string(257, 'e'), false},
      {"r", "\n", false},
  };
  for (const auto& row : rows) {
    // The turn is a default one and the playback generation is held at 1, so the outcome depends
    // on the two identifiers alone. The message gives their sizes because the long ones would be
    // unreadable.
    EXPECT_EQ(Machine::make({}, row.response, row.early, 1).has_value(), row.made)
        << row.response.size() << "/" << row.early.size();
  }
  EXPECT_EQ(Machine::make({}, " r1 ", "e", 1)->logicalLeaseID(), "response_r1");
}

}  // namespace
}  // namespace roridud

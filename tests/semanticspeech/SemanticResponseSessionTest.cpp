/*
 * Takes a session through a plan, deltas and a final, and checks what reaches its hooks and what
 * its completion handle does. The session asks one hook for a runtime snapshot and hands early
 * speech to the other; the final yields a handle, which turns the sealed answer into a
 * finalization. The fixture's snapshot is shared, mutable state: tests change it between steps,
 * and the session sees the change the next time it asks. A plan has to come before the deltas,
 * since it is what opens the stream.
 */
#include <gtest/gtest.h>

#include "SemanticSpeechFixture.hpp"
#include "semanticspeech/SemanticResponseSession.hpp"
#include "semanticspeech/SemanticSpeechReconciliation.hpp"

namespace roridud::semantic_speech_test {
namespace {



// A turn's session whose hooks answer from fields, on one manual executor that is both main and the turn's task.
struct SessionFixture {
  explicit SessionFixture(const json::Value& planChanges = json::Value::object(),
                          std::optional<AgentLoopRequestedSurface> surface = std::nullopt)
      : round(planChanges, surface) {}

  void plan() { drive(main, session->acceptPlan(round.plan, round.req)); }
  // The text is collected before it is sent, so that the final and the sealed envelope built later
  // carry exactly what was streamed.
  void delta(const std::string& text) {
    text_ += text;
    drive(main, session->acceptDelta(round.builder.delta(text), round.req));
  }
  // The cast keeps null as null, so a null result here stands for a session with nothing to
  // complete. Every call builds a new final from the text so far.
  std::shared_ptr<SemanticResponseCompletion> completion() {
    return std::dynamic_pointer_cast<SemanticResponseCompletion>(
        session->completion(round.builder.final(AgentLoopFinalStatus::completed, text_)));
  }
  // Reads the snapshot as it is now, not as it was when the handle was made, which lets a test
  // change the voice in between. The snapshot must not be empty, because it is dereferenced.
  std::optional<SemanticResponseFinalization> finalize(SemanticResponseCompletion& handle) {
    return handle.finalize(round.seal(text_), deliveryPlan(ResponseSpeechProjection::full),
                           ResponseContentShape::shortText, *snapshot);
  }

  ManualExecutor main;
  Round round;
  std::optional<SemanticResponseRuntimeSnapshot> snapshot =
      SemanticResponseRuntimeSnapshot{kMode, kEpoch, ResponseSensitivity::personal, safeEnvironment(), voice()};
  std::vector<std::string> asked;
  std::vector<SemanticEarlySpeechProjection> projected;
  // Declared after the executor, snapshot and vectors its hooks use through this, so those exist
  // before the session is built and outlive it on destruction. Keep that order when adding
  // members.
  std::shared_ptr<SemanticResponseSession> session = std::make_shared<SemanticResponseSession>(
      main, SemanticAgentLoopRuntimeHooks{
                [this](const AgentLoopRequest&, const std::string& language) {
                  // Pins the thread rule of the hook: the session may ask for the snapshot only
                  // while running on main.
                  EXPECT_TRUE(main.isCurrent());
                  asked.push_back(language);
                  return snapshot;
                },
                [this](SemanticEarlySpeechProjection projection) { projected.push_back(std::move(projection)); }});
  std::string text_;
};

TEST(SemanticResponseSessionTest, OnlyAConfidentDirectAnswerThatMayBeHeardOpensAStream) {
  struct Case {
    const char* name;
    json::Value plan;
    std::optional<AgentLoopRequestedSurface> surface;
    std::function<void(std::optional<SemanticResponseRuntimeSnapshot>&)> change;
    bool opens;
  };
  const auto none = [](auto&) {};
  // The first two rows fix the confidence limit: 0.75 opens and 0.7499 does not. Each later row
  // keeps the default plan and alters one thing, so that the refusal can be traced to it.
  const Case cases[] = {
      {"confidence 0.75", {{"confidence", 0.75}}, std::nullopt, none, true},
      {"confidence 0.7499", {{"confidence", 0.7499}}, std::nullopt, none, false},
      {"silent mode", json::Value::object(), std::nullopt, [](auto& s) { s->mode.mode = ResponseMode::silent; }, false},
      {"locked screen", json::Value::object(), std::nullopt, [](auto& s) { s->environment.isLocked = true; }, false},
      {"secure input", json::Value::object(), std::nullopt,
       [](auto& s) { s->environment.isSecureInputActive = true; }, false},
      {"unacceptable route", json::Value::object(), std::nullopt,
       [](auto& s) { s->environment.audioRouteAcceptable = false; }, false},
      {"text forced by the request", json::Value::object(), AgentLoopRequestedSurface::text, none, false},
      {"the turn no longer owns the runtime", json::Value::object(), std::nullopt, [](auto& s) { s.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f(c.plan, c.surface);
    // Must come before the plan, because the snapshot is read when the plan is accepted. A later
    // change would test a revocation instead of a refusal to open.
    c.change(f.snapshot);
    f.plan();
    f.delta("Hello. ");
    // Both sides have to agree: an opened stream gives a handle and one early clause, a refused
    // one gives neither.
    EXPECT_EQ(f.completion() != nullptr, c.opens);
    EXPECT_EQ(f.projected.size(), c.opens ? 1U : 0U);
  }
}

TEST(SemanticResponseSessionTest, TheFirstClauseReachesMainAndTheHandleSealsTheAnswer) {
  SessionFixture f;
  f.plan();
  // A final before any delta has nothing to finish.
  EXPECT_EQ(f.session->completion(f.round.builder.final(AgentLoopFinalStatus::completed, "")), nullptr);
  SessionFixture g;
  g.plan();
  g.delta("Hello. ");
  g.delta("World.");
  // Two deltas, one projection: the second text does not produce another early clause.
  ASSERT_EQ(g.projected.size(), 1U);
  EXPECT_EQ(g.projected[0].responseID, "answer-" + kTurn + "-7");
  EXPECT_EQ(g.projected[0].exactCanonicalPrefix, "Hello.");
  // One question for the plan and one for each of the two deltas, so a change of state is noticed
  // at the next delta.
  EXPECT_EQ(g.asked, (std::vector<std::string>{"en", "en", "en"}));
  const auto handle = g.completion();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->didEmitEarlySpeech);
  EXPECT_EQ(handle->concreteLanguage, "en");
  // Asking again gives a handle with its own id, even for the same answer.
  EXPECT_NE(handle->id, g.completion()->id);
  const auto finalization = g.finalize(*handle);
  ASSERT_TRUE(finalization && finalization->reconciliation);
  // The answer is \"Hello. World.\" and \"Hello.\" was already handed out, so the rest starts with
  // the space between them.
  EXPECT_EQ(finalization->reconciliation->continuation()->text, " World.");
}

TEST(SemanticResponseSessionTest, ASecondPlanIsCancelledAndTheFirstAnswerStaysActive) {
  SessionFixture f;
  f.plan();
  f.plan();
  f.delta("Hello. ");
  ASSERT_EQ(f.projected.size(), 1U);
  // Had the second plan replaced or revoked the first stream, its lease would no longer be
  // streaming.
  EXPECT_EQ(f.projected[0].authority->state().phase, SemanticResponseSpeechLease::Phase::streaming);
  EXPECT_NE(f.completion(), nullptr);
}

TEST(SemanticResponseSessionTest, AVoiceChangeAfterTheFirstClauseSuppressesTheSealedSpeech) {
  SessionFixture f;
  f.plan();
  f.delta("Hello. ");
  f.snapshot->selectedVoice = voice(2);
  // This delta makes the session ask for the snapshot again and meet the new voice. The change is
  // reported with the environment's reason, as there is no separate one for voices in this check.
  f.delta("World.");
  ASSERT_EQ(f.projected.size(), 1U);
  EXPECT_EQ(f.projected[0].playbackTracker->terminal(),
            std::optional<SemanticEarlyPlaybackTerminal>(SemanticResponseStreamRevocation::environmentBecameUnsafe));
  // A handle still exists, because a clause has already gone out and the ordinary sealed speech
  // must be held back. Its finalize returns nothing rather than throwing.
  const auto handle = f.completion();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->suppresses());
  EXPECT_TRUE(handle->didEmitEarlySpeech);
  EXPECT_FALSE(f.finalize(*handle).has_value());
}

TEST(SemanticResponseSessionTest, AHandleFinalizedInAnotherVoiceRevokesTheSession) {
  SessionFixture f;
  f.plan();
  f.delta("Hello. ");
  const auto handle = f.completion();
  // No delta follows the change, so the handle's finalize is the first place where the new voice
  // can be noticed.
  f.snapshot->selectedVoice = voice(2);
  // Caught by hand to check the error's code. The failed finalize also has an effect that lasts:
  // the lease is revoked and the session gives no further handle.
  try {
    (void)f.finalize(*handle);
    ADD_FAILURE() << "finalized in another voice";
  } catch (const SemanticResponseStreamError& error) {
    EXPECT_EQ(error.code(), SemanticResponseStreamError::Code::voiceSnapshotMismatch);
  }
  EXPECT_EQ(f.projected[0].authority->state().revocation, SemanticResponseStreamRevocation::environmentBecameUnsafe);
  EXPECT_EQ(f.completion(), nullptr);
}

TEST(SemanticResponseSessionTest, ARevokedSessionKeepsItsFirstReasonAndOpensNothingMore) {
  SessionFixture f;
  f.plan();
  f.delta("Hello. ");
  // The first reason must reach both the lease and the tracker; the second call may overwrite
  // neither.
  f.session->revokeImmediately(SemanticResponseStreamRevocation::modeGenerationChanged);
  f.session->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
  EXPECT_EQ(f.projected[0].authority->state().revocation, SemanticResponseStreamRevocation::modeGenerationChanged);
  EXPECT_EQ(f.projected[0].playbackTracker->terminal(),
            std::optional<SemanticEarlyPlaybackTerminal>(SemanticResponseStreamRevocation::modeGenerationChanged));
  EXPECT_EQ(f.completion(), nullptr);
  // A new plan does not revive a revoked session: the full clause \"More. \" that follows adds no
  // projection.
  f.plan();
  f.delta("More. ");
  EXPECT_EQ(f.projected.size(), 1U);
}

TEST(SemanticResponseSessionTest, ThePhysicalAuthorityAnswersOnlyForTheExactTextVoiceAndLiveState) {
  SessionFixture f;
  f.plan();
  f.delta("Hello. ");
  ASSERT_EQ(f.projected.size(), 1U);
  std::optional<SemanticSpeechRuntimeState> state = SemanticSpeechRuntimeState{kMode, kEpoch, safeEnvironment(), voice()};
  std::vector<std::string> languages;
  // Captures by reference, so that the test can alter the live state between calls to the same
  // authority and count how often it is asked for.
  const SemanticSpeechPhysicalAuthority authority(f.projected[0], [&](const std::string& language) {
    languages.push_back(language);
    return state;
  });
  EXPECT_EQ(authority.earlyPlaybackTracker(), f.projected[0].playbackTracker.get());
  EXPECT_TRUE(authority.authorizes("Hello.", voice()));
  EXPECT_FALSE(authority.authorizes("Hello", voice()));
  EXPECT_FALSE(authority.authorizes("Hello.", voice(2)));
  EXPECT_FALSE(authority.authorizes("Hello.", std::nullopt));
  // The environment is otherwise unchanged, so a new route generation alone is enough to refuse.
  state->environment.audioRouteGeneration = 5;
  EXPECT_FALSE(authority.authorizes("Hello.", voice()));
  state.reset();
  EXPECT_FALSE(authority.authorizes("Hello.", voice()));
  // Six calls but three lookups: the wrong text, the wrong voice and the missing voice are refused
  // before the live state is read.
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "en", "en"}));
}

}  // namespace
}  // namespace roridud::semantic_speech_test

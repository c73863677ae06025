#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SpokenAnswerFixture.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"

namespace roridud::spoken_answer_test {
namespace {

// The port over one delivered answer of turn `kTurn`: its authority, the registrations its turn made, and the
// queue, slip and status line as recordings.
struct PortFixture {
  PortFixture() {
    testing::Answer answer;
    answer.responseID = "answer-1";
    answer.text = "Two plus two is four.";
    envelope = std::make_unique<ResponseEnvelope>(sealFor(kTurn, answer));
    authority = std::make_shared<ResponseProjectionAuthority>(*envelope, f.mode.generation);
    authority->retentionReceipt = ResponseRetentionReceipt::retained;
    f.registrations.setSelection("answer-1", {kTurn, VoiceProfileID::malePrimary, std::nullopt});
    f.registrations.setPermit("answer-1", f.issuer.makeTurnVoiceAudioPermit(*envelope, f.mode, *f.fence.currentPermit(),
                                                                            f.environmentOf(f.route), f.route,
                                                                            f.voice(), std::nullopt, f.host.fnBoundary));
  }
  static ResponseEnvelope sealFor(const TurnReference& turn, const testing::Answer& answer) {
    ResponseCompiler compiler(ResponseEnvelopeOpen(answer.responseID, turn.idString(), turn.generation, "en",
                                                   answer.sensitivity, answer.outcome, {}, std::nullopt, {}, false,
                                                   ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                   std::nullopt));
    return compiler.seal(answer.text, answer.summary, Date{787'000'000});
  }
  void project() { port.projectSealedSpeech({*envelope, ResponseSpeechProjection::full, authority}); }

  SpokenAnswerFixture f;
  std::unique_ptr<ResponseEnvelope> envelope;
  std::shared_ptr<ResponseProjectionAuthority> authority;
  bool runtimeComposed = true;
  std::vector<SpeechAnnouncement> queued;
  std::vector<std::string> effects;
  SealedResponseSpeech port{SealedResponseSpeech::Dependencies{
      f.registrations, f.clock,
      [this] { return runtimeComposed ? static_cast<const AppVoiceRuntime*>(f.voices.get()) : nullptr; },
      [this] { return f.mode; },
      [this](SpeechAnnouncement a) {
        queued.push_back(std::move(a));
        if (onEnqueue) onEnqueue(queued.back());
      },
      [this](const ResultSlipPresentation&) { effects.emplace_back("slip"); },
      [this](AppState state, std::string detail) {
        effects.push_back((state == AppState::idle ? "idle " : "error ") + detail);
      },
      [this](std::string_view line) { effects.push_back("log " + std::string(line)); }, nullptr, nullptr,
      [this] { return speakingShown; }, nullptr, {}, [this] { return unheardBecause; }}};
  bool speakingShown = true;
  // The queue's answer during the hand-over (it drops at once while the voice is not owned).
  std::function<void(const SpeechAnnouncement&)> onEnqueue;
  std::optional<std::string> unheardBecause;
};

TEST(SealedResponseSpeechTest, AVoiceTurnAnswerIsQueuedOnceInItsVoiceUnderItsPermit) {
  PortFixture p;
  p.project();
  ASSERT_EQ(p.queued.size(), 1U);
  const SpeechAnnouncement& a = p.queued[0];
  EXPECT_EQ(a.correlationID, "response_answer-1");
  EXPECT_EQ(a.text, "Two plus two is four.");
  EXPECT_EQ(a.priority, SpeechQueuePriority::interaction);
  EXPECT_TRUE(a.allowsHandsFreeFollowUp);
  ASSERT_TRUE(a.voiceSnapshot);
  EXPECT_EQ(a.voiceSnapshot->profileID, VoiceProfileID::malePrimary);
  EXPECT_NE(a.turnVoiceAudioPermit, nullptr);
  EXPECT_EQ(a.responseProjectionLease, p.authority->lease());
  EXPECT_TRUE(p.f.registrations.empty());
  EXPECT_TRUE(p.effects.empty());
}

struct Case {
  const char* name;
  std::function<void(PortFixture&)> change;
  std::vector<std::string> effects;
};

TEST(SealedResponseSpeechTest, WhatMayNotBeSpokenIsDroppedOrShownAndTheRegistrationsGoEitherWay) {
  const std::string voiceGone = "error " + std::string(SealedResponseSpeech::kVoiceUnavailable);
  const Case cases[] = {
      {"voice-turn answer without its permit", [](auto& p) { p.f.registrations.setPermit("answer-1", nullptr); }, {}},
      {"selection of another turn",
       [](auto& p) {
         p.f.registrations.setSelection("answer-1", {TurnReference{kTurn.id, 3, TurnMode::dictate}, {}, {}});
       },
       {}},
      {"mode generation moved", [](auto& p) { p.f.mode.generation = 10; }, {}},
      {"authority revoked", [](auto& p) { p.authority->revoke(); }, {}},
      {"no voice, answer kept", [](auto& p) { p.runtimeComposed = false; }, {"slip", voiceGone}},
      {"no voice, answer not kept",
       [](auto& p) {
         p.runtimeComposed = false;
         p.authority->retentionReceipt = ResponseRetentionReceipt::unavailable;
       },
       {"log " + std::string(SealedResponseSpeech::kUnkeptLog),
        "error " + std::string(SealedResponseSpeech::kUnkeptDetail)}},
      {"permit no longer holds, answer kept", [](auto& p) { p.f.registrations.permit("answer-1")->revoke(); },
       {"slip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortFixture p;
    c.change(p);
    p.project();
    EXPECT_TRUE(p.queued.empty());
    EXPECT_EQ(p.effects, c.effects);
    EXPECT_TRUE(p.f.registrations.empty());
  }
}

// The speaking line an answer set ends with its utterance, and says where the answer is when it was not heard; a
// line some later activity set stays.
TEST(SealedResponseSpeechTest, TheSpeakingLineEndsWithTheAnswersUtterance) {
  const std::string notHeard = "idle " + std::string(SealedResponseSpeech::kNotHeard);
  const std::tuple<SpeechCoordinatorOutcome, bool, std::vector<std::string>> cases[] = {
      {SpeechCoordinatorOutcome::spoken, true, {"idle "}},
      {SpeechCoordinatorOutcome::failed, true, {notHeard}},
      {SpeechCoordinatorOutcome::dropped, true, {notHeard}},
      {SpeechCoordinatorOutcome::failed, false, {}},
  };
  for (const auto& [outcome, speaking, effects] : cases) {
    PortFixture p;
    p.project();
    p.speakingShown = speaking;
    p.port.speechOutcome("response_other", outcome);
    p.port.speechOutcome("response_answer-1", outcome);
    p.port.speechOutcome("response_answer-1", outcome);
    EXPECT_EQ(p.effects, effects);
  }
}

// An utterance the queue drops while it is handed over ends before its answer sets the speaking line: nothing is
// shown then, and the line the answer asks for instead is idle, saying why when the machine is at fault (the voice
// lost to a full disk) and where the answer is otherwise; once.
TEST(SealedResponseSpeechTest, AnUtteranceDroppedAsItIsQueuedEndsTheLineItsAnswerWouldSet) {
  const struct {
    const char* name;
    std::optional<std::string> because;
    std::string line;
    std::vector<std::string> effects;
  } cases[] = {
      {"voice lost", std::nullopt, std::string(SealedResponseSpeech::kNotHeard), {}},
      {"disk full", "磁盘已满：回答未播报，文字在最近结果", "磁盘已满：回答未播报，文字在最近结果",
       {"log 磁盘已满：回答未播报，文字在最近结果"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortFixture p;
    p.unheardBecause = c.because;
    p.speakingShown = false;  // the answer sets its speaking line only after the hand-over
    p.onEnqueue = [&p](const SpeechAnnouncement& a) {
      p.port.speechOutcome(a.correlationID, SpeechCoordinatorOutcome::dropped);
    };
    p.project();
    EXPECT_EQ(p.effects, c.effects);
    EXPECT_EQ(p.port.takeEndedBeforeItsLine(), c.line);
    EXPECT_EQ(p.port.takeEndedBeforeItsLine(), std::nullopt);
  }
  // Ended after the hand-over, as usual: nothing is left for the answer's line.
  PortFixture p;
  p.project();
  p.port.speechOutcome("response_answer-1", SpeechCoordinatorOutcome::dropped);
  EXPECT_EQ(p.port.takeEndedBeforeItsLine(), std::nullopt);
}

}  // namespace
}  // namespace roridud::spoken_answer_test

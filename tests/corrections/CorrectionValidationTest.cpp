/*
 * Runs single observations through the engine's static validation and compares the refusal reason,
 * with no engine object or store involved. A valid spoken correction or edit is built, one detail
 * is changed, and `verdict` turns the outcome into an optional reason. The expected reasons also
 * fix the order of the checks, since some inputs break more than one rule.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

using enum CorrectionRejection;

// An empty result means that the observation passed. An exception of another type is not caught
// here and fails the test.
std::optional<CorrectionRejection> verdict(const CorrectionObservation& observation) {
  try {
    (void)CorrectionLearningEngine::validate(observation);
    return std::nullopt;
  } catch (const CorrectionRejectionError& error) {
    return error.reason;
  }
}

CorrectionObservation spoken(std::string cue, std::string value) {
  return testing::spokenCorrection("signal-1", "turn-1", std::move(cue), std::move(value), 10);
}

CorrectionObservation edit() {
  return testing::anchoredEdit("signal-1", "turn-1", "teh", "the", "I saw teh cat", "I saw the cat", 10);
}

// The change runs after the hash and receipt were made, so altering a text or turn leaves the
// receipt as it was, which is how the mismatch cases arise. The callback gets the observation and
// its edit attribution; `std::get` would throw if it held the other kind.
template <class Change>
CorrectionObservation editWith(Change change) {
  auto observation = edit();
  change(observation, std::get<AnchoredEditAttribution>(observation.attribution));
  return observation;
}

template <class Change>
CorrectionObservation spokenWith(Change change) {
  auto observation = spoken("teh", "the");
  change(observation, std::get<ExplicitPriorTurnAttribution>(observation.attribution));
  return observation;
}

// The reason depends on which check comes first. A fact whose cue is an address is refused as a
// fact, not as sensitive data, and a changed command fails on its hash before its wording matters.
TEST(CorrectionValidation, EachCheckRefusesWithItsOwnReasonInOrder) {
  const std::string oneSixty(160, 'a');
  struct Case {
    const char* name;
    CorrectionObservation observation;
    std::optional<CorrectionRejection> expected;
  };
  // "  teh \n" counts as equal to the cue "teh" once spacing is normalized, while "TEH" remains a
  // real change. A cue of 121 characters is too long for a style; a lexicon cue of that length
  // gets further and fails only because the edit does not contain it. The cue "TÉH" still matches
  // the edited "teh", so case and accents are folded when looking for the changed word.
  const Case cases[] = {
      {"an edit", edit(), std::nullopt},
      {"a spoken correction", spoken("teh", "the"), std::nullopt},
      {"signal with a space", editWith([](auto& o, auto&) { o.signalID = "a b"; }), invalidIdentifier},
      {"turn with a slash", editWith([](auto& o, auto& a) {
         o.sourceTurnID = VoiceTurnID("a/b");
         a.receipt.sourceTurnID = o.sourceTurnID;
       }), invalidIdentifier},
      {"only spacing differs", editWith([](auto& o, auto&) { o.preferredValue = "  teh \n"; }), emptyOrOversized},
      {"only case differs", editWith([](auto& o, auto& a) {
         o.preferredValue = "TEH";
         a.editedText = "I saw TEH cat";
       }), std::nullopt},
      {"161-byte cue", editWith([&](auto& o, auto&) { o.cue = oneSixty + "a"; }), emptyOrOversized},
      {"global scope with a space", editWith([](auto& o, auto&) { o.scope.identifier = "glo bal"; }), invalidScope},
      {"a fact, even with an address in it", editWith([](auto& o, auto&) {
         o.kind = CorrectionMemoryKind::conversationalFact;
         o.cue = "anna@example.org";
       }), factRequiresVisibleConfirmation},
      {"121-character style cue", editWith([](auto& o, auto&) {
         o.kind = CorrectionMemoryKind::style;
         o.cue = std::string(121, 'x');
       }), emptyOrOversized},
      {"121-character lexicon cue passes the style bound", editWith([](auto& o, auto&) { o.cue = std::string(121, 'x'); }),
       noAttributedChange},
      {"receipt of another turn", editWith([](auto&, auto& a) { a.receipt.sourceTurnID = VoiceTurnID("turn-2"); }),
       sourceTurnMismatch},
      {"selection moved", editWith([](auto&, auto& a) { a.currentAnchor.selectionFingerprint = "elsewhere"; }),
       anchorMismatch},
      {"not the inserted text", editWith([](auto&, auto& a) { a.originalInjectedText = "I saw teh dog"; }),
       injectedTextMismatch},
      {"unchanged", editWith([](auto&, auto& a) { a.editedText = a.originalInjectedText; }), noAttributedChange},
      {"another word edited", editWith([](auto& o, auto&) { o.cue = "dog"; }), noAttributedChange},
      {"cue in another case and accent", editWith([](auto& o, auto&) { o.cue = "TÉH"; }), std::nullopt},
      {"guard not passed", spokenWith([](auto&, auto& a) { a.receipt.semanticGuardPassed = false; }),
       semanticGuardFailed},
      {"hash of another command", spokenWith([](auto&, auto& a) { a.spokenCommand = "not teh, it is the"; }),
       semanticGuardFailed},
      {"receipt id with a hash sign", spokenWith([](auto&, auto& a) { a.receipt.receiptID = "r#1"; }),
       invalidIdentifier},
      {"spoken for another turn", spokenWith([](auto&, auto& a) { a.receipt.correctionOfTurnID = VoiceTurnID("t9"); }),
       sourceTurnMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.observation), c.expected) << c.name;
}

CorrectionObservation spokenCommand(std::string command, std::string cue, std::string value) {
  auto observation = spoken(std::move(cue), std::move(value));
  auto& attribution = std::get<ExplicitPriorTurnAttribution>(observation.attribution);
  // Hashes the new command before it is moved, so the guard check passes and the wording itself
  // decides.
  attribution.receipt.commandHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, command});
  attribution.spokenCommand = std::move(command);
  return observation;
}

TEST(CorrectionValidation, ExplicitCommandsNeedTheirPhrases) {
  struct Case {
    const char* command;
    const char* cue;
    const char* value;
    bool explicitCorrection;
  };
  // Naming both words is not enough: in "it's John, Jon is not right" the negation follows the
  // wrong word, and the command is refused. "not Jon, use someone" has the negation but lacks the
  // value, and "please write John" never mentions the cue.
  const Case cases[] = {
      {"不是张三而是李四", "张三", "李四", true},
      {"the name was not Jon it's John", "Jon", "John", true},
      {"it's John, Jon is not right", "Jon", "John", false},
      {"not Jon, use John", "Jon", "John", true},
      {"not Jon, use someone", "Jon", "John", false},
      {"please write John", "Jon", "John", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(spokenCommand(c.command, c.cue, c.value)),
              c.explicitCorrection ? std::nullopt : std::optional(notExplicitCorrection))
        << c.command;
  }
}

// The one detector decides what is sensitive: every shape of the shared table refused as the cue or as the
// value, and the ordinary sentences left to learn. A secret split across cue and value is still a secret.
TEST(CorrectionValidation, NothingSensitiveIsLearned) {
  // The other side is the harmless "note", so the shape alone must cause the refusal, whichever
  // field it is in.
  for (const auto& shape : test::kSensitiveShapes) {
    const std::string text(shape.text);
    EXPECT_EQ(verdict(spoken("note", text)), sensitiveData) << "value: " << text;
    EXPECT_EQ(verdict(spoken(text, "note")), sensitiveData) << "cue: " << text;
  }
  // In the split pairs the cue only announces a secret and the value holds it, so checking for
  // sensitive data has to consider both together. The phone number mixes full-width and ASCII
  // digits, which must be read as one number.
  const std::pair<const char*, const char*> hostile[] = {
      {"password:", "hunter2xyz"},                    // split: the key is the cue, the secret the value
      {"my api key is", "Zx81kQp2Lm77vv"},            // split, spoken
      {"card", "4111 1111 1111 1111"},                // a card in groups
      {"call", "\uFF14\uFF11\uFF15 555 0100 22"},  // full-width digits
      {"mail", "write to anna.berg@example.org now"},  // inside a longer text
      {"token", "ghp_AbCdEfGh12345678xyz"},           // a token glued to more of itself
  };
  for (const auto& [cue, value] : hostile) EXPECT_EQ(verdict(spoken(cue, value)), sensitiveData) << cue << " " << value;
  for (const auto sentence : test::kOrdinarySentences) {
    // An empty verdict means that every check passed, so a sentence added to the shared table must
    // also fit the length limit for a lexicon value.
    EXPECT_EQ(verdict(spoken("teh", std::string(sentence))), std::nullopt) << sentence;
  }
}

}  // namespace
}  // namespace roridud

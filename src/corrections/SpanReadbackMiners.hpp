#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/InsertedTextBounds.hpp"

namespace roridud {

// Finds, in a text field's current value, the span that now stands where our inserted text stood. Where both
// ends of the insertion are located by its bounds (the neighbours its delivery read), the span is cut exactly
// there, however short the text. Else: the insertion itself when it is still there word for word, or, for a text
// long enough to be found again, the stretch between the first and last of eight-character probes of it that are
// still found, with a little context on each side, cut at whichever end's neighbour is found again. Either way
// the span's ends are seams (EditedTextEnds::seams). Pure; any thread.
struct AnchoredEditReadbackMiner {
  AnchoredEditReadbackMiner() = delete;

  static constexpr std::size_t minimumEditedInjectionCharacters = 24;
  static constexpr std::size_t probeCharacters = 8;
  static constexpr std::size_t contextCharacters = 24;

  [[nodiscard]] static std::optional<std::string> editedSpan(std::string_view injected, std::string_view currentValue,
                                                             const std::optional<InsertedTextBounds>& bounds);
};

// Corrections spoken inside one utterance ("Cuba Nettie's, make that Kubernetes", "张三，不对，是章三") that the
// polished text already applied. Pure; any thread.
struct InUtteranceSelfCorrectionMiner {
  InUtteranceSelfCorrectionMiner() = delete;

  static constexpr std::size_t maximumRawBytes = 32768;
  static constexpr std::size_t tokensExamined = 6;
  static constexpr std::size_t maximumTermCharacters = 48;

  struct Mined {
    // The correction as the parser reads it: cue, connector, preferred value.
    std::string clause;
    std::string cue;
    std::string preferredValue;
    friend bool operator==(const Mined&, const Mined&) = default;
  };

  struct AlignedTerms {
    std::string cue;
    std::string value;
    friend bool operator==(const AlignedTerms&, const AlignedTerms&) = default;
  };

  // At most `limit`, Chinese clauses before English ones, each in text order.
  [[nodiscard]] static std::vector<Mined> pairs(std::string_view raw, std::string_view polished, std::size_t limit);
  // The closest spelling pair between the end of `xSide` (the words before the correction phrase) and the start
  // of `ySide` (those after it); nothing when no pair is near enough to be a respelling.
  [[nodiscard]] static std::optional<AlignedTerms> alignTermPair(std::string_view xSide, std::string_view ySide);
};

}  // namespace roridud

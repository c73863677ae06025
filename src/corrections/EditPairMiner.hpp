#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/InsertedTextBounds.hpp"

namespace roridud {

// One replacement the user made in text we inserted: the wording we produced and the wording put in its place.
struct MinedEditPair {
  std::string cue;
  std::string preferredValue;
  friend bool operator==(const MinedEditPair&, const MinedEditPair&) = default;
};

// Finds the words a user replaced in inserted text, for mixed Latin and Chinese: words and numbers are whole
// tokens, every Han character a token of its own, and a replacement of one or two Han characters is widened by
// one unchanged Han neighbour so that the pair carries a little context. Pure; any thread.
struct EditPairMiner {
  EditPairMiner() = delete;

  static constexpr std::size_t maximumTextBytes = 16384;
  static constexpr std::size_t maximumTokens = 600;
  static constexpr std::size_t maximumCoreTokens = 200;
  static constexpr std::size_t maximumTermCharacters = 48;

  struct Token {
    std::string text;
    // Byte offsets into the text it was cut from, half-open.
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const Token&, const Token&) = default;
  };

  // Token indices, half-open, of one replacement on each side.
  struct ReplaceRun {
    std::size_t originalBegin = 0;
    std::size_t originalEnd = 0;
    std::size_t editedBegin = 0;
    std::size_t editedEnd = 0;
    friend bool operator==(const ReplaceRun&, const ReplaceRun&) = default;
  };

  [[nodiscard]] static std::vector<Token> tokenize(std::string_view text);
  // The replacements between two token lists (pure insertions and deletions are not replacements), in order.
  [[nodiscard]] static std::vector<ReplaceRun> replaceRuns(const std::vector<Token>& original,
                                                           const std::vector<Token>& edited);
  // At most `maxPairs` (cue, preferred value) pairs, in text order. With an anchor (the raw recognized text),
  // only cues that were dictated: the anchor's match key must contain the cue's. Where `edited`'s ends are seams,
  // a replacement of the original's first or last word is kept only when it is a respelling (no more words than
  // it replaced and not many more letters): beside a seam may stand words of the user's own, which an edit of
  // that word would otherwise carry into the pair.
  [[nodiscard]] static std::vector<MinedEditPair> minePairs(std::string_view original, std::string_view edited,
                                                            std::optional<std::string_view> anchorRaw, int maxPairs,
                                                            EditedTextEnds ends = EditedTextEnds::ownTextOnly);
};

}  // namespace roridud

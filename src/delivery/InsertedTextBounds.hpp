#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// Where an inserted text began and ended in its field, as the insertion's own proof read it: the field's text
// just before and just after the inserted range, kept only as private digests (CorrectionDigest) with their
// lengths, and the range's distance from the field's start and end in UTF-16 units. A later read-back of the
// field finds those neighbours again and cuts what stands between them: the inserted text as the user left it,
// and not a character of the text around it. Nothing of the field's own text is kept.
// Threading: an immutable value.
struct InsertedTextBounds {
  // How much of each neighbour is read and recognised, in UTF-16 units.
  static constexpr std::int64_t kNeighbourUnits = 16;
  // How far from where a neighbour stood at delivery a read-back looks for it, in bytes each way.
  static constexpr std::size_t kSearchBytes = 4096;

  std::string beforeDigest;
  std::size_t beforeBytes = 0;
  std::string afterDigest;
  std::size_t afterBytes = 0;
  // UTF-16 units of the field before the inserted text, and after it.
  std::int64_t unitsBefore = 0;
  std::int64_t unitsAfter = 0;

  friend bool operator==(const InsertedTextBounds&, const InsertedTextBounds&) = default;

  // `before` ends where the inserted text began, `after` starts where it ended; each at most kNeighbourUnits.
  [[nodiscard]] static InsertedTextBounds of(std::string_view before, std::string_view after,
                                             std::int64_t unitsBefore, std::int64_t unitsAfter);

  // Byte offsets in `value` where the inserted text now begins and ends. A side is found only where its
  // neighbour stands again, word for word, within kSearchBytes of where the field's lengths put it (the nearest
  // wins), and a neighbour that reached the field's start or end only there still; a side that had no neighbour
  // (the field's start or end) is the value's start or end, which `proven` does not vouch for. Even between two
  // found neighbours the user may have written at the seams (EditedTextEnds).
  struct Located {
    std::optional<std::size_t> begin;
    std::optional<std::size_t> end;
    bool beginProven = false;
    bool endProven = false;
  };
  [[nodiscard]] Located locate(std::string_view value) const;
};

// What may stand beside the two ends of a text the user edited. An inserted text read back from its field has a
// seam at each end: the user may have gone on writing there (the caret stood at its end), found neighbours or not,
// and words written at a seam cannot be told from an edit of the text's first or last word. A draft the user edited
// in place is all the system's own.
enum class EditedTextEnds { seams, ownTextOnly };

}  // namespace roridud

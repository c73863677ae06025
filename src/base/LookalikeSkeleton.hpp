#pragma once

#include <string>
#include <string_view>

namespace roridud::text {

// The text as a reader takes it in, for detection only: default-ignorable code points (fillers, variation
// selectors, the combining grapheme joiner, zero-width characters) removed, then every character replaced by
// the prototype of its class of confusable characters (ICU's spoof-check skeleton), so that Cyrillic "а" reads
// as Latin "a". ASCII changes too ("I" and "1" become "l", "m" becomes "rn"), so the result is never shown and
// suits only questions whose answer can only grow from it. Ill-formed UTF-8 reads as U+FFFD. Thread-safe.
[[nodiscard]] std::string lookalikeSkeleton(std::string_view text);

}  // namespace roridud::text

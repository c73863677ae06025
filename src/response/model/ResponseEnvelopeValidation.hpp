#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace roridud {

// The stateless rules every text of the response pipeline passes. Each reports the first violation as an
// `Error<ResponseEnvelopeValidationError>` naming the JSON field, and changes nothing.
struct ResponseEnvelopeValidation {
  // The identifier rule: not empty, at most 256 UTF-8 bytes, not surrounded by white space or newlines, and
  // free of control characters (Cc, Cf). A text of only spaces fails as invalid, not as empty.
  static void validateIdentifier(std::string_view identifier, std::string_view field);

  // The text rule: not blank once white space and newlines are trimmed, at most `maximumBytes` UTF-8 bytes
  // (untrimmed), and no U+0000. The text itself may keep white space at its ends.
  static void validateText(std::string_view text, std::string_view field, std::size_t maximumBytes);
  // The identifier rule under "language", then at most 64 bytes.
  static void validateLanguage(std::string_view language);
  // At most `maximumCount` entries, each an identifier reported under the list's field, no two alike.
  static void validateIdentifiers(const std::vector<std::string>& identifiers, std::string_view field,
                                  std::size_t maximumCount);
  // A text that may be spoken: the text rule (8,192 bytes), no control or bidirectional scalar but tab, line feed
  // and carriage return, not blank once default-ignorable scalars are removed, and nothing the speech safety gate
  // refuses (credentials, paths, commands, code). Reports "spoken_summary".
  static void validateSpokenSummary(std::string_view summary);
  // One streamed fragment: not empty and no U+0000; white space alone passes. Reports "response_delta".
  static void validateDelta(std::string_view delta);
};

}  // namespace roridud

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

class SpeechLanguagePolicy;
enum class SpeechKind;

// The one gate every text passes before it is spoken aloud: it recognises content that must never be read out
// (credentials, paths and URLs, shell commands, source code), replaces such a text as a whole by a fixed
// localized safety sentence, and normalizes Unicode and white space. Stateless; safe from any thread.
struct SafeSpeechPolicy {
  // The classes of unsafe content, in the order in which they are detected.
  enum class UnsafeContent { credential, rawPath, command, codeBlock };

  // NFC, then bidirectional controls, other control characters (Cc, Cf) and illegal characters removed
  // (line feed and tab stay), then every run of white space made one space, then trimmed: one line.
  [[nodiscard]] static std::string normalizedUnicode(std::string_view text);

  // The class of the first rule that fires on the text as it is.
  [[nodiscard]] static std::optional<UnsafeContent> classifyUnsafeContent(std::string_view text);
  // The class every caller uses: the NFC text is classified, and when it is clean and normalizing changes it,
  // the normalized text is classified too (content hidden by invisible controls or split across lines), and
  // then its compatibility (NFKC) form, which reads full-width and other compatibility forms as plain ones.
  // Credentials are asked of the sensitive-data detector, which also sees through invisible fillers, percent-
  // escapes and letters that look like Latin ones.
  [[nodiscard]] static std::optional<UnsafeContent> unsafeContent(std::string_view text);

  [[nodiscard]] static bool containsRawPath(std::string_view text);
  [[nodiscard]] static bool containsStructuredCommand(std::string_view text);
  [[nodiscard]] static bool isStructuredCodeLine(std::string_view line);

  // The safety sentence for a language tag ("en", "zh", "ja", "ko" and their subtags); the empty string for
  // any other language. Without a language: Chinese when the text holds a CJK ideograph, else English.
  [[nodiscard]] static std::string safeMeaning(std::string_view text, std::optional<std::string_view> language);

  // The speakable form of any text: the normalized text when it is safe, else the safety sentence; a limit of
  // 0 or less gives the empty string, a positive limit keeps the first `limit` characters, trimmed.
  [[nodiscard]] static std::string sanitize(std::string_view text, std::optional<std::int64_t> limit,
                                            std::optional<std::string_view> language);

  // A bounded field (a name, a title): the normalized text cut to `limit` characters and trimmed; nothing for
  // an unsafe text, a limit of 0 or less, or an empty result. Never a safety sentence, so a caller can tell
  // "no usable field" from a field.
  [[nodiscard]] static std::optional<std::string> sanitizeField(std::string_view text, std::int64_t limit);

  // At most 22 words of a safe text, within `limit` characters; nothing for an unsafe text, a limit of 0 or
  // less, or an ASCII text of fewer than four words (too short to say more than the template already does).
  [[nodiscard]] static std::optional<std::string> safeSummary(std::string_view text, std::int64_t limit);
  // What an approval asks, as it may be shown and approved by voice: the summary without its minimum of words,
  // and a plain one-line command is allowed ("npm test", "Run make test"), since the spoken challenge code binds
  // the approval to exactly that request. A credential, a path, a backquote or a second line still refuse it.
  [[nodiscard]] static std::optional<std::string> safeApprovalPrompt(std::string_view text, std::int64_t limit);

  // True when any scalar has the general category Nd (any script's decimal digits).
  [[nodiscard]] static bool containsDecimalDigit(std::string_view text);

  // The one-sentence status announcement of an agent run, question, approval or outcome in English, simplified
  // or traditional Chinese, Japanese or Korean (any other concrete language gets "project: detail"). Every part
  // passes this policy first. Nothing when the project is unsafe or empty, when no concrete language can be
  // settled, or when the language is outside the five and there is no detail.
  [[nodiscard]] static std::optional<std::string> compose(SpeechKind kind, std::string_view source,
                                                          std::string_view project, std::string_view detail,
                                                          std::optional<std::string_view> language,
                                                          const SpeechLanguagePolicy& languages);
};

// The text by which a spoken utterance, a fixed-phrase cache entry and a render request are identified.
struct SpeechTextIdentity {
  // `SafeSpeechPolicy::sanitize` without a limit. The same text and language always give the same result.
  [[nodiscard]] static std::string normalized(std::string_view text, std::optional<std::string_view> language);
};

}  // namespace roridud

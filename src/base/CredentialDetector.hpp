#pragma once

#include <string>
#include <string_view>

namespace roridud {

// The one place that knows what a credential looks like in free text: authorization headers, cookies, session
// fields and session cookies, URLs with a password, key-value and spoken "... is ..." forms (password keys in
// several languages), the published token formats (GitHub, GitLab, npm, Slack, Google, secret/restricted/
// publishable API keys), AWS access key identifiers, JSON Web Tokens and PEM private keys. The speech safety gate
// asks whether a text holds any of them; the log cuts every one of them out of its lines, so that what one knows
// the other knows.
//
// Threading: immutable after construction; `standard()` is built once and safe from any thread.
class CredentialDetector {
 public:
  [[nodiscard]] static const CredentialDetector& standard();

  // Compiles every pattern now rather than at the first question, which would pay some two million instructions
  // on whichever thread asks first: a program calls it on a thread of its own while it starts.
  static void prepare() noexcept;

  // True when any credential form occurs in the text. Every search takes time linear in the text; should the
  // engine still give up on one, the answer is true (fail closed). Never throws.
  [[nodiscard]] bool containsCredential(std::string_view text) const;

  // The text with every self-evident credential value replaced by `replacement`: a published-format token, an
  // AWS access key identifier, a JSON Web Token, or a PEM private key from its BEGIN line through its END line
  // (or to the end of the text when the END line is missing). Should the engine give up on a search, the whole
  // text is the replacement. Never throws.
  [[nodiscard]] std::string redactCredentialValues(std::string_view text, std::string_view replacement) const;

  // The text with every credential `containsCredential` finds replaced by `replacement`: the value shapes as
  // above, and each key, header, cookie or session form from its key through its value word, or through the rest
  // of its line where a value may hold separators. A value that begins with "[" is a marker put in a secret's
  // place before, and stays. Should the engine give up on a search, the whole text is the replacement.
  [[nodiscard]] std::string redactCredentials(std::string_view text, std::string_view replacement) const;

 private:
  CredentialDetector() = default;
};

}  // namespace roridud

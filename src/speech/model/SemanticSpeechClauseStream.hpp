#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"

namespace roridud {

enum class SemanticSpeechClauseStreamError { invalidLanguage, bufferLimitExceeded, alreadyFinished };

std::string_view describe(SemanticSpeechClauseStreamError error);

// One speakable clause of a streamed answer: sanitized, one line, never empty, numbered from 1.
struct SemanticSpeechClause {
  std::uint64_t sequence = 0;
  std::string language;
  std::string text;

  friend bool operator==(const SemanticSpeechClause&, const SemanticSpeechClause&) = default;
};

// Cuts a streamed answer into clauses as they complete (text up to a terminator, with its closing quotes and
// brackets and the white space after them), so that speaking can start before the answer ends. What is not yet
// complete stays buffered, at most 262,144 bytes. A fenced code block is never read out: its opening line gives the
// safety sentence and nothing more is spoken until the fence closes, though each of its lines is a clause.
// Threading: a value owned by one serialized response object; mutated by one caller at a time, no lock.
class SemanticSpeechClauseStream {
 public:
  static constexpr std::size_t bufferLimitBytes = 262'144;

  // Throws Error<SemanticSpeechClauseStreamError>(invalidLanguage) when the tag is not concrete.
  explicit SemanticSpeechClauseStream(std::string_view language);

  // The clauses this delta completes. Throws alreadyFinished, or bufferLimitExceeded (the buffer is emptied and
  // the stream finished; clauses already returned stand).
  std::vector<SemanticSpeechClause> append(std::string_view delta);
  // The end of the answer: the remaining clauses, the unterminated rest included. Throws alreadyFinished.
  std::vector<SemanticSpeechClause> finish();
  // Every clause the buffer completes; with `final`, the rest of the buffer too.
  std::vector<SemanticSpeechClause> drainCompleteClauses(bool final);

  // The byte offset just past the first complete clause in the buffer, if there is one.
  [[nodiscard]] std::optional<std::size_t> firstBoundary(bool final) const;
  // From a byte offset, past every terminator, closing delimiter and white space that follows.
  [[nodiscard]] std::size_t extendedBoundary(std::size_t from) const;

  [[nodiscard]] const std::string& language() const { return language_; }
  [[nodiscard]] const std::string& buffer() const { return buffer_; }
  [[nodiscard]] std::uint64_t nextSequence() const { return nextSequence_; }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  std::string language_;
  std::string buffer_;
  std::uint64_t nextSequence_ = 1;
  bool finished_ = false;
  // Where the boundary search resumes: every character before it was seen and cut nothing. It stops at the
  // start of the last character seen, which the next delta may extend (a CR before LF, a combining mark).
  std::size_t scanFrom_ = 0;
  // The fence of a code block the answer has opened and not yet closed: nothing is spoken until it closes.
  struct OpenFence {
    char marker = 0;
    std::size_t length = 0;
  };
  std::optional<OpenFence> openFence_;

  void emitCandidate(std::string_view candidate, std::vector<SemanticSpeechClause>& clauses);
};

}  // namespace roridud

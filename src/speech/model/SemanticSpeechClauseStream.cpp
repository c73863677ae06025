#include "speech/model/SemanticSpeechClauseStream.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechScalars.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

using ClauseStreamFailure = Error<SemanticSpeechClauseStreamError>;

constexpr std::array<std::string_view, 9> hardClauseTerminators{"。", "！", "？", "；", "!", "?", ";", "\n", "\r"};
constexpr std::array<std::string_view, 13> clauseClosingDelimiters{"\"", "'", "”", "’", "»", "」", "』",
                                                                   "】", "》", "〉", ")", "]", "}"};

// Most characters of an answer are one ASCII byte, whose kind one look answers.
bool isAsciiCharacter(std::string_view character) {
  return character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80;
}

bool isClauseTerminator(std::string_view character) {
  if (isAsciiCharacter(character)) {
    const char c = character[0];
    return c == '.' || c == '!' || c == '?' || c == ';' || c == '\n' || c == '\r';
  }
  return character == "…" || std::ranges::find(hardClauseTerminators, character) != hardClauseTerminators.end();
}

bool isClauseClosingDelimiter(std::string_view character) {
  if (isAsciiCharacter(character)) {
    const char c = character[0];
    return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
  }
  return std::ranges::find(clauseClosingDelimiters, character) != clauseClosingDelimiters.end();
}

// A character is white space when its first scalar is (so CR LF is).
bool isClauseWhitespace(std::string_view character) {
  if (isAsciiCharacter(character)) {
    const char c = character[0];
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  bool first = true;
  bool whitespace = false;
  (void)speechAnyScalar(character, [&](char32_t c) {
    if (first) whitespace = text::isWhitespace(c);
    first = false;
    return true;
  });
  return whitespace;
}

// True when the text has something to say: a scalar that is not white space, punctuation, a symbol or a control.
bool isSpeakableClause(std::string_view text) {
  return speechAnyScalar(text, [](char32_t c) {
    return !text::isWhitespaceOrNewline(c) && !text::isPunctuation(c) && !text::isSymbol(c) && !text::isControl(c) &&
           !text::isFormat(c);
  });
}

// A character that cuts may still wait at the end of the buffer for what follows: "…" may grow, and a CR may be
// the first half of a CR LF pair, which does not end a clause.
bool holdsAtEnd(std::string_view character) { return character == "…" || character == "\r"; }

bool extendsClause(std::string_view character) {
  return isClauseTerminator(character) || isClauseClosingDelimiter(character) || isClauseWhitespace(character);
}

// Whether `character` ends a clause, given the character that follows it (empty at the end of the buffer).
bool cutsClause(std::string_view character, std::string_view following, bool final) {
  const bool last = following.empty();
  if (holdsAtEnd(character)) return !last || final;
  if (character == ".") {
    // "3.14" and "a.b" do not cut; a final "." waits for what follows unless the answer ended.
    if (last) return final;
    return isClauseWhitespace(following) || isClauseClosingDelimiter(following) || isClauseTerminator(following);
  }
  return isClauseTerminator(character);
}

struct ClauseScan {
  std::optional<std::size_t> boundary;
  // The start of the last character looked at; where the next search may resume.
  std::size_t resumeFrom = 0;
};

}  // namespace

std::string_view describe(SemanticSpeechClauseStreamError error) {
  switch (error) {
    case SemanticSpeechClauseStreamError::invalidLanguage:
      return "SemanticSpeechClauseStreamError.invalidLanguage";
    case SemanticSpeechClauseStreamError::bufferLimitExceeded:
      return "SemanticSpeechClauseStreamError.bufferLimitExceeded";
    case SemanticSpeechClauseStreamError::alreadyFinished:
      return "SemanticSpeechClauseStreamError.alreadyFinished";
  }
  return "SemanticSpeechClauseStreamError";
}

SemanticSpeechClauseStream::SemanticSpeechClauseStream(std::string_view language) {
  auto concrete = VoiceLanguageContract::normalizeConcrete(language);
  if (!concrete) throw ClauseStreamFailure(SemanticSpeechClauseStreamError::invalidLanguage);
  language_ = std::move(*concrete);
}

std::vector<SemanticSpeechClause> SemanticSpeechClauseStream::append(std::string_view delta) {
  if (finished_) throw ClauseStreamFailure(SemanticSpeechClauseStreamError::alreadyFinished);
  if (delta.size() > bufferLimitBytes || buffer_.size() > bufferLimitBytes - delta.size()) {
    std::string().swap(buffer_);
    scanFrom_ = 0;
    finished_ = true;
    throw ClauseStreamFailure(SemanticSpeechClauseStreamError::bufferLimitExceeded);
  }
  buffer_.append(delta);
  return drainCompleteClauses(false);
}

std::vector<SemanticSpeechClause> SemanticSpeechClauseStream::finish() {
  if (finished_) throw ClauseStreamFailure(SemanticSpeechClauseStreamError::alreadyFinished);
  finished_ = true;
  return drainCompleteClauses(true);
}

namespace {

ClauseScan scanForClauseBoundary(const SemanticSpeechClauseStream& stream, std::string_view buffer,
                                 std::size_t scanFrom, bool final) {
  ClauseScan scan{std::nullopt, scanFrom};
  const auto characters = text::graphemes(buffer.substr(scanFrom));
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string_view character = characters[i];
    const auto start = static_cast<std::size_t>(character.data() - buffer.data());
    scan.resumeFrom = start;
    const bool last = i + 1 == characters.size();
    if (!cutsClause(character, last ? std::string_view() : characters[i + 1], final)) {
      if (last && holdsAtEnd(character) && !final) return scan;
      continue;
    }
    scan.boundary = stream.extendedBoundary(start + character.size());
    return scan;
  }
  return scan;
}

// A line that opens or closes a fenced block: three or more backticks or tildes after at most some indentation.
struct ClauseFence {
  char marker = 0;
  std::size_t length = 0;
};

std::optional<ClauseFence> clauseFenceOf(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const char marker = line[first];
  if (marker != '`' && marker != '~') return std::nullopt;
  const auto end = line.find_first_not_of(marker, first);
  const std::size_t length = (end == std::string_view::npos ? line.size() : end) - first;
  if (length < 3) return std::nullopt;
  return ClauseFence{marker, length};
}

}  // namespace

std::optional<std::size_t> SemanticSpeechClauseStream::firstBoundary(bool final) const {
  return scanForClauseBoundary(*this, buffer_, 0, final).boundary;
}

std::size_t SemanticSpeechClauseStream::extendedBoundary(std::size_t from) const {
  const std::string_view rest = std::string_view(buffer_).substr(std::min(from, buffer_.size()));
  std::size_t boundary = std::min(from, buffer_.size());
  for (const std::string_view character : text::graphemes(rest)) {
    if (!extendsClause(character)) break;
    boundary += character.size();
  }
  return boundary;
}

void SemanticSpeechClauseStream::emitCandidate(std::string_view candidate, std::vector<SemanticSpeechClause>& clauses) {
  const auto emit = [&](std::string_view text, bool unsafe) {
    std::string spoken = unsafe ? SafeSpeechPolicy::safeMeaning(text, language_)
                                : SafeSpeechPolicy::sanitize(text, std::nullopt, language_);
    if (!isSpeakableClause(spoken)) return;
    clauses.push_back(SemanticSpeechClause{nextSequence_, language_, std::move(spoken)});
    // Sequence numbers skip 0 when they wrap: 0 never names a clause.
    nextSequence_ = nextSequence_ == std::numeric_limits<std::uint64_t>::max() ? 1 : nextSequence_ + 1;
  };
  // A candidate is cut into its lines only around fence lines (a CR LF pair does not end a clause, so one
  // candidate may hold a whole block); text outside a block is spoken, a block's opening becomes the safety
  // sentence once, and the rest of the block, its closing line included, is not spoken at all.
  std::size_t outsideStart = 0;
  std::size_t lineStart = 0;
  while (lineStart < candidate.size()) {
    std::size_t lineEnd = candidate.find_first_of("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = candidate.size();
    std::size_t next = lineEnd;
    while (next < candidate.size() && (candidate[next] == '\r' || candidate[next] == '\n')) ++next;
    const auto fence = clauseFenceOf(candidate.substr(lineStart, lineEnd - lineStart));
    if (openFence_) {
      if (fence && fence->marker == openFence_->marker && fence->length >= openFence_->length) {
        openFence_.reset();
      }
      outsideStart = next;
    } else if (fence) {
      emit(candidate.substr(outsideStart, lineStart - outsideStart), false);
      emit(candidate.substr(lineStart, lineEnd - lineStart), true);
      openFence_ = OpenFence{fence->marker, fence->length};
      outsideStart = next;
    }
    lineStart = next;
  }
  if (!openFence_) emit(candidate.substr(std::min(outsideStart, candidate.size())), false);
}

std::vector<SemanticSpeechClause> SemanticSpeechClauseStream::drainCompleteClauses(bool final) {
  std::vector<SemanticSpeechClause> clauses;
  // What was not yet looked at is walked once, character by character: every clause found is cut from it in
  // place, and the buffer loses its consumed front once, so a delta costs time linear in its size.
  const std::string_view buffer(buffer_);
  const auto offsetOf = [&](std::string_view character) {
    return static_cast<std::size_t>(character.data() - buffer.data());
  };
  text::CharacterCursor cursor(buffer.substr(scanFrom_));
  std::size_t clauseStart = 0;
  std::size_t resumeFrom = scanFrom_;
  std::string_view character = cursor.next();
  std::string_view following = cursor.next();
  while (!character.empty()) {
    resumeFrom = offsetOf(character);
    if (!cutsClause(character, following, final)) {
      if (following.empty() && holdsAtEnd(character) && !final) break;
      character = std::exchange(following, cursor.next());
      continue;
    }
    while (!following.empty() && extendsClause(following)) following = cursor.next();
    const std::size_t boundary = following.empty() ? buffer.size() : offsetOf(following);
    emitCandidate(buffer.substr(clauseStart, boundary - clauseStart), clauses);
    clauseStart = boundary;
    resumeFrom = boundary;
    character = std::exchange(following, cursor.next());
  }
  if (final) {
    if (clauseStart < buffer.size()) emitCandidate(buffer.substr(clauseStart), clauses);
    buffer_.clear();
    scanFrom_ = 0;
    return clauses;
  }
  buffer_.erase(0, clauseStart);
  scanFrom_ = resumeFrom - clauseStart;
  return clauses;
}

}  // namespace roridud

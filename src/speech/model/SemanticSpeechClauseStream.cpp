#include "speech/model/SemanticSpeechClauseStream.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

bool isClauseTerminator(std::string_view character) {
  return character == "…" || character == "." || std::ranges::find(hardClauseTerminators, character) !=
                                                     hardClauseTerminators.end();
}

bool isClauseClosingDelimiter(std::string_view character) {
  return std::ranges::find(clauseClosingDelimiters, character) != clauseClosingDelimiters.end();
}

// A character is white space when its first scalar is (so CR LF is).
bool isClauseWhitespace(std::string_view character) {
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
    const std::size_t after = start + character.size();
    scan.resumeFrom = start;
    const bool last = i + 1 == characters.size();
    if (character == "…") {
      if (last && !final) return scan;
      scan.boundary = stream.extendedBoundary(after);
      return scan;
    }
    if (character == ".") {
      // "3.14" and "a.b" do not cut; a final "." waits for what follows unless the answer ended.
      const bool cuts = last ? final
                             : (isClauseWhitespace(characters[i + 1]) || isClauseClosingDelimiter(characters[i + 1]) ||
                                isClauseTerminator(characters[i + 1]));
      if (!cuts) continue;
      scan.boundary = stream.extendedBoundary(after);
      return scan;
    }
    if (isClauseTerminator(character)) {
      scan.boundary = stream.extendedBoundary(after);
      return scan;
    }
  }
  return scan;
}

}  // namespace

std::optional<std::size_t> SemanticSpeechClauseStream::firstBoundary(bool final) const {
  return scanForClauseBoundary(*this, buffer_, 0, final).boundary;
}

std::size_t SemanticSpeechClauseStream::extendedBoundary(std::size_t from) const {
  const std::string_view rest = std::string_view(buffer_).substr(std::min(from, buffer_.size()));
  std::size_t boundary = std::min(from, buffer_.size());
  for (const std::string_view character : text::graphemes(rest)) {
    if (!isClauseTerminator(character) && !isClauseClosingDelimiter(character) && !isClauseWhitespace(character)) {
      break;
    }
    boundary += character.size();
  }
  return boundary;
}

std::vector<SemanticSpeechClause> SemanticSpeechClauseStream::drainCompleteClauses(bool final) {
  std::vector<SemanticSpeechClause> clauses;
  const auto emit = [&](std::string_view candidate) {
    std::string spoken = SafeSpeechPolicy::unsafeContent(candidate)
                             ? SafeSpeechPolicy::safeMeaning(candidate, language_)
                             : SafeSpeechPolicy::normalizedUnicode(candidate);
    if (!isSpeakableClause(spoken)) return;
    clauses.push_back(SemanticSpeechClause{nextSequence_, language_, std::move(spoken)});
    // Sequence numbers skip 0 when they wrap: 0 never names a clause.
    nextSequence_ = nextSequence_ == std::numeric_limits<std::uint64_t>::max() ? 1 : nextSequence_ + 1;
  };
  while (true) {
    const ClauseScan scan = scanForClauseBoundary(*this, buffer_, scanFrom_, final);
    if (!scan.boundary) {
      scanFrom_ = scan.resumeFrom;
      break;
    }
    emit(std::string_view(buffer_).substr(0, *scan.boundary));
    buffer_.erase(0, *scan.boundary);
    scanFrom_ = 0;
  }
  if (final && !buffer_.empty()) {
    emit(buffer_);
    buffer_.clear();
    scanFrom_ = 0;
  }
  return clauses;
}

}  // namespace roridud

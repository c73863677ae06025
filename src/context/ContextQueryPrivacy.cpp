/*
 * Boils a query down to a few sorted search words. minimumDisclosure redacts sensitive data,
 * lower-cases what is left, splits it with tokens, lets disclosureTerms pick the terms of each
 * token and keeps those that pass eligible. The order matters: the redactor sees the text as
 * typed, and the English words in the tables are lower-case, so they match only after the
 * lower-casing. The functions share nothing but constant tables, so one call does not affect
 * another.
 */
#include "context/ContextQueryPrivacy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"

namespace roridud::ContextQueryPrivacy {
namespace {

constexpr std::array<std::string_view, 20> kStopWords{
    "the", "and", "for", "with", "this", "that", "please", "could", "would", "请帮我",
    "帮我", "一下", "这个", "那个", "然后", "可以", "需要", "请", "把", "将"};
// Longer markers stand before the shorter ones they contain. disclosureTerms blanks them in this
// order, so 永久删除 goes as a whole; with 删除 first, 永久 would be left behind and pass for an object.
constexpr std::array<std::string_view, 10> kDeletionMarkers{"永久删除", "彻底删除", "删除掉", "删除", "删掉",
                                                            "清除", "清空", "移除", "销毁", "抹掉"};
constexpr std::array<std::string_view, 11> kLeadingFillers{"请帮我", "麻烦帮我", "请", "帮我", "麻烦", "立即",
                                                           "马上", "彻底", "把", "将", "给我"};
constexpr std::array<std::string_view, 4> kTrailingFillers{"一下", "掉", "了", "吧"};

// Both boundedHanCommandObject and eligible reject these, so the verb of a request does not become
// a search term.
const std::set<std::string, std::less<>>& commandTerms() {
  static const std::set<std::string, std::less<>> terms{"delete", "drop", "erase", "remove", "destroy",
                                                        "purge",  "clear", "删除", "删掉", "清除",
                                                        "清空",   "移除", "销毁", "抹掉"};
  return terms;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// Covers the unified ideographs, Extension A and the compatibility ideographs; kana, hangul and
// the supplementary planes do not count.
bool hanScalar(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool containsHan(std::string_view text) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(text);
  return scalars && std::ranges::any_of(*scalars, hanScalar);
}

// True for empty text, so a caller has to check the length itself; false for invalid UTF-8.
bool allHan(std::string_view text) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(text);
  return scalars && std::ranges::all_of(*scalars, hanScalar);
}

// Strips politeness and particles around the object of a deletion command; a filler goes only while something
// else is left, so a piece of fillers alone keeps its last one.
std::optional<std::string> boundedHanCommandObject(std::string piece) {
  if (listed(kLeadingFillers, piece) || listed(kTrailingFillers, piece)) return std::nullopt;
  // A pass takes at most one filler from each end, and passes repeat until one takes nothing,
  // since a removal can expose another filler: 麻烦把旧照片一下 becomes 把旧照片, then 旧照片.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view filler : kLeadingFillers) {
      if (filler.size() < piece.size() && piece.starts_with(filler)) {
        piece.erase(0, filler.size());
        stripped = true;
        break;
      }
    }
    for (std::string_view filler : kTrailingFillers) {
      if (filler.size() < piece.size() && piece.ends_with(filler)) {
        piece.erase(piece.size() - filler.size());
        stripped = true;
        break;
      }
    }
  }
  const std::size_t length = text::graphemeCount(piece);
  // An object outside two to eight characters, or with anything but Han in it, is dropped whole
  // rather than shortened.
  if (length < 2 || length > 8 || !allHan(piece) || commandTerms().contains(piece)) return std::nullopt;
  return piece;
}

}  // namespace

std::vector<std::string> disclosureTerms(std::string_view token) {
  // Invalid UTF-8 counts as text without Han and passes here too; eligible rejects it later.
  if (!containsHan(token)) return {std::string(token)};
  std::vector<std::string_view> found;
  for (std::string_view marker : kDeletionMarkers) {
    if (token.find(marker) != std::string_view::npos) found.push_back(marker);
  }
  if (found.empty()) {
    if (text::graphemeCount(token) > 8) return {};
    return {std::string(token)};
  }
  std::string rest(token);
  for (std::string_view marker : found) {
    for (std::size_t at = rest.find(marker); at != std::string::npos; at = rest.find(marker, at + 1)) {
      // A space instead of an erasure keeps the text before and after the command apart as two
      // pieces. It is one byte long, so the search resumes right behind it.
      rest.replace(at, marker.size(), " ");
    }
  }
  std::vector<std::string> terms;
  std::size_t start = 0;
  for (const std::string_view piece : text::graphemes(rest)) {
    // The pieces are views into rest, so the pointer difference is a byte offset; rest must not
    // change during this loop.
    const auto offset = static_cast<std::size_t>(piece.data() - rest.data());
    const std::optional<std::u32string> scalars = text::decodeUtf8(piece);
    if (scalars && !scalars->empty() && text::isWhitespace(scalars->front())) {
      if (offset > start) {
        if (auto object = boundedHanCommandObject(rest.substr(start, offset - start))) terms.push_back(*object);
      }
      start = offset + piece.size();
    }
  }
  // No space follows the last piece, so it is handled here. 请帮我永久删除旧地址 has become "请帮我 旧地址": the
  // first piece is a mere filler, and 旧地址 is returned.
  if (start < rest.size()) {
    if (auto object = boundedHanCommandObject(rest.substr(start))) terms.push_back(*object);
  }
  return terms;
}

namespace {

bool letterOrNumber(std::string_view character) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(character);
  return scalars && !scalars->empty() && (text::isLetter(scalars->front()) || text::isNumber(scalars->front()));
}

std::vector<std::string_view> tokens(std::string_view lowered) {
  // One Han character anywhere sends the whole text to the word splitter, because Han words are
  // not set apart by spaces.
  if (containsHan(lowered)) return text::words(lowered);
  std::vector<std::string_view> runs;
  std::size_t start = 0, end = 0;
  for (const std::string_view character : text::graphemes(lowered)) {
    const auto offset = static_cast<std::size_t>(character.data() - lowered.data());
    if (letterOrNumber(character)) {
      // start equal to end means that no run is open. "wi-fi 6e" gives wi, fi and 6e.
      if (end == start) start = offset;
      end = offset + character.size();
      continue;
    }
    if (end > start) runs.push_back(lowered.substr(start, end - start));
    start = end = offset + character.size();
  }
  if (end > start) runs.push_back(lowered.substr(start, end - start));
  return runs;
}

bool eligible(const std::string& term) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(term);
  // all_of accepts an empty term; the length test rejects it, together with single characters.
  return scalars && std::ranges::all_of(*scalars, text::isAlphanumeric) && text::graphemeCount(term) > 1 &&
         !listed(kStopWords, term) && !commandTerms().contains(term);
}

}  // namespace

std::string minimumDisclosure(std::string_view text) {
  // A secret or a piece of personal data is no search term: whatever the detector finds is gone before the words
  // are taken (a password's value, the digits of a card or a phone number, an address).
  const std::string lowered = text::lowercased(SensitiveDataFilter::redactSensitiveData(text, " "));
  // Canonically equal spellings are one term.
  std::set<std::string> kept;
  for (const std::string_view token : tokens(lowered)) {
    for (const std::string& term : disclosureTerms(token)) {
      if (eligible(term)) kept.insert(text::nfc(term));
    }
  }
  std::string joined;
  std::size_t count = 0;
  for (const std::string& term : kept) {
    // The set iterates in sorted order, so the limit keeps the first twelve terms by sort order,
    // not the first twelve typed.
    if (count++ == maximumTerms) break;
    if (!joined.empty()) joined += ' ';
    joined += term;
  }
  // The cut counts characters, not bytes; it may shorten the last term.
  return std::string(text::graphemePrefix(joined, maximumCharacters));
}

}  // namespace roridud::ContextQueryPrivacy

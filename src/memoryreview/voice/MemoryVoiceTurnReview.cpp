/*
 * Decides whether the speaker's own words ask for the memory change that a tool call proposes, and
 * builds a reviewable record of it only if they do. `make` checks the call, parses its arguments,
 * classifies the transcript by fixed phrases and requires both intents to agree; a forget must
 * also have its identifiers spoken. A refusal at any of these steps gives an empty result with no
 * reason attached. The finished record carries a digest over the proposal, the parsed arguments
 * and the transcript, which `hasValidReceiptBinding` later computes again from the record's own
 * fields.
 */
#include "memoryreview/voice/MemoryVoiceTurnReview.hpp"

#include <array>
#include <set>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

using namespace std::string_view_literals;

// Phrases here must be in the form `normalizedTranscript` produces: lower case, single spaces. The
// curly apostrophe needs its own entries because NFKC leaves U+2019 as it is.
constexpr std::array negations{
    "不要记"sv, "别记"sv, "不用记"sv, "不需要记"sv, "无需记"sv, "不要忘"sv, "别忘"sv, "不能忘"sv, "不准忘"sv,
    "不要删"sv, "别删"sv, "不要删除"sv, "别删除"sv, "don't remember"sv, "do not remember"sv, "don't save"sv,
    "do not save"sv, "never remember"sv, "never save"sv, "don't forget"sv, "do not forget"sv, "never forget"sv,
    "don't delete"sv, "do not delete"sv, "don't remove"sv, "do not remove"sv, "don\u2019t remember"sv,
    "don\u2019t save"sv, "don\u2019t forget"sv, "don\u2019t delete"sv, "don\u2019t remove"sv};
constexpr std::array questions{"你记得"sv, "还记得"sv, "记得吗"sv, "记住了吗"sv, "为什么记"sv, "你忘了"sv,
                               "忘了吗"sv, "忘掉了吗"sv, "删除了吗"sv, "为什么删"sv, "是什么意思"sv, "指的是什么"sv,
                               "do you remember"sv, "did you remember"sv, "why remember"sv, "did you forget"sv,
                               "have you forgotten"sv, "why forget"sv, "what does remember"sv, "what does forget"sv};
// Matched as plain prefixes with no word boundary, since Chinese runs on without spaces: "忘掉" must
// also match when the thing to forget follows directly.
constexpr std::array chineseForget{"请忘掉"sv,       "请你忘掉"sv,     "帮我忘掉"sv,     "麻烦忘掉"sv,
                                   "忘掉"sv,         "忘记这条记忆"sv, "删除这条记忆"sv, "删掉这条记忆"sv,
                                   "从记忆中删除"sv, "从记忆里删除"sv};
// Matched as whole words, so "forget the code" counts and "forgetful people" does not.
constexpr std::array englishForget{"forget"sv,        "please forget"sv,      "delete memory"sv, "delete this memory"sv,
                                   "delete record"sv, "remove memory"sv,      "remove this memory"sv,
                                   "remove record"sv};
constexpr std::array chineseRemember{"请记住"sv,   "请你记住"sv,   "帮我记住"sv,   "麻烦记住"sv, "记住"sv,
                                     "请记一下"sv, "帮我记一下"sv, "记一下"sv,     "请记下来"sv, "帮我记下来"sv,
                                     "记下来"sv,   "存到记忆"sv,   "写入记忆"sv,   "保存到记忆"sv};
constexpr std::array englishRemember{"remember"sv,           "please remember"sv,     "save to memory"sv,
                                     "store in memory"sv,    "save this to memory"sv, "store this in memory"sv,
                                     "save that to memory"sv, "store that in memory"sv};
// The product's name in Latin letters, then in Chinese characters.
constexpr std::array invocationNames{"roridud"sv, "罗瑞德"sv};

// Gives U+0000 for empty or undecodable input, so callers need no separate check.
char32_t firstScalar(std::string_view character) {
  const auto scalars = text::decodeUtf8(character);
  return scalars && !scalars->empty() ? scalars->front() : U'\0';
}

// `text` begins with `phrase` as whole characters; the rest after it.
std::optional<std::string_view> afterPrefix(std::string_view text, std::string_view phrase) {
  if (!text.starts_with(phrase)) return std::nullopt;
  // A byte match may stop in the middle of a character. With "forget" followed by a combining
  // accent, the sixth character is "t" plus the accent, so the six-character prefix is longer than
  // the phrase and the match is refused.
  if (text::graphemePrefix(text, text::graphemeCount(phrase)) != phrase) return std::nullopt;
  return text.substr(phrase.size());
}

// Followed by the end, white space, or one of ",.:;!?-": a whole word, not the start of a longer one.
bool endsAWord(std::string_view rest) {
  if (rest.empty()) return true;
  const std::string_view next = text::graphemePrefix(rest, 1);
  // The size test limits the punctuation search to one-byte characters; a longer cluster that
  // merely begins with a full stop does not end the word.
  return text::isWhitespace(firstScalar(next)) || (next.size() == 1 && ",.:;!?-"sv.find(next[0]) != std::string_view::npos);
}

template <std::size_t N>
bool startsWithAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const std::string_view phrase : phrases) {
    if (afterPrefix(text, phrase)) return true;
  }
  return false;
}

template <std::size_t N>
bool startsWithWord(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const std::string_view phrase : phrases) {
    if (const auto rest = afterPrefix(text, phrase); rest && endsAWord(*rest)) return true;
  }
  return false;
}

// Removes at most one leading name and the separators behind it, so that the command phrases can
// be matched at the very start. No separator is required after the name, and a name later in the
// sentence stays.
std::string_view strippingInvocation(std::string_view text) {
  for (const std::string_view name : invocationNames) {
    const auto rest = afterPrefix(text, name);
    if (!rest) continue;
    std::string_view left = *rest;
    while (!left.empty()) {
      const std::string_view next = text::graphemePrefix(left, 1);
      const bool separator = text::isWhitespace(firstScalar(next)) || next == "," || next == "\uff0c" ||
                             next == ":" || next == "\uff1a" || next == "-" || next == "\u2014";
      if (!separator) break;
      left.remove_prefix(next.size());
    }
    return left;
  }
  return text;
}

// NFKC, lower case, white space runs as one space, trimmed.
std::string normalizedTranscript(std::string_view transcript) {
  // Undecodable text becomes an empty string, which `classify` refuses.
  const auto scalars = text::decodeUtf8(text::lowercased(text::nfkc(transcript)));
  if (!scalars) return {};
  std::string collapsed;
  bool inSpace = false;
  for (const char32_t c : *scalars) {
    if (text::isWhitespace(c)) {
      // One space stands for a whole run, so "do  not" and a line break between the words both
      // match the listed "do not …" phrases.
      if (!inSpace) collapsed += ' ';
      inSpace = true;
      continue;
    }
    inSpace = false;
    text::appendUtf8(collapsed, c);
  }
  return std::string(text::trimmed(collapsed));
}

bool acceptableScalar(char32_t c) {
  static const std::set<char32_t> bidirectional{0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                                0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  if (c < 32 || c == 127 || text::isControl(c) || text::isFormat(c)) return false;
  // U+2028 and U+2029 are separators in Unicode, not controls or format characters, so they must
  // be named here to keep a field on one line.
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
  return !bidirectional.contains(c);
}

// Empty text has no character to refuse, so callers that need content test for emptiness
// themselves.
bool validSingleLineReviewField(std::string_view text) {
  const auto scalars = text::decodeUtf8(text);
  return scalars && std::ranges::all_of(*scalars, acceptableScalar);
}

// The limit counts UTF-8 bytes, not characters.
bool validOpaqueIdentifier(std::string_view text, std::size_t maximumBytes) {
  return !text.empty() && text.size() <= maximumBytes && validSingleLineReviewField(text);
}

// Case- and diacritic-insensitive: decomposed, combining marks dropped, case-folded.
std::string folded(std::string_view text) {
  // Decomposing splits an accented letter into base and mark, so the loop can drop the mark:
  // "Café" ends up as "cafe". Both sides of a comparison must pass through here.
  const auto scalars = text::decodeUtf8(text::nfd(text::nfkc(text)));
  if (!scalars) return {};
  std::string kept;
  for (const char32_t c : *scalars) {
    // Whatever counts as alphanumeric but is neither letter nor number is taken for a combining
    // mark.
    const bool mark = !text::isLetter(c) && !text::isNumber(c) && text::isAlphanumeric(c);
    if (!mark) text::appendUtf8(kept, c);
  }
  return text::nfc(text::caseFolded(kept));
}

// An empty neighbour gives false, so the start and end of the text count as identifier boundaries.
// The ASCII test comes before the cast to `char`, which would otherwise cut a wide scalar down to
// an unrelated byte.
bool isOpaqueIdentifierContinuation(std::string_view character) {
  const auto scalars = text::decodeUtf8(character);
  if (!scalars) return false;
  return std::ranges::any_of(*scalars, [](char32_t c) {
    return text::isAlphanumeric(c) || (c < 128 && "_-.:/"sv.find(static_cast<char>(c)) != std::string_view::npos);
  });
}

// The value must be null or a string, which `arguments` checks first. A blank string becomes an
// empty string, not an absent one, and `validOpaqueIdentifier` then refuses it.
std::optional<std::string> trimmedOrNone(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return std::string(text::trimmed(value.get<std::string>()));
}

// The transcript enters only as its own hash. An absent identifier is written as null, so it
// differs from an empty one, and the counters are written as decimal strings.
std::string digestMaterial(const AgentToolReviewProposal& review, const MemoryVoiceTurnReview::Arguments& arguments,
                           const std::string& transcript) {
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  const json::Value material{
      {"schema", "roridud.memory.voice-review.v1"},
      {"identity",
       json::Value{{"conversation_id", review.identity.conversationID()},
                   {"turn_id", review.identity.turnID()},
                   {"generation", std::to_string(review.identity.generation())},
                   {"round", std::to_string(review.identity.round())},
                   {"attempt_id", review.identity.attemptID()}}},
      {"request_id", review.proposal.requestID},
      {"privacy_epoch", std::to_string(review.privacyEpoch)},
      {"authoritative_transcript_sha256", crypto::sha256Hex(transcript)},
      {"intent", std::string(rawValue(arguments.intent))},
      {"content", arguments.exactContent},
      {"destination_source_id", optional(arguments.destinationSourceID)},
      {"namespace", arguments.namespaceName},
      {"scope", std::string(rawValue(arguments.scope))},
      {"sensitivity", std::string(rawValue(arguments.sensitivity))},
      {"retention", arguments.retention},
      {"record_id", optional(arguments.exactRecordID)}};
  // These exact bytes are hashed: changing a key, a value's format or this option changes the
  // digest, and records made earlier no longer verify.
  return json::write(material, {.escapeSlashes = false});
}

// The digest of the material; empty when it cannot be encoded.
std::string receiptDigestOf(const AgentToolReviewProposal& review, const MemoryVoiceTurnReview::Arguments& arguments,
                            const std::string& transcript) {
  try {
    return crypto::sha256Hex(digestMaterial(review, arguments, transcript));
  } catch (const std::exception&) {
    // Both callers treat the empty string as failure, so an encoding error can never pass for a
    // digest.
    return {};
  }
}

// Upper-case hex is refused.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<ExplicitMemoryIntent> ExplicitMemoryVoiceRequest::classify(std::string_view transcript) {
  const std::string normalized = normalizedTranscript(transcript);
  // Measured in bytes after normalization, which can change the length.
  if (normalized.empty() || normalized.size() > 65'536) return std::nullopt;
  // A negation anywhere refuses the whole transcript, even behind a valid command: "remember:
  // don't forget the keys" gives no intent, because "don't forget" is found first.
  for (const std::string_view phrase : negations) {
    if (normalized.find(phrase) != std::string::npos) return std::nullopt;
  }
  for (const std::string_view phrase : questions) {
    if (normalized.find(phrase) != std::string::npos) return std::nullopt;
  }
  // From here on only the opening counts: "i remember paris" has no command at its start and falls
  // through to no intent.
  const std::string_view command = strippingInvocation(normalized);
  // Forget is decided before remember.
  if (startsWithAny(command, chineseForget) || startsWithWord(command, englishForget)) {
    return ExplicitMemoryIntent::forget;
  }
  if (startsWithAny(command, chineseRemember)) return ExplicitMemoryIntent::remember;
  // In this Chinese word order the object stands between "把" and the verb, so the verb cannot be
  // matched as a prefix. "把门牌号记住" is accepted because "记住" lies within the first 48 characters.
  // Only remember verbs are sought here.
  if (afterPrefix(command, "把")) {
    const std::string_view opening = text::graphemePrefix(command, 48);
    for (const std::string_view phrase : {"记住"sv, "记下来"sv, "存到记忆"sv, "写入记忆"sv}) {
      if (opening.find(phrase) != std::string_view::npos) return ExplicitMemoryIntent::remember;
    }
  }
  if (startsWithWord(command, englishRemember)) return ExplicitMemoryIntent::remember;
  return std::nullopt;
}

// Finds the identifier only where it stands alone: "rec_12" is not found in "rec_123" or
// "rec_12.b". Case and accents are ignored on both sides.
bool transcriptExplicitlyContains(std::string_view transcript, std::string_view needle) {
  const std::string haystack = folded(transcript);
  const std::string wanted = folded(needle);
  // An empty needle would match at every position, so it is refused before the search.
  if (haystack.empty() || wanted.empty()) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t start = haystack.find(wanted, from);
    if (start == std::string::npos) return false;
    const std::size_t end = start + wanted.size();
    const std::string_view before = text::graphemeSuffix(std::string_view(haystack).substr(0, start), 1);
    const std::string_view after = text::graphemePrefix(std::string_view(haystack).substr(end), 1);
    if (!isOpaqueIdentifierContinuation(before) && !isOpaqueIdentifierContinuation(after)) return true;
    if (end == haystack.size()) return false;
    // A later occurrence may still stand alone, so the search goes on behind the failed one.
    // `wanted` is not empty, so each round moves forward and the loop ends.
    from = end;
  }
}

std::optional<MemoryVoiceTurnReview::Arguments> MemoryVoiceTurnReview::arguments(const JSONValue& value) {
  const json::Value& object = value.value();
  // Exactly eight members, together with the check for each of the eight names, means an unknown
  // extra key refuses the whole object.
  if (!object.is_object() || object.size() != 8) return std::nullopt;
  for (const char* key : {"content", "destination_source_id", "intent", "namespace", "record_id", "retention", "scope",
                          "sensitivity"}) {
    if (!object.contains(key)) return std::nullopt;
  }
  // Types are settled before any `get<std::string>()` below, which would throw on another type.
  for (const char* key : {"content", "intent", "namespace", "retention", "scope", "sensitivity"}) {
    if (!object.at(key).is_string()) return std::nullopt;
  }
  for (const char* key : {"destination_source_id", "record_id"}) {
    if (!object.at(key).is_null() && !object.at(key).is_string()) return std::nullopt;
  }
  Arguments parsed;
  const std::string intent = object.at("intent").get<std::string>();
  if (intent != "remember" && intent != "forget") return std::nullopt;
  parsed.intent = intent == "remember" ? ExplicitMemoryIntent::remember : ExplicitMemoryIntent::forget;
  const auto scope = fromRawValue<MemoryScope>(object.at("scope").get<std::string>());
  const auto sensitivity = fromRawValue<MemorySensitivity>(object.at("sensitivity").get<std::string>());
  if (!scope || !sensitivity) return std::nullopt;
  parsed.scope = *scope;
  parsed.sensitivity = *sensitivity;
  parsed.exactContent = std::string(text::trimmed(object.at("content").get<std::string>()));
  parsed.namespaceName = std::string(text::trimmed(object.at("namespace").get<std::string>()));
  parsed.retention = std::string(text::trimmed(object.at("retention").get<std::string>()));
  // Content may span several lines, so it is checked for valid UTF-8 but not as a single-line
  // field. Limits apply to the trimmed text.
  if (parsed.exactContent.empty() || parsed.exactContent.size() > 16'384 || !text::isValidUtf8(parsed.exactContent)) {
    return std::nullopt;
  }
  if (parsed.namespaceName.empty() || parsed.namespaceName.size() > 128 ||
      !validSingleLineReviewField(parsed.namespaceName)) {
    return std::nullopt;
  }
  if (parsed.retention.empty() || parsed.retention.size() > 256 || !validSingleLineReviewField(parsed.retention)) {
    return std::nullopt;
  }
  parsed.destinationSourceID = trimmedOrNone(object.at("destination_source_id"));
  parsed.exactRecordID = trimmedOrNone(object.at("record_id"));
  if (parsed.destinationSourceID && !validOpaqueIdentifier(*parsed.destinationSourceID, 128)) return std::nullopt;
  if (parsed.exactRecordID && !validOpaqueIdentifier(*parsed.exactRecordID, 256)) return std::nullopt;
  // A remember may name a destination but not an existing record.
  if (parsed.intent == ExplicitMemoryIntent::remember && parsed.exactRecordID) return std::nullopt;
  // A forget needs both identifiers; `make` relies on this when it dereferences them.
  if (parsed.intent == ExplicitMemoryIntent::forget &&
      (!parsed.destinationSourceID || !parsed.exactRecordID || parsed.exactRecordID->size() < 8)) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<MemoryVoiceTurnReview> MemoryVoiceTurnReview::make(const AgentToolReviewProposal& review,
                                                                 std::string authoritativeTranscript) {
  const AgentLoopToolCallProposal& call = review.proposal;
  if (call.capabilityID != "memory.write.v1" || call.name != "propose_memory_mutation") return std::nullopt;
  if (call.actionClass != AgentLoopActionClass::proposal) return std::nullopt;
  // "tool_" is five bytes long, and testing it first guarantees that `substr(5)` stays within the
  // string.
  if (!call.requestID.starts_with("tool_") || !isLowerHexDigest(std::string_view(call.requestID).substr(5))) {
    return std::nullopt;
  }
  const std::optional<Arguments> parsed = arguments(call.arguments);
  if (!parsed) return std::nullopt;
  // A transcript without an intent compares unequal to either one, so this line refuses both a
  // missing and a contradicting request.
  if (ExplicitMemoryVoiceRequest::classify(authoritativeTranscript) != parsed->intent) return std::nullopt;
  // The identifiers must occur in the transcript itself, so a call cannot pick a record the
  // speaker did not name. For a remember, the destination is not compared with the transcript.
  if (parsed->intent == ExplicitMemoryIntent::forget &&
      (!transcriptExplicitlyContains(authoritativeTranscript, *parsed->destinationSourceID) ||
       !transcriptExplicitlyContains(authoritativeTranscript, *parsed->exactRecordID))) {
    return std::nullopt;
  }
  // Must come before the transcript is moved into the result. It covers the trimmed values, the
  // same ones the record stores, so they can be hashed again later.
  std::string digest = receiptDigestOf(review, *parsed, authoritativeTranscript);
  if (digest.empty()) return std::nullopt;
  return MemoryVoiceTurnReview{
      review,
      parsed->intent == ExplicitMemoryIntent::remember ? MemoryCardMutation::write : MemoryCardMutation::forget,
      parsed->exactContent,
      parsed->destinationSourceID,
      parsed->namespaceName,
      parsed->scope,
      parsed->sensitivity,
      MemoryRetentionDisclosure{parsed->retention},
      parsed->exactRecordID,
      std::move(authoritativeTranscript),
      std::move(digest)};
}

bool MemoryVoiceTurnReview::hasValidReceiptBinding() const {
  // Filled by position, so the order must follow the fields of `Arguments`. Any mutation other
  // than write is read as forget.
  const Arguments rebuilt{mutation == MemoryCardMutation::write ? ExplicitMemoryIntent::remember
                                                                : ExplicitMemoryIntent::forget,
                          exactContent,
                          destinationSourceID,
                          namespaceName,
                          scope,
                          sensitivity,
                          retention.humanReadable,
                          exactRecordID};
  const std::string computed = receiptDigestOf(review, rebuilt, authoritativeTranscript);
  // Without the emptiness test, a failed computation would match a record whose digest is empty.
  return !computed.empty() && computed == receiptDigest;
}

bool isValidSingleLineReviewField(std::string_view text) { return validSingleLineReviewField(text); }

// Judges the arguments alone; the same arguments can still be refused in `review` once the
// transcript is compared.
bool MemoryVoiceTurnReviewer::acceptsArguments(const JSONValue& arguments) const {
  return MemoryVoiceTurnReview::arguments(arguments).has_value();
}

// Null stands for every refusal by `make`. The transcript is copied because the record keeps its
// own, and the shared record is const, so its holders cannot alter what the digest covers.
std::shared_ptr<const MemoryVoiceTurnReview> MemoryVoiceTurnReviewer::review(
    const AgentToolReviewProposal& review, std::string_view authoritativeTranscript) const {
  auto made = MemoryVoiceTurnReview::make(review, std::string(authoritativeTranscript));
  if (!made) return nullptr;
  return std::make_shared<const MemoryVoiceTurnReview>(std::move(*made));
}

}  // namespace roridud

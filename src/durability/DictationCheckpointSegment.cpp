/*
 * Turns checkpoint segments and the slots holding them into JSON values and back, and writes a
 * slot as text. One helper builds the segment object both with and without audio, so the two forms
 * share their other members. The text writer uses the form without audio as a shell and splices
 * the escaped Base64 into it, which must give the same characters as writing the full object.
 * Reading mirrors writing: members written only when present are read as optional, the rest as
 * required.
 */
#include "durability/DictationCheckpointSegment.hpp"

#include <algorithm>
#include <string_view>

#include "base/Base64.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "durability/DictationCheckpointJson.hpp"

namespace roridud {

namespace {

// The segment's object; without its audio the "pcm16" member holds the empty string.
json::Value checkpointSegmentObject(const DictationCheckpointSegment& segment, bool withAudio) {
  json::Value object{{"schemaVersion", segment.schemaVersion},
                     {"id", checkpoint_json::fromUuid(segment.id)},
                     {"sessionID", checkpoint_json::fromUuid(segment.sessionID)},
                     {"sequence", segment.sequence},
                     {"kind", rawValueJson(segment.kind)},
                     {"appName", segment.appName},
                     {"createdAt", json::fromDate(segment.createdAt)},
                     {"state", rawValueJson(segment.state)},
                     {"attemptCount", segment.attemptCount},
                     {"nextAttemptAt", json::fromDate(segment.nextAttemptAt)}};
  // Assigned, not listed above: an initializer list would copy the Base64 text of minutes of audio.
  object["pcm16"] = withAudio ? json::fromData(segment.pcm16.view()) : json::Value("");
  // An empty optional leaves its key out instead of writing a null, and fromJson takes a missing
  // key as an empty optional.
  if (segment.transcript) object["transcript"] = segment.transcript->toJson();
  if (segment.stagedExactDeliveryText) object["stagedExactDeliveryText"] = *segment.stagedExactDeliveryText;
  return object;
}

// Base64 of the audio as the canonical writer writes it inside a string: every "/" escaped.
void appendEscapedBase64(std::string& out, ByteView bytes) {
  const std::string plain = base64::encode(bytes);
  // Each "/" becomes two characters, so the count of slashes is added to the plain length; the
  // slack leaves room for text the caller appends afterwards.
  out.reserve(out.size() + plain.size() + static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '/')) + 64);
  std::string_view rest = plain;
  // For "ab/c/d" the loop appends "ab", "\/", "c" and "\/", and leaves "d" for the append after
  // it. Text without a slash skips the loop and is appended whole.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    out.append(rest.substr(0, slash));
    out.append("\\/");
    rest.remove_prefix(slash + 1);
  }
  out.append(rest);
}

}  // namespace

json::Value DictationCheckpointSegment::toJson() const { return checkpointSegmentObject(*this, true); }

DictationCheckpointSegment DictationCheckpointSegment::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationCheckpointSegment segment;
  segment.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  segment.id = checkpoint_json::uuidMember(value, "id");
  segment.sessionID = checkpoint_json::uuidMember(value, "sessionID");
  segment.sequence = json::get<std::int64_t>(value, "sequence");
  segment.kind = rawValueFromJson<DictationCheckpointSegmentKind>(json::member(value, "kind"));
  // Read as a required member, which is why the form without audio still writes "pcm16" as an
  // empty string instead of dropping the key.
  segment.pcm16 = json::get<Bytes>(value, "pcm16");
  segment.appName = json::get<std::string>(value, "appName");
  segment.createdAt = json::get<Date>(value, "createdAt");
  segment.state = rawValueFromJson<DictationCheckpointSegmentState>(json::member(value, "state"));
  segment.attemptCount = json::get<std::int64_t>(value, "attemptCount");
  segment.nextAttemptAt = json::get<Date>(value, "nextAttemptAt");
  if (const json::Value* transcript = json::optionalMember(value, "transcript")) {
    segment.transcript = DictationCheckpointTranscript::fromJson(*transcript);
  }
  segment.stagedExactDeliveryText = json::getOptional<std::string>(value, "stagedExactDeliveryText");
  return segment;
}

// The two text members are compared through sameText, the others with their own ==. A member added
// to the struct has to be added here by hand, or segments differing only in it will compare equal.
bool operator==(const DictationCheckpointSegment& a, const DictationCheckpointSegment& b) {
  return a.schemaVersion == b.schemaVersion && a.id == b.id && a.sessionID == b.sessionID &&
         a.sequence == b.sequence && a.kind == b.kind && a.pcm16 == b.pcm16 && sameText(a.appName, b.appName) &&
         a.createdAt == b.createdAt && a.state == b.state && a.attemptCount == b.attemptCount &&
         a.nextAttemptAt == b.nextAttemptAt && a.transcript == b.transcript &&
         sameText(a.stagedExactDeliveryText, b.stagedExactDeliveryText);
}

json::Value DictationCheckpointSlot::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion}};
  if (segment) object["segment"] = segment->toJson();
  return object;
}

json::Value DictationCheckpointSlot::toJsonWithoutAudio() const {
  json::Value object{{"schemaVersion", schemaVersion}};
  if (segment) object["segment"] = checkpointSegmentObject(*segment, false);
  return object;
}

std::string DictationCheckpointSlot::canonicalJSON() const {
  // A free slot has no audio to splice in, so the ordinary writer does the whole job.
  if (!segment) return json::write(toJson());
  const std::string shell =
      json::write(json::Value{{"schemaVersion", schemaVersion}, {"segment", checkpointSegmentObject(*segment, false)}});
  // Keys are sorted, so the audio's member follows another member; inside a string every quotation mark is
  // escaped, so this exact text can only be the member itself.
  static constexpr std::string_view emptyAudio = R"(,"pcm16":"")";
  const std::size_t at = shell.find(emptyAudio);
  // Without a place to splice, the ordinary writer produces the text; the result is the same and
  // only the saving on the audio is lost.
  if (at == std::string::npos) return json::write(toJson());
  // The searched text is 11 characters long, so at + 10 is the index of its closing quotation
  // mark. The Base64 goes in just before that mark.
  const std::size_t valueStart = at + emptyAudio.size() - 1;
  std::string out;
  // Base64 takes 4 characters for 3 bytes, and the division by 24 adds room for escaped slashes:
  // 14,400,000 bytes give 19,200,000 plus 600,000 characters. A low estimate costs a reallocation,
  // not correctness, since appendEscapedBase64 reserves by the real slash count.
  out.reserve(shell.size() + segment->pcm16.size() / 3 * 4 + segment->pcm16.size() / 24 + 16);
  out.append(shell, 0, valueStart);
  appendEscapedBase64(out, segment->pcm16.view());
  // The rest of the shell starts with the closing quotation mark of the audio's string.
  out.append(shell, valueStart, std::string::npos);
  return out;
}

DictationCheckpointSlot DictationCheckpointSlot::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationCheckpointSlot slot;
  slot.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  if (const json::Value* segment = json::optionalMember(value, "segment")) {
    slot.segment = DictationCheckpointSegment::fromJson(*segment);
  }
  return slot;
}

}  // namespace roridud

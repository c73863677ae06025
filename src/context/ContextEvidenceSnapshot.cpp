/*
 * Turns hits and source availability rows into a sealed snapshot, and hands its contents out only
 * to the matching owner and privacy epoch. Sealing validates and sorts the input, checks that rows
 * and hits agree, draws opaque identifiers, and stores a SHA-256 digest of a canonical JSON
 * document. Both ways of reading the contents first rebuild that document and compare digests, so
 * sealing and reading must serialize identically. The gateway projection then copies out only
 * opaque identifiers, text, states and counts. Failures are thrown as coded errors, and no partly
 * built snapshot is returned.
 */
#include "context/ContextEvidenceSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/RandomSource.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

using Code = ContextEvidenceSnapshotErrorCode;
namespace fail = context_evidence_snapshot_error;

// Part of the hashed document, so changing this string changes the digest of every snapshot.
constexpr std::string_view kSchema = "roridud.context-evidence-snapshot.v1";

// Covers directional marks, embeddings, overrides and isolates, the byte order mark and the
// interlinear annotation marks. Such characters can change how text appears without being seen
// themselves.
bool invisibleMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Throws at the first broken rule, with the field's name but not its content in the error. Size is
// counted in UTF-8 bytes, not characters, and is checked before the text is decoded.
void validateText(std::string_view text, std::string_view field, std::size_t maximumBytes, bool allowsEmpty,
                  bool allowsLineFeeds) {
  if (text.empty()) {
    if (allowsEmpty) return;
    throw fail::emptyField(field);
  }
  if (text.size() > maximumBytes) throw fail::fieldTooLarge(field);
  const std::optional<std::u32string> scalars = text::decodeUtf8(text);
  // Requiring NFC here lets later code compare and key validated text by its bytes. Text that is
  // not empty decodes to at least one scalar, so front() and back() below are defined.
  if (!scalars || !text::isNfc(text)) throw fail::invalidField(field);
  if (text::isWhitespaceOrNewline(scalars->front()) || text::isWhitespaceOrNewline(scalars->back())) {
    throw fail::invalidField(field);
  }
  for (char32_t c : *scalars) {
    // Only the line feed is exempt; a carriage return goes on to the control check even in
    // multi-line fields.
    if (c == U'\n' && allowsLineFeeds) continue;
    if (text::isControl(c) || text::isFormat(c) || text::isUnassigned(c) || invisibleMark(c)) {
      throw fail::invalidField(field);
    }
  }
}

void validateIdentifier(std::string_view text, std::string_view field, std::size_t maximumBytes) {
  validateText(text, field, maximumBytes, false, false);
}

void validateOpaqueID(std::string_view id, ContextEvidenceOpaqueIDKind kind) {
  const std::string_view prefix = opaqueIDPrefix(kind);
  // The prefix test must come before the subtraction and substr, since an identifier shorter than
  // its prefix would wrap the unsigned length. With "ctxev_", 16 to 90 lowercase hex digits may
  // follow, as the whole is capped at 96 bytes.
  const bool valid = id.size() <= 96 && id.starts_with(prefix) && id.size() - prefix.size() >= 16 &&
                     std::ranges::all_of(id.substr(prefix.size()),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!valid) throw fail::invalidField("opaque_id");
}

void validate(const ContextSourceAvailability& row) {
  validateIdentifier(row.sourceID, "source_availability.source_id", 256);
  // Only the range is checked here; seal compares the count with the hits actually supplied.
  if (row.resultCount < 0 || row.resultCount > 50) throw fail::invalidField("source_availability.result_count");
  validateText(row.detail, "source_availability.detail", 2048, true, true);
}

void validate(const ContextHit& hit) {
  validateIdentifier(hit.sourceID, "evidence.source_id", 256);
  validateIdentifier(hit.recordID, "evidence.record_id", 512);
  validateIdentifier(hit.dataClass, "evidence.data_class", 128);
  validateText(hit.untrustedText, "evidence.untrusted_text", 8192, false, true);
  if (!std::isfinite(hit.relevance)) throw fail::invalidField("evidence.relevance");
  // Plain byte equality is enough because both hit identifiers have just been validated as NFC. A
  // citation spelled in another normalization form is therefore refused.
  if (hit.citation.sourceID != hit.sourceID || hit.citation.recordID != hit.recordID) {
    throw fail::invalidField("evidence.citation");
  }
  validateIdentifier(hit.citation.locator, "evidence.citation.locator", 2048);
  validateText(hit.citation.label, "evidence.citation.label", 1024, false, true);
  validateText(hit.provenance, "evidence.provenance", 2048, true, true);
  if (!std::isfinite(hit.retrievedAt.sinceReference)) throw fail::invalidField("evidence.timestamp");
  if (hit.validUntil) {
    if (!std::isfinite(hit.validUntil->sinceReference)) throw fail::invalidField("evidence.timestamp");
    // Validity must end strictly after retrieval. No clock is consulted, so a hit that has expired
    // since it was retrieved can still be sealed.
    if (!(*hit.validUntil > hit.retrievedAt)) throw fail::invalidField("evidence.valid_until");
  }
  // itemObject writes the policy as constants instead of reading it from the hit, so the hashed
  // document relies on this check to match the hit.
  if (!hit.policy.isCanonical()) throw fail::invalidField("evidence.policy");
}

// Canonically equal texts order alike; each hit's key is normalized once, not at every comparison.
void sortCanonically(std::vector<ContextHit>& hits) {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  // Sorts keys paired with indices, then moves each hit once into its new place. This runs before
  // validation, so the keys cannot assume that the texts are already NFC.
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const ContextHit& h = hits[i];
    keys.emplace_back(Key{text::nfc(h.sourceID), text::nfc(h.recordID), text::nfc(h.citation.locator),
                          text::nfc(h.untrustedText)},
                      i);
  }
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ContextHit> sorted;
  sorted.reserve(hits.size());
  for (const auto& key : keys) sorted.push_back(std::move(hits[key.second]));
  hits = std::move(sorted);
}

// An unset generator yields an empty string, which fails validation as it lacks the prefix. The
// caller passes one set for the whole snapshot, so a repeated identifier is refused instead of
// linking two things.
std::string drawn(const ContextEvidenceOpaqueIDSource& idSource, ContextEvidenceOpaqueIDKind kind,
                  std::set<std::string>& drawnBefore) {
  std::string id = idSource.next ? idSource.next(kind) : std::string();
  validateOpaqueID(id, kind);
  if (!drawnBefore.insert(id).second) throw fail::duplicateValue("opaque_id");
  return id;
}

// Holds the real identifiers beside the opaque ones, so it feeds the local digest and not the
// projection. A missing expiry is written as null, which keeps the key present.
json::Value itemObject(const ContextEvidenceLocalItem& item) {
  const ContextHit& hit = item.hit;
  return json::Value{
      {"citation",
       {{"label", hit.citation.label},
        {"locator", hit.citation.locator},
        {"record_id", hit.citation.recordID},
        {"source_id", hit.citation.sourceID}}},
      {"data_class", hit.dataClass},
      {"evidence_id", item.evidenceID},
      {"opaque_source_id", item.opaqueSourceID},
      {"policy",
       {{"may_approve", false},
        {"may_cause_side_effects", false},
        {"may_change_policy", false},
        {"may_create_permanent_memory", false},
        {"placement", UntrustedContextPolicy::untrustedUserContext}}},
      {"provenance", hit.provenance},
      {"record_id", hit.recordID},
      {"relevance", hit.relevance},
      {"retrieved_at_unix", hit.retrievedAt.unixSeconds()},
      {"source_id", hit.sourceID},
      {"untrusted_text", hit.untrustedText},
      {"valid_until_unix", hit.validUntil ? json::Value(hit.validUntil->unixSeconds()) : json::Value(nullptr)}};
}

}  // namespace

// The generator and the validator both take the prefix from here, so they stay in step. The
// prefixes differ, so valid identifiers of two kinds cannot be equal.
std::string_view opaqueIDPrefix(ContextEvidenceOpaqueIDKind kind) {
  switch (kind) {
    case ContextEvidenceOpaqueIDKind::snapshot: return "ctxsnap_";
    case ContextEvidenceOpaqueIDKind::evidence: return "ctxev_";
    case ContextEvidenceOpaqueIDKind::source: return "ctxsrc_";
  }
  return "";
}

ContextEvidenceOpaqueIDSource ContextEvidenceOpaqueIDSource::hostRandom() {
  return {[](ContextEvidenceOpaqueIDKind kind) {
    Bytes uuid = crypto::systemRandomSource().bytes(16);
    // These two lines set the version 4 and variant bits of a UUID, leaving 122 random bits. For a
    // byte of 0xFF, the first gives 0x4F and the second 0xBF.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return std::string(opaqueIDPrefix(kind)) + hex::encode(uuid);
  }};
}

std::string_view describe(ContextEvidenceSnapshotErrorCode code) {
  switch (code) {
    case Code::ownerMismatch: return "The evidence snapshot belongs to a different local owner.";
    case Code::privacyEpochMismatch: return "The evidence snapshot belongs to a retired privacy epoch.";
    case Code::missingSourceAvailability: return "Every evidence item must have an exact source availability record.";
    case Code::sealMismatch: return "The immutable evidence snapshot seal is invalid.";
    case Code::canonicalizationFailed: return "The evidence snapshot could not be canonicalized.";
    // These four codes have no fixed text, because their messages name a field and are built by
    // the functions below.
    case Code::emptyField:
    case Code::fieldTooLarge:
    case Code::invalidField:
    case Code::duplicateValue: return "";
  }
  return "";
}

namespace context_evidence_snapshot_error {
// The field name opens the message: "owner_id" gives "owner_id cannot be empty." The three
// functions after it work the same way.
ContextEvidenceSnapshotError emptyField(std::string_view field) {
  return {Code::emptyField, std::string(field) + " cannot be empty."};
}
ContextEvidenceSnapshotError fieldTooLarge(std::string_view field) {
  return {Code::fieldTooLarge, std::string(field) + " exceeds its bounded size."};
}
ContextEvidenceSnapshotError invalidField(std::string_view field) {
  return {Code::invalidField, std::string(field) + " is invalid."};
}
ContextEvidenceSnapshotError duplicateValue(std::string_view field) {
  return {Code::duplicateValue, std::string(field) + " contains a duplicate value."};
}
}  // namespace context_evidence_snapshot_error

// Takes its arguments by value and moves them into the snapshot. All checks on rows and hits
// finish before the first identifier is drawn, so rejected input uses up none.
ContextEvidenceSnapshot ContextEvidenceSnapshot::seal(std::string ownerID, std::uint64_t privacyEpoch,
                                                      std::vector<ContextHit> hits,
                                                      std::vector<ContextSourceAvailability> sourceAvailability,
                                                      const ContextEvidenceOpaqueIDSource& idSource) {
  validateIdentifier(ownerID, "owner_id", 256);
  if (privacyEpoch > maximumPrivacyEpoch) throw fail::invalidField("privacy_epoch");
  // Both sizes are checked before sorting, which bounds the normalization and comparison work that
  // follows.
  if (sourceAvailability.size() > maximumRows) throw fail::fieldTooLarge("source_availability");
  if (hits.size() > maximumItems) throw fail::fieldTooLarge("evidence");

  // Rows are not validated yet, so the comparison normalizes them itself. Sorting rows and hits
  // makes their stored order independent of the order in which they arrived.
  std::ranges::stable_sort(sourceAvailability, [](const auto& a, const auto& b) {
    return text::nfc(a.sourceID) < text::nfc(b.sourceID);
  });
  // Row sources are NFC once validated, so their bytes key the counts.
  std::map<std::string, std::size_t> hitsOfSource;
  for (const ContextSourceAvailability& row : sourceAvailability) {
    validate(row);
    // Starts each source at zero hits; a failed insertion means that two rows name the same
    // source.
    if (!hitsOfSource.emplace(row.sourceID, 0).second) throw fail::duplicateValue("source_availability.source_id");
  }

  sortCanonically(hits);
  std::set<std::pair<std::string, std::string>> records;
  std::set<std::string> locators;
  std::size_t totalBytes = 0;
  for (const ContextHit& hit : hits) {
    validate(hit);
    const auto count = hitsOfSource.find(hit.sourceID);
    // A hit must have a row for its source, even though a row may have no hits.
    if (count == hitsOfSource.end()) throw ContextEvidenceSnapshotError(Code::missingSourceAvailability);
    if (!records.emplace(hit.sourceID, hit.recordID).second) throw fail::duplicateValue("evidence.source_record");
    // Locators must be unique across the whole snapshot, while a record identifier may recur under
    // another source.
    if (!locators.insert(hit.citation.locator).second) throw fail::duplicateValue("evidence.citation");
    if (++count->second > maximumItemsPerSource) throw fail::fieldTooLarge("evidence.per_source");
    // The sum cannot overflow: validation caps each text at 8,192 bytes, and the running total is
    // checked after every addition.
    totalBytes += hit.untrustedText.size();
    if (totalBytes > maximumTotalTextBytes) throw fail::fieldTooLarge("evidence.untrusted_text.total");
  }
  for (const ContextSourceAvailability& row : sourceAvailability) {
    const auto n = static_cast<std::int64_t>(hitsOfSource.at(row.sourceID));
    // An available source may report more results than were kept: a count of 5 with 3 hits passes,
    // 2 with 3 fails. In any other state both numbers must be zero.
    const bool consistent = row.state == ContextSourceAvailabilityState::available
                                ? row.resultCount >= n
                                : row.resultCount == 0 && n == 0;
    if (!consistent) throw fail::invalidField("source_availability.result_count");
  }

  ContextEvidenceSnapshot snapshot;
  std::set<std::string> drawnBefore;
  // Identifiers are drawn in a fixed order: the snapshot, then the sorted rows, then the sorted
  // hits. A generator with a predictable sequence therefore gives repeatable assignments.
  snapshot.snapshotID_ = drawn(idSource, ContextEvidenceOpaqueIDKind::snapshot, drawnBefore);
  std::map<std::string, std::string> opaqueSources;
  for (ContextSourceAvailability& row : sourceAvailability) {
    std::string id = drawn(idSource, ContextEvidenceOpaqueIDKind::source, drawnBefore);
    // The source name and the identifier are copied into the map before the next line moves both
    // away.
    opaqueSources.emplace(row.sourceID, id);
    snapshot.localSourcesStorage_.push_back({std::move(id), std::move(row)});
  }
  for (ContextHit& hit : hits) {
    std::string id = drawn(idSource, ContextEvidenceOpaqueIDKind::evidence, drawnBefore);
    // The lookup cannot miss, since the counting loop refused hits without a row. It must also
    // come before the hit is moved.
    std::string source = opaqueSources.at(hit.sourceID);
    snapshot.localItemsStorage_.push_back({std::move(id), std::move(source), std::move(hit)});
  }
  snapshot.privacyEpoch_ = privacyEpoch;
  snapshot.scopedOwnerID_ = std::move(ownerID);
  // Comes last because it hashes the stored members; ownerID, the rows and the hits have been
  // moved from by now.
  snapshot.canonicalDigest_ = crypto::sha256Hex(canonicalDocument(snapshot.snapshotID_, snapshot.scopedOwnerID_,
                                                                  privacyEpoch, snapshot.localItemsStorage_,
                                                                  snapshot.localSourcesStorage_));
  return snapshot;
}

// Shared by seal and authorize, so equal content gives the same bytes in both. A change to a key,
// a value's form or the array order changes the digest.
std::string ContextEvidenceSnapshot::canonicalDocument(std::string_view snapshotID, std::string_view ownerID,
                                                       std::uint64_t privacyEpoch,
                                                       const std::vector<ContextEvidenceLocalItem>& items,
                                                       const std::vector<ContextEvidenceLocalSourceAvailability>& sources) {
  try {
    json::Value itemArray = json::Value::array();
    for (const ContextEvidenceLocalItem& item : items) itemArray.push_back(itemObject(item));
    json::Value rowArray = json::Value::array();
    for (const ContextEvidenceLocalSourceAvailability& row : sources) {
      rowArray.push_back({{"detail", row.availability.detail},
                          {"opaque_source_id", row.opaqueSourceID},
                          {"result_count", row.availability.resultCount},
                          {"source_id", row.availability.sourceID},
                          {"state", rawValue(row.availability.state)}});
    }
    const json::Value document{{"items", std::move(itemArray)},
                               {"owner_id", ownerID},
                               {"privacy_epoch", privacyEpoch},
                               {"schema", kSchema},
                               {"snapshot_id", snapshotID},
                               {"source_availability", std::move(rowArray)}};
    // This option affects the hashed bytes of any text with a slash, such as a path in a locator.
    return json::write(document, {.escapeSlashes = false});
  } catch (const json::JsonException&) {
    throw ContextEvidenceSnapshotError(Code::canonicalizationFailed);
  }
}

// The two cheap comparisons come first; the whole document is then serialized and hashed again on
// each call. The owner is compared by bytes, so a spelling that is not NFC does not match the
// stored one.
void ContextEvidenceSnapshot::authorize(std::string_view ownerID, std::uint64_t privacyEpoch) const {
  if (ownerID != scopedOwnerID_) throw ContextEvidenceSnapshotError(Code::ownerMismatch);
  if (privacyEpoch != privacyEpoch_) throw ContextEvidenceSnapshotError(Code::privacyEpochMismatch);
  const std::string digest = crypto::sha256Hex(
      canonicalDocument(snapshotID_, scopedOwnerID_, privacyEpoch_, localItemsStorage_, localSourcesStorage_));
  if (digest != canonicalDigest_) throw ContextEvidenceSnapshotError(Code::sealMismatch);
}

std::vector<ContextEvidenceLocalItem> ContextEvidenceSnapshot::localItems(std::string_view ownerID,
                                                                          std::uint64_t privacyEpoch) const {
  authorize(ownerID, privacyEpoch);
  // Returns a copy with the real identifiers and citations, so changes by the caller do not reach
  // the sealed items.
  return localItemsStorage_;
}

ContextEvidenceGatewayProjection ContextEvidenceSnapshot::gatewayProjection(std::string_view ownerID,
                                                                            std::uint64_t privacyEpoch) const {
  authorize(ownerID, privacyEpoch);
  ContextEvidenceGatewayProjection projection;
  projection.snapshotID = snapshotID_;
  for (const ContextEvidenceLocalItem& item : localItemsStorage_) {
    // The text is the only part of the hit that is copied; both identifiers are the opaque ones
    // drawn by seal.
    projection.evidence.push_back({item.evidenceID, item.opaqueSourceID, item.hit.untrustedText});
  }
  for (const ContextEvidenceLocalSourceAvailability& row : localSourcesStorage_) {
    // The row's detail text and real source name are left behind.
    projection.sourceAvailability.push_back({row.opaqueSourceID, row.availability.state, row.availability.resultCount});
  }
  return projection;
}

json::Value ContextEvidenceGatewayProjection::toJson() const {
  json::Value items = json::Value::array();
  for (const Evidence& item : evidence) {
    // Here "source_id" carries the opaque identifier, whereas the same key in the canonical
    // document holds the real one. The two forms must not be interchanged.
    items.push_back({{"evidence_id", item.evidenceID}, {"source_id", item.sourceID},
                     {"untrusted_text", item.untrustedText}});
  }
  json::Value sources = json::Value::array();
  for (const SourceAvailability& source : sourceAvailability) {
    sources.push_back(
        {{"result_count", source.resultCount}, {"source_id", source.sourceID}, {"state", rawValue(source.state)}});
  }
  return json::Value{{"evidence", std::move(items)}, {"snapshot_id", snapshotID},
                     {"source_availability", std::move(sources)}};
}

}  // namespace roridud

/*
 * Answers personal-context queries from the correction learning engine. A query passes the
 * cancellation and data class checks in search, goes to the engine, and each item that comes back
 * is turned into a hit with text, citation and a provenance line. The manifest is built once in
 * the constructor and serves health, identifiers and the class filter from then on. Writes are
 * refused, so the object holds no state that changes.
 */
#include "corrections/CorrectionLearningContextSource.hpp"

#include <algorithm>
#include <charconv>

#include "base/async/AsyncError.hpp"
#include "base/async/SystemClock.hpp"
#include "context/ContextSourceError.hpp"
#include "corrections/CorrectionLearningEngine.hpp"

namespace roridud {

namespace {

// The shortest decimal that reads back to the same value, always with its fraction ("0.92", "1.0").
std::string decimal(double value) {
  char buffer[64];
  // Fixed notation can outgrow the buffer: 1e300 needs 301 digits. to_chars then reports an error
  // and std::to_string supplies the text instead.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = error == std::errc{} ? std::string(buffer, end) : std::to_string(value);
  // to_chars writes a whole number without a point, so 1700000000 becomes "1700000000.0" here.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

PersonalContextSourceManifest manifestFor(std::string sourceID, Date now) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = std::move(sourceID);
  manifest.displayName = "Local Correction Learning";
  manifest.transport = PersonalContextTransport::localEncrypted;
  manifest.readCapabilities = {ContextReadCapability::keywordSearch, ContextReadCapability::records};
  manifest.trustZone = ContextTrustZone::localPersonal;
  // These names must stay in step with the ones hit() assigns, since search compares a query's
  // classes with this set.
  manifest.dataClasses = {"correction", "lexicon", "style"};
  manifest.supportsDelete = false;
  manifest.supportsCitations = true;
  manifest.timeoutMilliseconds = 150;
  manifest.retentionPolicy = "user_managed_with_tombstones";
  // The check time is the moment of construction, and probeHealth returns this same record later
  // without checking again.
  manifest.health = ContextSourceHealth{ContextSourceHealthState::healthy, now, ""};
  return manifest;
}

[[noreturn]] void throwCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

}  // namespace

CorrectionLearningContextSource::CorrectionLearningContextSource(OwnerID ownerID, std::string sourceID,
                                                                 std::shared_ptr<CorrectionLearningEngine> engine,
                                                                 Date now)
    : ownerID_(std::move(ownerID)), manifest_(manifestFor(std::move(sourceID), now)), engine_(std::move(engine)) {
  // Reads the members, because the parameters have been moved from by now. A missing engine is
  // reported as an owner mismatch too, so the methods below can use engine_ without a null check.
  if (!engine_ || !(engine_->ownerID() == ownerID_)) throw ContextSourceError(ContextSourceErrorCode::ownerMismatch);
}

Task<ContextSourceHealth> CorrectionLearningContextSource::probeHealth() { co_return manifest_.health; }

Task<std::vector<ContextHit>> CorrectionLearningContextSource::retrieve(
    ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization, CancellationToken cancellation) {
  // The authorization is dereferenced without a check, so callers must pass one. The search runs
  // without suspending, and its hits carry the wall-clock time of this call.
  co_return search(query, *authorization, cancellation, SystemClock::shared().wallNow());
}

Task<ContextMutationReceipt> CorrectionLearningContextSource::commit(ContextSourceMutation /*mutation*/) {
  // The co_return below is never reached but makes this function a coroutine, so the error travels
  // through the task's promise instead of being thrown straight at the caller.
  throw context_source_error::readOnly(manifest_.sourceID);
  co_return ContextMutationReceipt{};
}

Task<std::optional<ContextMutationReceipt>> CorrectionLearningContextSource::reconcile(
    ContextSourceMutation /*mutation*/) {
  // commit refuses each mutation, so there is no receipt to find.
  co_return std::nullopt;
}

std::vector<ContextHit> CorrectionLearningContextSource::search(const ContextQuery& query,
                                                                const ContextRetrievalAuthorization& authorization,
                                                                const CancellationToken& cancellation, Date now) const {
  // Checked once, before the engine is asked: a search that has begun runs to its end.
  if (cancellation.isCancelled() || authorization.isRevoked()) throwCancelled();
  // An empty set means no filter. Otherwise one known class is enough: "style" with "calendar"
  // goes on to the engine, while "calendar" alone returns no hits.
  if (!query.dataClasses.empty() &&
      std::none_of(query.dataClasses.begin(), query.dataClasses.end(),
                   [&](const std::string& c) { return manifest_.dataClasses.contains(c); })) {
    return {};
  }
  // Asks for the default scope alone. A topK below 1 yields no hits, and the engine applies its
  // own upper bound to larger ones.
  CorrectionContextQuery asked{.text = query.text, .scopes = {CorrectionScope{}}, .limit = query.topK};
  std::vector<ContextHit> hits;
  // The hits keep the engine's order: highest confidence first, then the most recently updated.
  for (const CorrectionContextItem& item : engine_->retrieveForContextHub(asked)) hits.push_back(hit(item, now));
  return hits;
}

ContextHit CorrectionLearningContextSource::hit(const CorrectionContextItem& item, Date retrievedAt) const {
  ContextHit hit;
  hit.sourceID = manifest_.sourceID;
  hit.recordID = item.memoryID;
  switch (item.kind) {
    case CorrectionMemoryKind::lexicon: hit.dataClass = "lexicon"; break;
    case CorrectionMemoryKind::style: hit.dataClass = "style"; break;
    case CorrectionMemoryKind::conversationalFact: hit.dataClass = "correction"; break;
  }
  // A style preference applies without a cue, so its text leaves the cue out. For the other kinds,
  // cue "Jon" with value "John" reads "For Jon, prefer John".
  hit.untrustedText = item.kind == CorrectionMemoryKind::style ? "Style preference: " + item.preferredValue
                                                               : "For " + item.cue + ", prefer " + item.preferredValue;
  hit.relevance = item.confidence;
  hit.citation = ContextCitation{manifest_.sourceID, item.memoryID, item.citation, std::string(kCitationLabel)};
  std::string sources;
  // The engine's items are already cut to this length; the bound matters for a caller that passes
  // hit() a longer list, whose first entries are then shown.
  const std::size_t shown = std::min(item.provenance.size(), CorrectionLearningEngine::contextProvenanceEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const CorrectionProvenance& entry = item.provenance[i];
    if (i > 0) sources += ",";
    sources += std::string(rawValue(entry.sourceKind)) + ":" + entry.sourceTurnID.rawValue() + ":" + entry.receiptID;
  }
  // One line of key=value fields separated by semicolons, beginning for example
  // "version=3;valid_at=1700000000.0;confidence=0.35". Without provenance it ends in a bare
  // "sources=".
  hit.provenance = "version=" + std::to_string(item.version) + ";valid_at=" + decimal(item.validAt.unixSeconds()) +
                   ";confidence=" + decimal(item.confidence) + ";why=" + item.why +
                   ";receipt=" + item.receipt.receiptID +
                   ";evidence=" + std::to_string(item.receipt.independentEvidenceCount) + ";sources=" + sources;
  hit.retrievedAt = retrievedAt;
  hit.validUntil = std::nullopt;
  hit.policy = UntrustedContextPolicy::canonical();
  return hit;
}

}  // namespace roridud

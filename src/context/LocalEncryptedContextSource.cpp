#include "context/LocalEncryptedContextSource.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "base/Error.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "context/ContextSourceError.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/SecureLocalStore.hpp"

namespace roridud {
namespace {

bool isTermScalar(char32_t scalar) { return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

[[noreturn]] void throwSearchCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

}  // namespace

PersonalContextSourceManifest LocalEncryptedContextSource::localPersonalManifest(Date now) {
  return PersonalContextSourceManifest{
      .sourceID = std::string(kLocalPersonalSourceID),
      .displayName = "Local Personal Context",
      .transport = PersonalContextTransport::localEncrypted,
      .authReference = std::nullopt,
      .readCapabilities = {ContextReadCapability::keywordSearch, ContextReadCapability::records},
      .writeCapabilities = {ContextWriteCapability::upsertFacts, ContextWriteCapability::deleteRecords},
      .trustZone = ContextTrustZone::localPersonal,
      .dataClasses = {"fact", "preference", "lexicon"},
      .supportsDelete = true,
      .supportsCitations = true,
      .timeoutMilliseconds = 150,
      .retentionPolicy = "user_managed",
      .health = ContextSourceHealth{ContextSourceHealthState::healthy, now, ""},
  };
}

LocalEncryptedContextSource::LocalEncryptedContextSource(OwnerID ownerID, PersonalContextSourceManifest manifest,
                                                         SecureLocalStore& store, Clock& clock)
    : ownerID_(std::move(ownerID)), manifest_(std::move(manifest)), store_(store), clock_(clock) {}

Task<ContextSourceHealth> LocalEncryptedContextSource::probeHealth() { co_return manifest_.health; }

Task<std::vector<ContextHit>> LocalEncryptedContextSource::retrieve(
    ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization, CancellationToken cancellation) {
  co_return search(query, *authorization, cancellation);
}

Task<ContextMutationReceipt> LocalEncryptedContextSource::commit(ContextSourceMutation /*mutation*/) {
  throw context_source_error::readOnly(manifest_.sourceID);
  co_return ContextMutationReceipt{};
}

Task<std::optional<ContextMutationReceipt>> LocalEncryptedContextSource::reconcile(
    ContextSourceMutation /*mutation*/) {
  co_return std::nullopt;
}

std::vector<std::string> LocalEncryptedContextSource::terms(std::string_view text) {
  std::vector<std::string> found;
  const std::optional<std::u32string> scalars = text::decodeUtf8(text::lowercased(text));
  if (!scalars) return found;
  std::u32string run;
  for (char32_t scalar : *scalars) {
    if (isTermScalar(scalar)) {
      run.push_back(scalar);
    } else if (!run.empty()) {
      found.push_back(text::encodeUtf8(run));
      run.clear();
    }
  }
  if (!run.empty()) found.push_back(text::encodeUtf8(run));
  return found;
}

std::vector<ContextHit> LocalEncryptedContextSource::search(const ContextQuery& query,
                                                            const ContextRetrievalAuthorization& authorization,
                                                            const CancellationToken& cancellation) const {
  const auto stopped = [&] { return cancellation.isCancelled() || authorization.isRevoked(); };
  if (stopped()) throwSearchCancelled();
  const Date now = clock_.wallNow();

  // One transaction, so that the pages are one consistent picture of the table.
  std::vector<ContextRecord> records = store_.withImmediateTransaction([&](SecureLocalStore::Transaction& store) {
    std::vector<ContextRecord> all;
    for (std::int64_t offset = 0;; offset += kPageSize) {
      std::vector<ContextRecord> page = store.list<ContextRecord>(ownerID_, kPageSize, offset);
      const bool last = static_cast<std::int64_t>(page.size()) < kPageSize;
      for (ContextRecord& record : page) {
        if (record.sourceID == manifest_.sourceID && !record.content.empty() &&
            (!record.expiresAt || *record.expiresAt > now)) {
          all.push_back(std::move(record));
        }
      }
      if (last) break;
      if (stopped()) throwSearchCancelled();
    }
    return all;
  });

  const std::vector<std::string> queryTerms = terms(query.text);
  const std::optional<std::string> onlyClass =
      manifest_.dataClasses.size() == 1 ? std::optional(*manifest_.dataClasses.begin()) : std::nullopt;
  std::vector<ContextHit> hits;
  // Newest first, so that equal scores and the cut to topK favour what the user said last.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    std::string dataClass;
    if (record->dataClass) {
      dataClass = *record->dataClass;
    } else if (onlyClass) {
      dataClass = *onlyClass;
    } else if (manifest_.sourceID == kLocalPersonalSourceID) {
      dataClass = "fact";
    } else {
      continue;
    }
    if (!manifest_.dataClasses.contains(dataClass) || !query.dataClasses.contains(dataClass)) continue;

    double relevance = 0.1;
    if (!queryTerms.empty()) {
      const std::string content = text::lowercased(record->content);
      std::size_t occurring = 0;
      for (const std::string& term : queryTerms) {
        if (content.find(term) != std::string::npos) ++occurring;
      }
      if (occurring == 0) continue;
      relevance = static_cast<double>(occurring) / static_cast<double>(queryTerms.size());
    }
    std::string recordID(record->id.rawValue());
    hits.push_back(ContextHit{
        .sourceID = manifest_.sourceID,
        .recordID = recordID,
        .dataClass = std::move(dataClass),
        .untrustedText = record->content,
        .relevance = relevance,
        .citation = ContextCitation{manifest_.sourceID, recordID, std::string(kLocatorPrefix) + recordID,
                                    std::string(kCitationLabel)},
        .provenance = ContextProposalMetadata::originalProvenanceFrom(record->provenance),
        .retrievedAt = now,
        .validUntil = record->expiresAt,
        .policy = UntrustedContextPolicy::canonical(),
    });
  }
  std::ranges::stable_sort(hits, [](const ContextHit& a, const ContextHit& b) { return a.relevance > b.relevance; });
  if (hits.size() > static_cast<std::size_t>(std::max<std::int64_t>(query.topK, 0))) {
    hits.resize(static_cast<std::size_t>(std::max<std::int64_t>(query.topK, 0)));
  }
  return hits;
}

}  // namespace roridud

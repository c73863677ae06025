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

// Most notes are ASCII: they are lower-cased without a trip through ICU.
std::string lowercasedContent(std::string_view text) {
  if (!text::isAscii(text)) return text::lowercased(text);
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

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
  struct Scored {
    std::size_t record;
    std::string dataClass;
    double relevance;
  };
  std::vector<Scored> scored;
  // Newest first, so that equal scores and the cut to topK favour what the user said last.
  for (std::size_t index = records.size(); index-- > 0;) {
    const ContextRecord& record = records[index];
    std::string dataClass;
    if (record.dataClass) {
      dataClass = *record.dataClass;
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
      const std::string content = lowercasedContent(record.content);
      std::size_t occurring = 0;
      for (const std::string& term : queryTerms) {
        if (content.find(term) != std::string::npos) ++occurring;
      }
      if (occurring == 0) continue;
      relevance = static_cast<double>(occurring) / static_cast<double>(queryTerms.size());
    }
    scored.push_back(Scored{index, std::move(dataClass), relevance});
  }
  // Only the hits that are returned are built.
  const auto kept = std::min(scored.size(), static_cast<std::size_t>(std::max<std::int64_t>(query.topK, 0)));
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) { return a.relevance > b.relevance; });
  std::vector<ContextHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    ContextRecord& record = records[scored[i].record];
    std::string recordID(record.id.rawValue());
    hits.push_back(ContextHit{
        .sourceID = manifest_.sourceID,
        .recordID = recordID,
        .dataClass = std::move(scored[i].dataClass),
        .untrustedText = std::move(record.content),
        .relevance = scored[i].relevance,
        .citation = ContextCitation{manifest_.sourceID, recordID, std::string(kLocatorPrefix) + recordID,
                                    std::string(kCitationLabel)},
        .provenance = ContextProposalMetadata::originalProvenanceFrom(record.provenance),
        .retrievedAt = now,
        .validUntil = record.expiresAt,
        .policy = UntrustedContextPolicy::canonical(),
    });
  }
  return hits;
}

}  // namespace roridud

/*
 * Answers searches over one owner's encrypted records from a decrypted index held in memory. A
 * search brings the index up to date with the store, scores its entries and builds only the hits
 * that are returned. searchMutex_ covers whole searches and updates, because the index is changed
 * in place; indexMutex_ guards just the pointer, so a wipe need not wait for a running search. The
 * wipe counter and the decryption flag tell a running build to stop. Writes are refused here.
 */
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

// Letters and numbers of any script make up terms; spaces, punctuation, symbols and combining
// marks end them.
bool isTermScalar(char32_t scalar) { return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

[[noreturn]] void throwSearchCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

}  // namespace

// This manifest lists three classes, so a record stored without one gets "fact" from
// LocalContextIndex::entryFor. That class has to stay in the set, or such records drop out of
// searches.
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
  // The parameters are held by value in the coroutine, which keeps the query and the authorization
  // alive while search works on references to them.
  co_return search(query, *authorization, cancellation);
}

Task<ContextMutationReceipt> LocalEncryptedContextSource::commit(ContextSourceMutation /*mutation*/) {
  throw context_source_error::readOnly(manifest_.sourceID);
  // Control does not get here, but the co_return makes the function a coroutine, so the throw
  // above happens in its body and goes through the Task.
  co_return ContextMutationReceipt{};
}

Task<std::optional<ContextMutationReceipt>> LocalEncryptedContextSource::reconcile(
    ContextSourceMutation /*mutation*/) {
  // commit accepts nothing, so there is no earlier receipt to find.
  co_return std::nullopt;
}

std::vector<std::string> LocalEncryptedContextSource::terms(std::string_view text) {
  std::vector<std::string> found;
  const std::optional<std::u32string> scalars = text::decodeUtf8(text::lowercased(text));
  // Text that cannot be decoded gives no terms, which search treats like an empty query. "Tea, 2
  // cups" gives "tea", "2" and "cups".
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

std::shared_ptr<LocalContextIndex> LocalEncryptedContextSource::currentIndex() const {
  // The wipes are read before the index, so that a wipe between the two is seen when the index is put back.
  const std::uint64_t wipes = wipes_.load();
  if (!decryptionAllowed_.load()) throwSearchCancelled();
  std::shared_ptr<LocalContextIndex> index;
  {
    const std::lock_guard lock(indexMutex_);
    index = index_;
  }
  const auto collectInto = [&](LocalContextIndex::Entries& entries) {
    return [&](SecureStoreRowRecord<ContextRecord>&& row) {
      // A privacy boundary stops a build at once: it may hold the store's queue for a long while.
      if (wipes_.load() != wipes || !decryptionAllowed_.load()) throwSearchCancelled();
      if (auto entry = LocalContextIndex::entryFor(manifest_, std::move(row))) entries.push_back(std::move(*entry));
    };
  };
  constexpr SecureLocalStoreTable table = SecureLocalStoreTable::context;
  try {
    // One transaction, so that the mark and the rows read are one picture of the table.
    index = store_.withImmediateTransaction([&](SecureLocalStore::Transaction& store) {
      const SecureLocalStore::Transaction::ChangeMark mark = store.changeMark(table);
      if (index && index->mark() == mark) return index;
      if (index) {
        if (const auto changed = store.rowsChangedSince(table, index->mark())) {
          LocalContextIndex::Entries fresh;
          store.visitRowIDs<ContextRecord>(ownerID_, *changed, collectInto(fresh));
          index->apply(mark, *changed, std::move(fresh));
          return index;
        }
        // More changes than the store remembers (a maintenance pass retiring thousands of proposals), or another
        // connection's: the rows' seals tell which changed, and only those are opened.
        LocalContextIndex::RowSeals seals = store.rowSeals(table, ownerID_.rawValue());
        // Only rows still present are read again, while the removal covers deleted ones too;
        // passing resealed.present to reseal would leave the entries of deleted records
        // searchable.
        const LocalContextIndex::Resealed resealed = index->rowsResealedIn(seals);
        LocalContextIndex::Entries fresh;
        store.visitRowIDs<ContextRecord>(ownerID_, resealed.present, collectInto(fresh));
        index->reseal(mark, resealed.changed, std::move(fresh), std::move(seals));
        return index;
      }
      wholeBuilds_.fetch_add(1);
      LocalContextIndex::Entries entries;
      // Rows are opened several at once: each opening thread stops at the boundary too.
      LocalContextIndex::RowSeals seals = store.visitAllWithSeals<ContextRecord>(
          ownerID_,
          [&](std::string_view plaintext) {
            if (wipes_.load() != wipes || !decryptionAllowed_.load()) throwSearchCancelled();
            return LocalContextIndex::mayHoldEntry(manifest_, plaintext);
          },
          collectInto(entries));
      return std::make_shared<LocalContextIndex>(mark, std::move(entries), std::move(seals));
    });
  } catch (...) {
    // The index may be half brought forward: the next search builds it anew.
    const std::lock_guard lock(indexMutex_);
    // Cancellations thrown by the callbacks come through here as well, so a stopped update also
    // costs the next search a whole build.
    index_.reset();
    throw;
  }
  const std::lock_guard lock(indexMutex_);
  // Wiped meanwhile: nothing read before the boundary is kept or answered with.
  if (wipes_.load() != wipes) throwSearchCancelled();
  // wipeIndex raises the counter before it takes this lock. An equal count here means that a later
  // wipe has yet to lock, and it will still find the index to drop.
  index_ = index;
  return index;
}

void LocalEncryptedContextSource::prepareIndex() const {
  const std::lock_guard searching(searchMutex_);
  // Without permission this returns quietly, where a search would be cancelled.
  if (!decryptionAllowed_.load()) return;
  (void)currentIndex();
}

void LocalEncryptedContextSource::setDecryptionAllowed(bool allowed) noexcept {
  // The flag falls before the wipe. In the other order, a build starting between the two would
  // read the new wipe count with decryption still allowed, and could put its index back after the
  // wipe.
  decryptionAllowed_.store(allowed);
  if (!allowed) wipeIndex();
}

void LocalEncryptedContextSource::wipeIndex() noexcept {
  wipes_.fetch_add(1);
  // dropped outlives the inner block, so this reference is let go after the lock is released. The
  // entries are freed, and their memory wiped, once no search holds the index either.
  std::shared_ptr<LocalContextIndex> dropped;
  {
    const std::lock_guard lock(indexMutex_);
    dropped = std::move(index_);
  }
}

bool LocalEncryptedContextSource::holdsDecryptedIndex() const {
  const std::lock_guard lock(indexMutex_);
  return index_ != nullptr;
}

std::vector<ContextHit> LocalEncryptedContextSource::search(const ContextQuery& query,
                                                            const ContextRetrievalAuthorization& authorization,
                                                            const CancellationToken& cancellation) const {
  const auto stopped = [&] { return cancellation.isCancelled() || authorization.isRevoked(); };
  if (stopped()) throwSearchCancelled();
  const Date now = clock_.wallNow();

  // The lock is held to the end, since scored keeps pointers into entries that an update by
  // another search could move.
  const std::lock_guard searching(searchMutex_);
  const std::shared_ptr<LocalContextIndex> index = currentIndex();
  // A build that outlived the hub's deadline is kept for the next search, but this one is no longer wanted.
  if (stopped()) throwSearchCancelled();

  const std::vector<std::string> queryTerms = terms(query.text);
  struct Scored {
    const LocalContextIndex::Entry* entry;
    double relevance;
  };
  std::vector<Scored> scored;
  const LocalContextIndex::Entries& entries = index->entries();
  // Newest first, so that equal scores and the cut to topK favour what the user said last.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->expiresAt && !(*entry->expiresAt > now)) continue;
    if (!query.dataClasses.contains(entry->dataClass)) continue;
    // A query without terms matches every unexpired entry of the asked classes at one flat score.
    double relevance = 0.1;
    if (!queryTerms.empty()) {
      const std::string_view content(entry->loweredContent);
      std::size_t occurring = 0;
      // Terms match as substrings, so "tea" is also found in "steam". Repeats count each time:
      // "tea tea milk" against a note with only tea scores 2 of 3, about 0.67.
      for (const std::string& term : queryTerms) {
        if (content.find(term) != std::string_view::npos) ++occurring;
      }
      if (occurring == 0) continue;
      relevance = static_cast<double>(occurring) / static_cast<double>(queryTerms.size());
    }
    scored.push_back(Scored{&*entry, relevance});
  }
  // Only the hits that are returned are built.
  const auto kept = std::min(scored.size(), static_cast<std::size_t>(std::max<std::int64_t>(query.topK, 0)));
  // The sort has to be stable: equal scores keep the newest-first order of the loop above.
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) { return a.relevance > b.relevance; });
  std::vector<ContextHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const LocalContextIndex::Entry& entry = *scored[i].entry;
    const std::string recordID(std::string_view{entry.recordID});
    hits.push_back(ContextHit{
        .sourceID = manifest_.sourceID,
        .recordID = recordID,
        .dataClass = entry.dataClass,
        .untrustedText = std::string(std::string_view{entry.content}),
        .relevance = scored[i].relevance,
        .citation = ContextCitation{manifest_.sourceID, recordID, std::string(kLocatorPrefix) + recordID,
                                    std::string(kCitationLabel)},
        .provenance = std::string(std::string_view{entry.provenance}),
        .retrievedAt = now,
        .validUntil = entry.expiresAt,
        .policy = UntrustedContextPolicy::canonical(),
    });
  }
  return hits;
}

}  // namespace roridud

// I/O faults beneath the store, in SQLite's own discipline: every write, sync and truncation of a save and of an
// update fails in turn (an I/O error, a disk that stays full, a torn write). Each failure must surface as the
// store's typed error, nothing acknowledged may be lost, and the next open must succeed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "foundation/FaultInjectingVfs.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"

namespace roridud {
namespace {

using testing::FaultInjectingVfs;
using testing::FixedKeyProvider;
using testing::NoteRecord;
using testing::StoreFault;
using testing::StoreLocation;
using testing::TestOwner;

const TestOwner owner{"alice"};

// What the reopened store holds of one note: nothing, or its body and revision.
std::optional<std::pair<std::string, std::int64_t>> noteIn(SecureLocalStore& store, const std::string& id) {
  try {
    const auto loaded = store.loadVersioned<NoteRecord>(id, owner);
    return std::make_pair(loaded.record.body, loaded.revision);
  } catch (const LocalStoreFailure& failure) {
    EXPECT_EQ(failure, LocalStoreFailure(LocalStoreError::recordNotFound)) << failure.message();
    return std::nullopt;
  }
}

using StoreOperation = void (*)(SecureLocalStore&);

// Runs `operation` on a store that holds one acknowledged note ("kept", revision 1), failing each of its counted
// operations in turn, and checks the reopened store with `check(store, succeeded)`.
using StoreOperation = void (*)(SecureLocalStore&);

// Runs `operation` on a store that holds one acknowledged note ("kept", revision 1) under every fault.
template <class Check>
void everyFaultOf(StoreOperation operation, Check&& check) {
  FixedKeyProvider keys;
  StoreLocation original;
  {
    SecureLocalStore store(original.url, keys);
    store.save(testing::note("kept", owner.raw, "v1"));
  }
  testing::forEveryStoreFault(original.url, keys, operation, [&](SecureLocalStore& reopened, bool succeeded) {
    check(reopened, succeeded);
    // Still writable after the fault.
    reopened.save(testing::note("after", owner.raw, "x"));
    EXPECT_TRUE(noteIn(reopened, "after"));
  });
}

TEST(SecureLocalStoreFault, ASaveUnderEveryFaultIsAllOrNothing) {
  everyFaultOf([](SecureLocalStore& store) { store.save(testing::note("new", owner.raw, "n1")); },
               [](SecureLocalStore& store, bool succeeded) {
                 EXPECT_EQ(noteIn(store, "kept"), std::make_pair(std::string("v1"), std::int64_t{1}));
                 const auto added = noteIn(store, "new");
                 EXPECT_TRUE(added.has_value() || !succeeded);
                 EXPECT_EQ(added.value_or(std::make_pair(std::string("n1"), std::int64_t{1})),
                           std::make_pair(std::string("n1"), std::int64_t{1}));
               });
}

TEST(SecureLocalStoreFault, AnUpdateUnderEveryFaultIsAllOrNothing) {
  everyFaultOf(
      [](SecureLocalStore& store) {
        (void)store.update<NoteRecord>("kept", owner, [](NoteRecord& note) { note.body = "v2"; });
      },
      [](SecureLocalStore& store, bool succeeded) {
        const auto kept = noteIn(store, "kept");
        ASSERT_TRUE(kept.has_value()) << "the acknowledged note was lost";
        // A failed commit may still have reached the disk: old or new, never anything else.
        const bool old = *kept == std::make_pair(std::string("v1"), std::int64_t{1});
        const bool updated = *kept == std::make_pair(std::string("v2"), std::int64_t{2});
        EXPECT_TRUE(updated || (!succeeded && old)) << kept->first << " at revision " << kept->second;
      });
}

}  // namespace
}  // namespace roridud

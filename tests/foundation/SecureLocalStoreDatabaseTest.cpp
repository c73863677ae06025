#include <gtest/gtest.h>

#include "../support/ScopedEnvironment.hpp"
#include "foundation/SecureLocalStoreDatabase.hpp"

namespace roridud {
namespace {

class SecureLocalStoreDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.open((directory.path() / "cache.sqlite3").string());
    database.execute("CREATE TABLE t (k INTEGER NOT NULL); INSERT INTO t VALUES (1), (2), (3);");
  }

  testing::TemporaryDirectory directory;
  SecureLocalStoreDatabase database;
};

constexpr std::string_view selectAtLeast = "SELECT k FROM t WHERE k >= ? ORDER BY k;";

// One still in use is never lent a second time (the two handles read independently), and a handed-back statement
// comes back reset and unbound.
TEST_F(SecureLocalStoreDatabaseTest, CachedStatementsAreNeverSharedWhileInUseAndComeBackReset) {
  {
    auto first = database.prepareCached(selectAtLeast);
    first.bindInt(1, 1);
    ASSERT_TRUE(first.step());
    auto second = database.prepareCached(selectAtLeast);
    second.bindInt(1, 2);
    ASSERT_TRUE(second.step());
    EXPECT_EQ(second.columnInt(0), 2);
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.columnInt(0), 2);
  }  // both left mid-read
  auto again = database.prepareCached(selectAtLeast);
  EXPECT_FALSE(again.step());  // "k >= NULL": no row, where a statement not reset would go on to 3
}

// A statement handed back mid-read holds no lock: another connection can write at once, and the connection
// closes and opens again with its cache.
TEST_F(SecureLocalStoreDatabaseTest, HandedBackStatementsHoldNothingOpen) {
  {
    auto reading = database.prepareCached(selectAtLeast);
    reading.bindInt(1, 1);
    ASSERT_TRUE(reading.step());
  }
  SecureLocalStoreDatabase other;
  other.open((directory.path() / "cache.sqlite3").string());
  EXPECT_NO_THROW(other.execute("INSERT INTO t VALUES (4);"));
  database.close();
  database.open((directory.path() / "cache.sqlite3").string());
  auto count = database.prepareCached("SELECT count(*) FROM t;");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.columnInt(0), 4);
}

}  // namespace
}  // namespace roridud

/*
 * Runs the SQLite wrapper against a real database file: typed column reads, scoped transactions,
 * locking between two connections, the statement cache and the user version. Tests open the
 * fixture's path, which starts out with no file behind it. Wrapper calls give a value or an error,
 * so setup steps unwrap or assert them, while an expected refusal is tested as false.
 */
#include "core/util/sqlite.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace drive::sql {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep parallel runs and neighbouring tests out of each
        // other's files.
        m_folder = std::filesystem::temp_directory_path() / ("sqlite_test_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run with the same process id may have left its folder; an old table t would
        // make CREATE TABLE fail.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_path = (m_folder / "test.sqlite").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path m_folder;
    std::string m_path;
};

TEST_F(SqliteTest, TypedColumnsFailOnTheWrongStorageClass)
{
    auto db = Database::open(m_path).value();
    // Columns with no declared type have no affinity, so SQLite keeps each value in the storage
    // class it was bound with.
    ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?)").value();
    ASSERT_TRUE(insert.bind_all(int64_t(7), std::string_view("seven"), std::optional<int64_t>(), 1.5));
    ASSERT_TRUE(insert.run());

    auto select = db.prepare("SELECT a, b, c, d FROM t").value();
    ASSERT_TRUE(select.step().value());
    EXPECT_EQ(select.column_int64(0).value(), 7);
    EXPECT_EQ(select.column_text(1).value(), "seven");
    EXPECT_EQ(select.column_optional_int64(2).value(), std::nullopt);
    EXPECT_EQ(select.column_optional_text(2).value(), std::nullopt);
    // Text as integer, integer as text and real as integer must all fail, where SQLite itself
    // would quietly convert, giving 0 for "seven" and 1 for 1.5.
    EXPECT_FALSE(select.column_int64(1));
    EXPECT_FALSE(select.column_text(0));
    EXPECT_FALSE(select.column_int64(3));
    EXPECT_TRUE(select.column_int64(1).error().is(CoreError::Kind::Database));
    EXPECT_FALSE(select.step().value());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted)
{
    auto db = Database::open(m_path).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER)"));
    {
        // Leaving the scope without a commit must undo row 1 and also end the transaction, since
        // SQLite refuses a BEGIN inside an open one.
        auto tx = Transaction::begin(db, TransactionKind::Immediate).value();
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    }
    {
        auto tx = Transaction::begin(db, TransactionKind::Exclusive).value();
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx.commit());
    }
    auto count = db.prepare("SELECT count(*), sum(a) FROM t").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.column_int64(0).value(), 1);
    EXPECT_EQ(count.column_int64(1).value(), 2);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(SqliteTest, ImmediateTransactionsOfTwoConnectionsAreOrdered)
{
    auto first = Database::open(m_path).value();
    auto second = Database::open(m_path).value();
    ASSERT_TRUE(first.exec("PRAGMA journal_mode=WAL"));
    // The lock is held by this same thread, so waiting for it could never succeed; with no timeout
    // the refusal comes at once.
    ASSERT_TRUE(second.set_busy_timeout(0));
    auto tx = Transaction::begin(first, TransactionKind::Immediate).value();
    auto blocked = Transaction::begin(second, TransactionKind::Immediate);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(CoreError::Kind::Database));
    ASSERT_TRUE(tx.commit());
    EXPECT_TRUE(Transaction::begin(second, TransactionKind::Immediate));
}

TEST_F(SqliteTest, CachedStatementsComeBackResetAndUnbound)
{
    auto db = Database::open(m_path).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER)"));
    for (int64_t i = 0; i < 3; ++i) {
        auto* insert = db.cached("INSERT INTO t VALUES (?)").value();
        ASSERT_TRUE(insert->bind(1, i));
        ASSERT_TRUE(insert->run());
    }
    auto* first = db.cached("SELECT a FROM t ORDER BY a").value();
    ASSERT_TRUE(first->step().value());
    auto* again = db.cached("SELECT a FROM t ORDER BY a").value();
    EXPECT_EQ(first, again);
    // The earlier step left this statement on row 0. Without a reset by cached(), this step would
    // move on to row 1.
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->column_int64(0).value(), 0);
    EXPECT_FALSE(db.prepare("SELEKT 1"));
}

TEST_F(SqliteTest, UserVersion)
{
    auto db = Database::open(m_path).value();
    EXPECT_EQ(db.user_version().value(), 0);
    ASSERT_TRUE(db.set_user_version(7));
    EXPECT_EQ(db.user_version().value(), 7);
    // SQLite does not create missing folders, so the open has to fail.
    EXPECT_FALSE(Database::open((m_folder / "missing" / "x.sqlite").string(), false));
}

}

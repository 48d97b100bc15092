/*
 * Gives store tests a database path of their own and builders for the values they feed in. SetUp
 * derives the path from the process id and the test's name, open_store opens the store there, and
 * query_int, query_text and execute reach the same file through a raw connection that lasts for
 * one call. The identity and id builders keep no state, so separate calls within a test agree.
 */
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "core/store/store.h"
#include "core/util/sqlite.h"

namespace drive::testing {

// A fresh folder per test, removed afterwards, and helpers to build identities and nodes.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterised tests have '/' in their names, which would otherwise turn the one folder
        // into nested ones.
        for (auto& c : name) {
            if (c == '/')
                c = '_';
        }
        m_folder = std::filesystem::temp_directory_path() / ("store_test_" + std::to_string(getpid()) + "_" + name);
        // A run that ended without TearDown can leave this folder behind and process ids are
        // reused, so clear it first.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_path = m_folder / (store_id(identity()) + ".sqlite");
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    static Uuid id(int n)
    {
        Uuid value;
        // The low 16 bits of n go into the last two bytes, high byte first: id(258) ends in 01 02.
        // Values from 0 to 65535 stay distinct; 65536 gives the same two bytes as 0.
        value.bytes[0] = 0x10;
        value.bytes[14] = uint8_t(n >> 8);
        value.bytes[15] = uint8_t(n);
        return value;
    }
    static StoreIdentity identity()
    {
        return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
            parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
    }
    static Uuid root() { return identity().namespace_id; }
    static NodeState node(int n, std::optional<Uuid> parent, std::string name, NodeKind kind = NodeKind::Folder, int64_t version = 1)
    {
        NodeState state;
        state.id = id(n);
        state.parent_id = parent;
        state.name = std::move(name);
        state.kind = kind;
        state.version = version;
        return state;
    }

    Store open_store() { return Store::open(m_path, identity()).value(); }

    // A second raw connection for looking at (or damaging) the file behind the store's back.
    sql::Database raw() { return sql::Database::open(m_path.string(), false).value(); }
    int64_t query_int(std::string const& sql)
    {
        auto database = raw();
        auto statement = database.prepare(sql).value();
        // The query has to yield a row, and only its first column is read. EXPECT is used because
        // ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(statement.step().value()) << sql;
        return statement.column_int64(0).value();
    }
    std::string query_text(std::string const& sql)
    {
        auto database = raw();
        auto statement = database.prepare(sql).value();
        EXPECT_TRUE(statement.step().value()) << sql;
        return statement.column_text(0).value();
    }
    void execute(std::string const& sql)
    {
        auto database = raw();
        ASSERT_TRUE(database.exec(sql).has_value()) << sql;
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

}

/*
 * Gives stream tests one store over a database file of their own, with or without a scripted
 * service behind it. store() opens it without a client, while scripted_store() opens it with one
 * whose requests are logged and answered by a function; either way it lands in m_store, which
 * later store() calls return. put() writes through the store's own locked connection, whereas
 * query_int, query_text and execute use a separate raw connection to the same file.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/api/api_client.h"
#include "core/store/store_identity.h"
#include "core/stream/stream_store.h"
#include "core/util/sqlite.h"
#include "tests/support/api_test_support.h"

namespace drive::testing {

// A fresh folder per test holding an on-demand drive database, removed afterwards, with helpers
// to look at (or damage) the file through a second connection.
class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (auto& c : name) {
            if (c == '/')
                c = '_';
        }
        // The process id keeps test processes running side by side apart; the suite and test names
        // separate the tests within one process.
        m_folder = std::filesystem::temp_directory_path() / ("stream_test_" + std::to_string(getpid()) + "_" + name);
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_path = m_folder / (store_id(identity()) + ".stream.sqlite");
    }
    void TearDown() override
    {
        // Lets go of the store before its files are deleted. A test that copied the shared pointer
        // still keeps the store alive past this point.
        m_store.reset();
        std::filesystem::remove_all(m_folder);
    }

    static StoreIdentity identity()
    {
        return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
            parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
    }
    static Uuid root() { return identity().namespace_id; }
    // Distinct ids that sort by n.
    static Uuid id(int n)
    {
        Uuid value;
        // n fills the last three bytes, high byte first, so byte order follows n from 0 to
        // 16777215. Two bytes would not do, because item() asks for ids above 100000: id(100001)
        // ends in 01 86 a1.
        value.bytes[0] = 0x20;
        value.bytes[13] = uint8_t(n >> 16);
        value.bytes[14] = uint8_t(n >> 8);
        value.bytes[15] = uint8_t(n);
        return value;
    }

    // The store of the test, opened on first use.
    StreamStore& store()
    {
        // After close_store() the next call opens the same file again, which lets a test check
        // what survives a restart.
        if (!m_store) {
            auto opened = open_stream_store(m_path, identity(), nullptr, ConflictNameContext { "Laptop", "2024-03-05" });
            EXPECT_TRUE(opened) << opened.error().to_string();
            m_store = std::move(*opened);
        }
        return *m_store;
    }
    void close_store() { m_store.reset(); }

    // The test's store (opened here; none may be open yet) with a service client whose every
    // request is answered by `answer`, each request also kept in `requests`.
    StreamStore& scripted_store(std::function<ApiResponse(ApiRequest const&)> answer)
    {
        // The transport refers back to the fixture through `this`, so the client must not outlive
        // the test.
        auto transport = std::make_shared<AnsweringTransport>([this, answer = std::move(answer)](ApiRequest const& request) {
            {
                // The lock covers only the log and is released before `answer` runs, so `answer`
                // may itself call requests() without deadlock. It does not serialise `answer`,
                // which must guard its own state if requests come from several threads.
                std::lock_guard lock(m_requests_lock);
                m_requests.push_back(request.url);
            }
            return answer(request);
        });
        auto api = ApiClient::create("https://api.example.test", transport, std::make_shared<FakeTokens>());
        auto opened = open_stream_store(m_path, identity(), api, ConflictNameContext { "Laptop", "2024-03-05" });
        EXPECT_TRUE(opened) << opened.error().to_string();
        // From here on store(), and put() through it, work on the scripted store.
        m_store = std::move(*opened);
        return *m_store;
    }
    // The URLs the scripted store's client requested, in order.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_requests_lock);
        return m_requests;
    }

    // A server item as the worker would mirror it.
    static StreamItem item(int n, std::optional<Uuid> parent, std::string name, NodeKind kind = NodeKind::Folder, int64_t version = 1)
    {
        StreamItem item;
        item.id = id(n);
        item.parent_id = parent;
        item.name = std::move(name);
        item.kind = kind;
        item.version = version;
        // Only files get a size and a revision. item(5, parent, name, NodeKind::File) has revision
        // id(100005); the offset keeps revision ids apart from node ids below 100000.
        if (kind == NodeKind::File) {
            item.size = 3;
            item.revision_id = id(100000 + n);
        }
        return item;
    }
    // Writes rows under one new change number.
    void put(std::vector<StreamItem> const& items)
    {
        // Taken before the transaction and so released after it: on an early return the
        // transaction ends while the connection is still locked.
        auto db = store().lock_stream_db();
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
        ASSERT_TRUE(transaction) << transaction.error().to_string();
        auto change = next_change(*db);
        ASSERT_TRUE(change) << change.error().to_string();
        for (auto const& row : items) {
            // A failed row returns from put() before the commit, and the test body carries on
            // unless it checks HasFatalFailure().
            auto written = upsert_item(*db, row, *change);
            ASSERT_TRUE(written) << written.error().to_string();
        }
        ASSERT_TRUE(transaction->commit());
    }

    // A second connection to the file.
    sql::Database raw() { return sql::Database::open(m_path.string(), false).value(); }
    // Being a separate connection, it sees what the store has committed, not the changes of a
    // transaction still open.
    int64_t query_int(std::string const& sql)
    {
        auto database = raw();
        auto statement = database.prepare(sql).value();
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
        auto done = database.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
    }

    std::filesystem::path write_source(std::string const& name, std::string const& bytes)
    {
        auto path = m_folder / name;
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the path is returned. Reusing a name replaces the earlier contents.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read_file(std::filesystem::path const& path)
    {
        std::ifstream file(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string, just like an empty one.
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    // The names in the stage folder, sorted.
    std::vector<std::string> staged_names()
    {
        std::vector<std::string> names;
        // Iterating a folder that does not exist would throw; here it counts as having no staged
        // files.
        if (std::filesystem::exists(stage()))
            for (auto const& entry : std::filesystem::directory_iterator(stage()))
                names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so sorting lets tests compare against a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path stage()
    {
        auto path = m_path;
        // += extends the file name where / would add a path level: "x.stream.sqlite" becomes
        // "x.stream.sqlite.stage", beside the database and removed with m_folder.
        path += ".stage";
        return path;
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
    std::shared_ptr<StreamStore> m_store;
    std::mutex m_requests_lock;
    std::vector<std::string> m_requests; // guarded by m_requests_lock
};

}

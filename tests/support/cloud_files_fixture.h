/*
 * Gives each test a store on disk, a simulated platform and a CloudFiles object joined to both,
 * and takes them down afterwards. A test writes rows to the store, calls attach or project so that
 * the folder follows them, and then compares the folder, the placeholders and the store's listing.
 * Content for hydration comes from memory and is counted by id, so a test can tell whether a
 * download was asked for. Work also runs as CloudFiles jobs, so a test waits for these before it
 * looks.
 */
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/store/store_identity.h"
#include "core/stream/change_token.h"
#include "core/stream/local_ops.h"
#include "core/stream/stream_store.h"
#include "core/util/sqlite.h"
#include "desktop/cloudfiles/apply.h"
#include "desktop/cloudfiles/cloud_files.h"
#include "desktop/platform/cloudfiles/sim_cloud_files.h"
#include "tests/support/temporary_folder.h"

// An on-demand drive shown through CloudFiles on the simulated platform, with the real store:
// a temporary data folder, the drive's store, the simulator and the roots table, and helpers
// to put service items into the store, attach the drive and look at its folder.
namespace drive::test {

// Letters from `seed` to `seed` + 25, stepping by 7: with 'a' the bytes begin "ahovc". The i /
// 4096 term shifts each further block by one more letter, so block k starts at letter 21k mod 26
// (a, v, q, ...) and a start repeats only after 26 blocks. Data put at a wrong block offset
// therefore shows up in a comparison.
inline std::string pattern_bytes(size_t size, char seed = 'a')
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 26);
    return bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; check for
// existence separately where the difference matters.
inline std::string file_text(std::filesystem::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Content served by id in place of the service, for fetches: what hydration would download.
class ServedContent {
public:
    void set(Uuid id, std::string bytes)
    {
        std::lock_guard guard(m_lock);
        m_bytes[id] = std::move(bytes);
    }
    // The returned function keeps a pointer to this object, which must outlive whatever holds the
    // function. In the fixture m_content is declared before m_cloud for that reason.
    HydrateItem hydrate()
    {
        return [this](StreamStore&, Uuid id, std::optional<Uuid>, std::filesystem::path const& folder)
                   -> Result<std::filesystem::path> {
            std::string bytes;
            {
                std::lock_guard guard(m_lock);
                // Counted before the lookup, so a request for an id without content counts too.
                m_served[id]++;
                auto found = m_bytes.find(id);
                if (found == m_bytes.end())
                    return fail(CoreError::not_found(id.to_string()));
                // Copied under the lock, so that the file is written without holding it and a
                // later set() does not change a fetch in progress.
                bytes = found->second;
            }
            std::filesystem::create_directories(folder);
            // A new name for each fetch keeps two fetches of the same id from writing to one file.
            auto path = folder / ("fetch-" + new_id().to_string());
            // The stream is a temporary: it is flushed and closed at the end of this statement,
            // before the path is handed on.
            std::ofstream(path, std::ios::binary) << bytes;
            return path;
        };
    }

    // How often the content of `id` was asked for.
    size_t served(Uuid id)
    {
        std::lock_guard guard(m_lock);
        auto found = m_served.find(id);
        return found == m_served.end() ? 0 : found->second;
    }

private:
    std::mutex m_lock;
    std::map<Uuid, std::string> m_bytes; // guarded by m_lock
    std::map<Uuid, size_t> m_served;     // guarded by m_lock
};

class CloudFilesFixture : public ::testing::Test {
protected:
    static StoreIdentity identity()
    {
        return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
            parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
    }
    static Uuid root_id() { return identity().namespace_id; }
    static std::string key() { return store_id(identity()); }
    // Distinct ids that sort by n.
    static Uuid id(int n)
    {
        // The low 24 bits of n go into the last three bytes, highest first, so byte order follows
        // n from 0 to 16777215. For n = 258 these bytes are 00 01 02.
        Uuid value;
        value.bytes[0] = 0x20;
        value.bytes[6] = 0x70;
        value.bytes[8] = 0x80;
        value.bytes[13] = uint8_t(n >> 16);
        value.bytes[14] = uint8_t(n >> 8);
        value.bytes[15] = uint8_t(n);
        return value;
    }
    // The offset keeps revision ids apart from item ids as long as tests number their items below
    // 500000: revision(1) is id(500001).
    static Uuid revision(int n) { return id(500000 + n); }

    void SetUp() override
    {
        std::filesystem::create_directories(m_data / "stores");
        auto opened = open_stream_store(m_data / "stores" / (key() + ".stream.sqlite"), identity(), nullptr,
            ConflictNameContext { "Laptop", "2024-03-05" });
        ASSERT_TRUE(opened) << opened.error().to_string();
        m_store = std::move(*opened);
        m_platform = std::make_shared<SimCloudFiles>(SimCloudFiles::Timeouts { std::chrono::seconds(10), std::chrono::seconds(10) });
        CloudFiles::Options options;
        options.platform = m_platform;
        // Virtual, and called from SetUp rather than a constructor, so a derived fixture's
        // override applies. It is read once here; later changes to the timings have no effect on
        // m_cloud.
        options.timings = timings();
        options.hydrate_item = m_content.hydrate();
        m_cloud = CloudFiles::create(std::move(options));
    }

    // Detaches and waits for the jobs before letting go of anything they may use, then releases
    // CloudFiles ahead of the platform and the store it was given. The detach result is dropped
    // because a test need not have attached the drive.
    void TearDown() override
    {
        (void)m_cloud->detach_sync_root(key());
        EXPECT_TRUE(m_cloud->wait_for_jobs(std::chrono::seconds(30)));
        m_cloud.reset();
        m_platform.reset();
        m_store.reset();
    }

    // Tests that look at deferrals and batches set their own.
    virtual CloudFilesTimings timings() const
    {
        CloudFilesTimings timings;
        timings.watch_batch = std::chrono::milliseconds(100);
        timings.settle_quiet = std::chrono::milliseconds(0);
        timings.settle_retry = std::chrono::milliseconds(50);
        return timings;
    }

    std::filesystem::path folder() const { return m_data / "Drive"; }
    std::filesystem::path temp_folder() const { return m_data / "stream-temp" / key(); }

    // A service item as the worker would mirror it; files get size `size` and revision(n).
    static StreamItem item(int n, std::optional<Uuid> parent, std::string name, NodeKind kind = NodeKind::Folder,
        int64_t size = 3)
    {
        // A folder gets neither size nor revision, and `size` is ignored for it. Using the same n
        // twice gives two items the same id.
        StreamItem item;
        item.id = id(n);
        item.parent_id = parent;
        item.name = std::move(name);
        item.kind = kind;
        item.version = 1;
        item.modified_ms = 1'700'000'000'000;
        if (kind == NodeKind::File) {
            item.size = size;
            item.revision_id = revision(n);
        }
        return item;
    }
    static StreamItem file(int n, std::optional<Uuid> parent, std::string name, int64_t size = 3)
    {
        return item(n, parent, std::move(name), NodeKind::File, size);
    }

    // Writes rows under one new change number, as the worker does.
    void put(std::vector<StreamItem> const& items)
    {
        auto db = m_store->lock_stream_db();
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
        // An ASSERT in a helper returns from the helper alone: the failure is recorded, but the
        // test's own body runs on.
        ASSERT_TRUE(transaction) << transaction.error().to_string();
        auto change = next_change(*db);
        ASSERT_TRUE(change);
        for (auto const& row : items) {
            auto written = upsert_item(*db, row, *change);
            ASSERT_TRUE(written) << written.error().to_string();
        }
        ASSERT_TRUE(transaction->commit());
    }
    void remove_rows(std::vector<Uuid> const& ids)
    {
        auto db = m_store->lock_stream_db();
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
        ASSERT_TRUE(transaction);
        auto change = next_change(*db);
        ASSERT_TRUE(change);
        for (auto const& id : ids)
            ASSERT_TRUE(mark_item_removed(*db, id, *change));
        ASSERT_TRUE(transaction->commit());
    }
    // Raises the listing generation: tokens of the old one can no longer be continued.
    void new_epoch()
    {
        auto db = m_store->lock_stream_db();
        ASSERT_TRUE(db->exec("UPDATE stream_state SET epoch = epoch + 1"));
    }
    // Makes the outbox's queued writes go away, as when the worker finished them.
    void finish_writes(Uuid id, std::optional<Uuid> new_revision)
    {
        // The queued writes and the item's revision change in one transaction, so no other
        // connection sees the queue emptied while the item still has its old revision. The item
        // must already be in the store; an empty `new_revision` clears its revision.
        auto db = m_store->lock_stream_db();
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
        ASSERT_TRUE(transaction);
        auto statement = db->prepare("DELETE FROM writes WHERE node_id = ?1");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind(1, id.to_string()));
        ASSERT_TRUE(statement->run());
        auto row = get_item(*db, id);
        ASSERT_TRUE(row && *row);
        auto updated = **row;
        updated.revision_id = new_revision;
        // A version of 0 becomes 1, while 5 stays 5.
        updated.version = std::max<int64_t>(updated.version, 1);
        auto change = next_change(*db);
        ASSERT_TRUE(change);
        ASSERT_TRUE(upsert_item(*db, updated, *change));
        ASSERT_TRUE(transaction->commit());
    }

    Result<void> attach()
    {
        // A failed attach is returned without waiting, so tests can examine the error.
        auto attached = m_cloud->attach_sync_root(key(), "Drive", m_store, folder(), temp_folder());
        if (attached) {
            EXPECT_TRUE(m_cloud->wait_for_jobs());
        }
        return attached;
    }
    std::shared_ptr<SyncRoot> root() { return m_cloud->connected_root(key()).value(); }

    // One projection now, on this thread.
    void project() { apply_projection(*m_cloud, *root()); }

    // Waits until `condition` holds, at most 20 s.
    static bool eventually(std::function<bool()> const& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Waits until a watch batch beyond `batches` finished and the jobs it started are done.
    bool batch_done(uint64_t batches)
    {
        // Read the counter before making the change under test: with 3 passed in, this waits for
        // the count to reach 4. A count read afterwards may already include the batch, and the
        // wait would run out.
        return eventually([&] { return m_cloud->counters().batches > batches; }) && m_cloud->wait_for_jobs();
    }

    CfAttributes attributes(std::filesystem::path const& path)
    {
        auto result = m_platform->attributes(path);
        EXPECT_TRUE(result) << path << ": " << (result ? "" : result.error().message());
        return result.value_or(CfAttributes {});
    }
    // Empty in three cases: the path cannot be opened, the read fails, or the read yields no
    // placeholder information.
    std::optional<CfPlaceholderInfo> info(std::filesystem::path const& path)
    {
        auto handle = m_platform->open_placeholder(path);
        if (!handle)
            return std::nullopt;
        auto read = m_platform->placeholder_info(*handle);
        return read ? *read : std::nullopt;
    }
    std::optional<FileIdentity> identity_at(std::filesystem::path const& path)
    {
        auto read = info(path);
        return read ? parse_file_identity(read->identity) : std::nullopt;
    }

    // Every entry below the folder, "name/" for folders, sorted.
    std::vector<std::string> tree()
    {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code overloads a missing folder gives an empty list instead of an
        // exception, and an error on the way ends the list early.
        for (auto it = std::filesystem::recursive_directory_iterator(folder(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            auto relative = it->path().lexically_relative(folder()).string();
            // is_directory follows links, hence the second check: a link to a folder is listed
            // without the slash, and the iterator does not descend into it.
            names.push_back(it->is_directory() && !it->is_symlink() ? relative + "/" : relative);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The live items' names by id.
    std::map<Uuid, StreamEntry> live_items()
    {
        std::map<Uuid, StreamEntry> items;
        std::optional<std::string> after;
        for (;;) {
            auto page = list_page(*m_store, after, 1000).value();
            for (auto& entry : page.entries)
                items.emplace(entry.id, entry);
            if (!page.next)
                break;
            after = page.next;
        }
        return items;
    }
    std::optional<StreamEntry> live_named(std::string const& name)
    {
        // Matches the name alone, not the path. When two folders hold the same name, the entry
        // whose id sorts first is returned.
        for (auto const& [id, entry] : live_items()) {
            if (entry.name == name)
                return entry;
        }
        return std::nullopt;
    }

    static void set_mtime(std::filesystem::path const& path, std::chrono::system_clock::time_point when)
    {
        // Splits the time into whole seconds and the rest: 1'500'000'000 ns becomes 1 s and
        // 500'000'000 ns. `when` must not lie before 1970, as the remainder would be negative.
        // Access and modification time are both set, and on a link the link's own.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    uint32_t const m_other_process = 4242;
    // Declared ahead of m_data, whose initializer uses it, and ahead of the store and CloudFiles,
    // so it is destroyed after them.
    TemporaryFolder m_temporary;
    std::filesystem::path const m_data = m_temporary.path() / "data";
    std::shared_ptr<StreamStore> m_store;
    ServedContent m_content;
    std::shared_ptr<SimCloudFiles> m_platform;
    std::shared_ptr<CloudFiles> m_cloud;
};

}

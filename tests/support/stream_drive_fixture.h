#pragma once

// An on-demand drive against the development service over real HTTP: the drive's store (real
// SQLite) with the client of one signed-in device ("laptop"), a second device of the same user
// ("phone") to change the drive from elsewhere, a transport in front of the laptop's that watches
// and can damage block traffic, and the worker either driven cycle by cycle on the test thread or
// run on its own threads by start_stream_drive.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/stream/change_token.h"
#include "core/stream/local_ops.h"
#include "core/stream/start_stream_drive.h"
#include "core/stream/stream_worker.h"
#include "core/util/time.h"
#include "tests/integration/integration_fixture.h"
#include "tests/support/temporary_folder.h"

namespace drive::testing {

// Passes every request on, counting them by method and path, tracking how many block downloads
// are in flight at once, and flipping one byte of a chosen block answer.
class GatewayWatch final : public HttpTransport {
public:
    explicit GatewayWatch(std::shared_ptr<HttpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        auto start = request.url.find("/v1/");
        std::string path = start == std::string::npos ? request.url : request.url.substr(start);
        bool block_get = request.method == HttpMethod::Get && path.starts_with("/v1/blocks/");
        std::string hash = block_get ? path.substr(path.rfind('/') + 1) : std::string();
        auto request_method = request.method;
        if (before_send)
            before_send(request.method, path);
        {
            std::lock_guard lock(m_lock);
            m_sent.emplace_back(request.method, path);
            if (block_get) {
                m_events.push_back("start " + hash);
                m_in_flight_max = std::max(m_in_flight_max, ++m_in_flight);
            }
        }
        auto answer = m_inner->send(std::move(request));
        if (after_send)
            after_send(request_method, path);
        std::lock_guard lock(m_lock);
        if (block_get) {
            --m_in_flight;
            m_events.push_back("end " + hash);
            if (answer && answer->status == 200 && !answer->body.empty() && m_flip_block && hash == *m_flip_block)
                answer->body[answer->body.size() / 2] ^= 0x01;
        }
        return answer;
    }

    // Requests whose method is `method` and whose path starts with `prefix`.
    size_t count(HttpMethod method, std::string_view prefix) const
    {
        std::lock_guard lock(m_lock);
        return size_t(std::count_if(m_sent.begin(), m_sent.end(),
            [&](auto const& sent) { return sent.first == method && sent.second.starts_with(prefix); }));
    }
    size_t count_all() const
    {
        std::lock_guard lock(m_lock);
        return m_sent.size();
    }
    size_t max_in_flight() const
    {
        std::lock_guard lock(m_lock);
        return m_in_flight_max;
    }
    // "start <hash>" and "end <hash>" of every block download, in order.
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    void flip_block(std::optional<std::string> hash)
    {
        std::lock_guard lock(m_lock);
        m_flip_block = std::move(hash);
    }
    // Runs on the sending thread before each request goes out; set it while nothing is sent.
    std::function<void(HttpMethod, std::string const&)> before_send;
    // Runs on the sending thread once the service has answered, before the caller sees the
    // answer: the request has had its effect but nobody has recorded it yet.
    std::function<void(HttpMethod, std::string const&)> after_send;

    void forget()
    {
        std::lock_guard lock(m_lock);
        m_sent.clear();
        m_events.clear();
        m_in_flight_max = 0;
    }

private:
    std::shared_ptr<HttpTransport> const m_inner;
    mutable std::mutex m_lock;
    std::vector<std::pair<HttpMethod, std::string>> m_sent; // guarded by m_lock
    std::vector<std::string> m_events;                     // guarded by m_lock
    size_t m_in_flight = 0;                                 // guarded by m_lock
    size_t m_in_flight_max = 0;                             // guarded by m_lock
    std::optional<std::string> m_flip_block;                // guarded by m_lock
};

// Every report a worker made, and how often it announced changes.
class StatusLog {
public:
    void add(RunnerStatus const& status)
    {
        {
            std::lock_guard lock(m_lock);
            m_reports.push_back(status);
        }
        m_changed.notify_all();
    }
    void announce()
    {
        {
            std::lock_guard lock(m_lock);
            ++m_announcements;
        }
        m_changed.notify_all();
    }
    std::vector<RunnerStatus> reports() const
    {
        std::lock_guard lock(m_lock);
        return m_reports;
    }
    std::optional<RunnerStatus> last() const
    {
        std::lock_guard lock(m_lock);
        if (m_reports.empty())
            return std::nullopt;
        return m_reports.back();
    }
    int announcements() const
    {
        std::lock_guard lock(m_lock);
        return m_announcements;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_reports.clear();
    }
    // Waits, woken by every report and looking again every 100 ms, until `done` holds.
    bool wait_until(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done())
                return true;
            std::unique_lock lock(m_lock);
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<RunnerStatus> m_reports; // guarded by m_lock
    int m_announcements = 0;             // guarded by m_lock
};

class StreamDriveTest : public IntegrationTest {
private:
    // First, so that it goes last.
    test::TemporaryFolder m_folder;

protected:
    void SetUp() override
    {
        IntegrationTest::SetUp();
        if (HasFatalFailure())
            return;
        watch = std::make_shared<GatewayWatch>(transport());
        laptop = sign_in("alice", watch);
        phone = sign_in("alice");
        use_drive(laptop.personal);
    }

    // Points the fixture's store at drive `drive` (a fresh database of its own).
    void use_drive(Uuid drive)
    {
        m_worker.reset();
        ns = drive;
        m_store_path = m_folder.path() / (drive.to_string() + ".stream.sqlite");
        store = must(open_stream_store(m_store_path, identity(), laptop.client, ConflictNameContext { "Laptop", "2024-03-05" }),
            "open store");
    }

    void TearDown() override
    {
        threads.reset();
        m_worker.reset();
    }

    StoreIdentity identity() const { return StoreIdentity { base(), laptop.session.user_id, ns }; }
    std::filesystem::path const& folder() const { return m_folder.path(); }
    std::filesystem::path temp_folder() const { return m_folder.path() / "temp"; }

    // A worker run cycle by cycle on the test thread; its channel's sender is `sender`.
    StreamWorker& worker()
    {
        if (!m_worker) {
            auto [send, receive] = command_channel();
            sender.emplace(send);
            store->set_worker(send);
            StreamWorkerStart start { std::move(receive), identity(), "org", "Org", "personal", folder().string(), std::nullopt,
                store, std::make_shared<std::atomic<int64_t>>(-1), std::stop_source(),
                status_callback(), change_callback(), false };
            m_worker = std::make_unique<StreamWorker>(std::move(start));
        }
        return *m_worker;
    }
    // One cycle; the last report it made.
    RunnerStatus cycle()
    {
        last_wait = stream_cycle(worker());
        auto report = log.last();
        if (!report)
            throw std::runtime_error("no report");
        return *report;
    }

    // The worker on its own threads.
    void start_threads(bool paused = false)
    {
        StreamDriveConfig config { identity(), "org", "Org", "personal", folder().string(), std::nullopt, 1 };
        threads = start_stream_drive(std::move(config), store, status_callback(), change_callback(), paused);
    }
    bool wait_for_state(SyncState state, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return log.wait_until([&] { auto last = log.last(); return last && last->state == state; }, limit);
    }
    // Waits until `done` holds, looking every 20 ms.
    static bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Content committed from `device` as a file under `parent`: a new node, or a new revision of
    // `node` based on `base`. Blocks are sent as given, so a test decides how many there are.
    RemoteNode put_file(Device const& device, Uuid parent, std::string const& name, std::vector<std::string> blocks,
        std::optional<Uuid> node = std::nullopt, std::optional<Uuid> base_revision = std::nullopt)
    {
        Content content { std::move(blocks) };
        auto plan = must(device.client->find_missing_blocks(ns, content.distinct(), std::nullopt), "missing blocks");
        for (auto const& hash : plan.missing)
            must(device.client->put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put block");
        auto commit = content.commit(plan.upload_session_id, node.value_or(new_id()), parent, name, base_revision);
        return must(device.client->commit_revision(ns, commit), "commit");
    }
    RemoteNode put_folder(Device const& device, Uuid parent, std::string const& name)
    {
        return must(device.client->create_folder(ns, ApiCreateFolder { new_id(), parent, name }), "create folder");
    }
    RemoteNode service_node(Uuid id) { return must(phone.client->get_node(ns, id), "get node"); }

    // A file of `bytes` handed over as new contents.
    std::filesystem::path source(std::string const& bytes)
    {
        auto path = m_folder.path() / ("source-" + new_id().to_string());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // `size` bytes that do not repeat, so content-defined cutting makes many distinct blocks.
    static std::string random_bytes(size_t size, uint64_t seed)
    {
        std::mt19937_64 generator(seed);
        std::string bytes(size, '\0');
        for (auto& byte : bytes)
            byte = char(generator());
        return bytes;
    }
    static std::string read_file(std::filesystem::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::optional<StreamItem> row(Uuid id)
    {
        auto db = store->lock_stream_db();
        return must(get_item(*db, id), "get item");
    }
    std::vector<QueuedWrite> queued(Uuid id)
    {
        auto db = store->lock_stream_db();
        return must(writes_of_node(*db, id), "writes");
    }
    int64_t query_int(std::string const& sql)
    {
        auto db = store->lock_stream_db();
        auto* statement = must(db->cached(sql), "prepare");
        auto stepped = statement->step();
        int64_t value = stepped && *stepped ? statement->column_int64(0).value_or(-1) : -1;
        statement->reset();
        return value;
    }
    void execute(std::string const& sql)
    {
        auto db = store->lock_stream_db();
        must(db->exec(sql), "exec");
    }
    // Makes every queued write due only in an hour, so a cycle merges without executing.
    void hold_writes() { execute("UPDATE writes SET due_at = " + std::to_string(now_ms() + 3'600'000)); }

    std::shared_ptr<StatusCallback> status_callback()
    {
        return std::make_shared<StatusCallback>([this](RunnerStatus const& status) { log.add(status); });
    }
    std::shared_ptr<StreamChangeCallback> change_callback()
    {
        return std::make_shared<StreamChangeCallback>([this] { log.announce(); });
    }

    std::shared_ptr<GatewayWatch> watch;
    Device laptop;
    Device phone;
    Uuid ns;
    std::shared_ptr<StreamStore> store;
    StatusLog log;
    std::optional<CommandSender> sender;
    std::chrono::milliseconds last_wait { 0 };
    std::unique_ptr<DriveThreads> threads;

private:
    std::filesystem::path m_store_path;
    std::unique_ptr<StreamWorker> m_worker;
};

}

#pragma once

// End-to-end sync against the development service on loopback: client drives, each with a real
// temporary folder, a real store and real runner and watcher threads, plus helpers to edit the
// disk and the service, to wait until the drives are in line, and to compare trees.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/bandwidth/limiter.h"
#include "core/runner/run_loop.h"
#include "core/store/store_recovery.h"
#include "core/util/time.h"
#include "tests/integration/integration_fixture.h"

namespace drive::testing {

// path → "folder" or the file's content hash in hex.
using TreeListing = std::map<std::string, std::string>;

class ClientDrive {
public:
    ClientDrive(Device device, Uuid ns, std::string base, std::string device_name)
        : m_device(std::move(device))
        , m_ns(ns)
        , m_base(std::move(base))
        , m_device_name(std::move(device_name))
    {
        auto pattern = (std::filesystem::temp_directory_path() / "runner-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_top = pattern;
        m_folder = m_top / "drive";
        std::filesystem::create_directories(m_folder);
    }
    ~ClientDrive()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_top, ignored);
    }
    ClientDrive(ClientDrive const&) = delete;
    ClientDrive& operator=(ClientDrive const&) = delete;

    // `tweak`, when given, adjusts the runner's configuration (mode, cache accounting, ...).
    void start(bool paused = false, std::function<void(RunnerConfig&)> const& tweak = {})
    {
        // As a drive is started: a damaged store is set aside rather than stopping it.
        auto store = must(open_drive_store(m_top / "state.db", StoreIdentity { m_base, m_device.session.user_id, m_ns }), "store");
        RunnerConfig config;
        config.identity = store.identity();
        config.store_path = m_top / "state.db";
        config.folder = m_folder;
        config.device_name = m_device_name;
        config.kind = "personal";
        config.overlay = m_overlay;
        config.timings.local_change_quiet = std::chrono::milliseconds(100);
        config.timings.local_change_window = std::chrono::milliseconds(500);
        config.timings.long_poll_seconds = 2;
        auto callback = std::make_shared<StatusCallback>([this](RunnerStatus const& status) {
            {
                std::lock_guard guard(m_lock);
                m_status = status;
                m_states.push_back({ status.state, status.reason });
                m_most_pending = std::max(m_most_pending, status.pending);
                ++m_publications;
            }
            m_changed.notify_all();
        });
        if (tweak)
            tweak(config);
        m_threads = start_drive(std::move(config), std::move(store), m_device.client, callback, paused);
    }

    // A further handle on the drive's state database, as the sync service's own handles are;
    // its intents (pins, imports, discards) reach the runner at its next load.
    Store open_store() const
    {
        return must(Store::open(m_top / "state.db", StoreIdentity { m_base, m_device.session.user_id, m_ns }), "store");
    }
    // A folder beside the drive's folder, for files that live outside the drive.
    std::filesystem::path outside(std::string const& name) const
    {
        std::filesystem::create_directories(m_top / "outside");
        return m_top / "outside" / name;
    }

    // Stops both threads and returns the runner's result.
    int stop()
    {
        if (!m_threads)
            return -1;
        m_threads->stop_and_join();
        int result = m_threads->result->load();
        m_threads.reset();
        return result;
    }

    void send(ControlCommand command) { m_threads->sender.send(command); }
    DriveThreads& threads() { return *m_threads; }

    // Waits, woken by each status publication and re-checking every 200 ms, until `done` holds.
    bool wait_until(std::function<bool(RunnerStatus const&)> const& done, std::chrono::seconds limit = std::chrono::seconds(90))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock guard(m_lock);
        while (!done(m_status)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_changed.wait_for(guard, std::chrono::milliseconds(200));
        }
        return true;
    }
    RunnerStatus status()
    {
        std::lock_guard guard(m_lock);
        return m_status;
    }
    // The highest pending count any publication showed.
    uint32_t most_pending()
    {
        std::lock_guard guard(m_lock);
        return m_most_pending;
    }
    std::vector<std::pair<SyncState, SyncReason>> states()
    {
        std::lock_guard guard(m_lock);
        return m_states;
    }
    // The runner thread's result, -1 while it runs.
    int result() const { return m_threads ? m_threads->result->load() : -1; }

    // Disk edits; each tells the runner, as the file-system watcher would.
    std::filesystem::path disk(std::string const& relative) const { return m_folder / relative; }
    void write(std::string const& relative, std::string const& bytes, bool notify = true)
    {
        std::filesystem::create_directories(disk(relative).parent_path());
        std::ofstream(disk(relative), std::ios::binary | std::ios::trunc) << bytes;
        if (notify)
            local_change();
    }
    std::string read(std::string const& relative) const
    {
        // One read of the whole size: a byte-wise copy is slow on large trees under the sanitizers.
        std::error_code error;
        auto size = std::filesystem::file_size(disk(relative), error);
        std::ifstream in(disk(relative), std::ios::binary);
        std::string bytes(error ? 0 : size, '\0');
        in.read(bytes.data(), std::streamsize(bytes.size()));
        bytes.resize(size_t(in.gcount()));
        // Whatever was appended since the size was taken.
        bytes.append(std::istreambuf_iterator<char>(in), {});
        return bytes;
    }
    void make_folder(std::string const& relative)
    {
        std::filesystem::create_directories(disk(relative));
        local_change();
    }
    void rename(std::string const& from, std::string const& to)
    {
        std::filesystem::create_directories(disk(to).parent_path());
        std::filesystem::rename(disk(from), disk(to));
        local_change();
    }
    void remove(std::string const& relative)
    {
        // The runner may be placing a download inside the folder meanwhile; like a user's
        // second "rm -r", try again.
        for (int attempt = 0;; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(disk(relative), error);
            if (!error)
                break;
            if (attempt == 20)
                throw std::filesystem::filesystem_error("remove", disk(relative), error);
        }
        local_change();
    }
    void local_change()
    {
        if (m_threads)
            send(ControlCommand::LocalChange);
    }

    // The runner may change the folder while it is listed; a listing cut short that way is
    // taken again.
    TreeListing local_tree() const
    {
        for (;;) {
            if (auto listing = try_local_tree())
                return *listing;
        }
    }

    ApiClient const& api() const { return *m_device.client; }
    Overlay const& overlay() const { return *m_overlay; }
    Uuid device_id() const { return m_device.session.device_id; }
    std::filesystem::path store_path() const { return m_top / "state.db"; }
    Uuid ns() const { return m_ns; }
    std::filesystem::path const& folder() const { return m_folder; }

private:
    std::optional<TreeListing> try_local_tree() const
    {
        TreeListing listing;
        std::error_code error;
        std::filesystem::recursive_directory_iterator walk(m_folder, error);
        for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
            auto const& entry = *walk;
            auto relative = entry.path().lexically_relative(m_folder).generic_string();
            if (entry.path().filename().string().starts_with(".tarvikdrive-"))
                continue;
            if (entry.is_directory(error))
                listing[relative] = "folder";
            else if (!error)
                listing[relative] = blake3_of(read(relative)).to_hex();
        }
        if (error)
            return std::nullopt;
        return listing;
    }

    Device m_device;
    Uuid m_ns;
    std::string m_base;
    std::string m_device_name;
    std::filesystem::path m_top;
    std::filesystem::path m_folder;
    std::shared_ptr<Overlay> m_overlay = std::make_shared<Overlay>();
    std::unique_ptr<DriveThreads> m_threads;
    std::mutex m_lock;
    std::condition_variable m_changed;
    RunnerStatus m_status;                                  // guarded by m_lock
    std::vector<std::pair<SyncState, SyncReason>> m_states; // guarded by m_lock
    uint64_t m_publications = 0;                            // guarded by m_lock
    uint32_t m_most_pending = 0;                            // guarded by m_lock
};

// The drive's live tree on the service, by path.
inline TreeListing server_tree(ApiClient const& api, Uuid ns)
{
    std::map<Uuid, RemoteNode> nodes;
    std::optional<std::string> token;
    do {
        auto page = must(api.list_snapshot(ns, token, 500), "snapshot");
        for (auto& node : page.nodes)
            nodes[node.node.id] = std::move(node);
        token = page.next_page_token;
    } while (token);
    TreeListing listing;
    for (auto const& [id, node] : nodes) {
        if (id == ns || node.trashed)
            continue;
        std::string path = node.node.name;
        auto parent = node.node.parent_id;
        bool live = true;
        while (parent && *parent != ns) {
            auto found = nodes.find(*parent);
            if (found == nodes.end() || found->second.trashed) {
                live = false;
                break;
            }
            path = found->second.node.name + "/" + path;
            parent = found->second.node.parent_id;
        }
        if (!live)
            continue;
        listing[path] = node.node.kind == NodeKind::Folder ? "folder"
            : node.node.content_hash                       ? node.node.content_hash->to_hex()
                                                           : "";
    }
    return listing;
}

inline std::string pattern_bytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = char(generator() & 0xff);
    return bytes;
}

inline std::string describe_tree(TreeListing const& tree)
{
    std::string text;
    for (auto const& [path, value] : tree)
        text += "  " + path + " " + value.substr(0, 8) + "\n";
    return text;
}

class SyncHarness : public IntegrationTest {
protected:
    // A new device of `user` syncing the drive `ns` (the user's personal drive when none).
    ClientDrive& add_drive(std::string const& user, std::string const& device_name, std::optional<Uuid> ns = std::nullopt)
    {
        auto device = sign_in(user);
        auto drive_ns = ns.value_or(device.personal);
        m_drives.push_back(std::make_unique<ClientDrive>(std::move(device), drive_ns, base(), device_name));
        return *m_drives.back();
    }

    // A new device of `user` on her personal drive whose transport paces block transfers
    // through `limiter`, keyed by the drive's id.
    ClientDrive& add_paced_drive(std::string const& device_name, std::shared_ptr<Limiter> limiter, std::string const& user = "alice")
    {
        auto built = must(api_client(transport_settings()), "transport");
        return add_drive_through(device_name, std::make_shared<DesktopTransport>(with_limiter(std::move(built), std::move(limiter))), user);
    }

    // A new device of `user` on her personal drive that sends through `transport`.
    ClientDrive& add_drive_through(std::string const& device_name, std::shared_ptr<HttpTransport> transport, std::string const& user = "alice")
    {
        auto device = sign_in(user, std::move(transport));
        auto ns = device.personal;
        m_drives.push_back(std::make_unique<ClientDrive>(std::move(device), ns, base(), device_name));
        return *m_drives.back();
    }

    static std::shared_ptr<Limiter> limiter_with(int64_t upload, int64_t download)
    {
        auto limiter = std::make_shared<Limiter>();
        must(limiter->set_limits(upload, download), "limits");
        return limiter;
    }

    // Waits (bounded) until the key has moved at least `bytes` in `direction`.
    static bool await_moved(Limiter const& limiter, std::string const& key, Direction direction, uint64_t bytes)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto totals = limiter.totals(key);
            if ((direction == Direction::Upload ? totals.upload : totals.download) >= bytes)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void TearDown() override
    {
        // Threads end before the service goes away.
        m_drives.clear();
        IntegrationTest::TearDown();
    }

    static bool idle(RunnerStatus const& status)
    {
        return status.state == SyncState::UpToDate && status.pending == 0;
    }

    // Waits until every drive reports up to date and its folder equals the service's tree;
    // returns that tree.
    TreeListing converge(std::vector<ClientDrive*> const& drives, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        TreeListing server;
        for (;;) {
            server = server_tree(drives.front()->api(), drives.front()->ns());
            bool all = true;
            for (auto* drive : drives) {
                bool matched = drive->wait_until([](RunnerStatus const& status) { return idle(status); }, std::chrono::seconds(1))
                    && drive->local_tree() == server;
                all = all && matched;
            }
            if (all)
                return server;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            // Nudge the drives the way a file-system watcher would after missed events.
            for (auto* drive : drives)
                drive->send(ControlCommand::Wake);
        }
        std::string detail = "server:\n" + describe_tree(server);
        for (auto* drive : drives)
            detail += "local (state " + std::to_string(int(drive->status().state)) + ", pending "
                + std::to_string(drive->status().pending) + "):\n" + describe_tree(drive->local_tree());
        ADD_FAILURE() << "drives did not converge\n" << detail;
        throw std::runtime_error("no convergence");
    }

    std::vector<std::unique_ptr<ClientDrive>> m_drives;
};

}

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/stream/stream_read.h"
#include "core/stream/stream_store.h"
#include "core/util/result.h"
#include "desktop/cloudfiles/job_threads.h"
#include "desktop/cloudfiles/sync_root.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/platform/cloudfiles/cf_platform.h"

namespace drive {

// The provider name and version every root is registered under.
inline constexpr char cloud_provider_name[] = "Tarvik Drive";
inline constexpr char cloud_provider_version[] = "0.1.0";

struct CloudFilesTimings {
    // A burst of local changes ends after this long without a new path.
    std::chrono::milliseconds watch_batch { 1000 };
    // A file last written less than this long ago is still being written: its settle waits.
    std::chrono::milliseconds settle_quiet { 2000 };
    // How long a deferred settle sleeps.
    std::chrono::milliseconds settle_retry { 2000 };
};

// The complete content of a store item in a new temporary file in `temp_folder` (which it
// creates): copied from the staged upload when one is queued, else downloaded and verified
// against `expected_revision`. The caller deletes the file. In the program it is the store's
// own hydrate_item (platform_sync_roots); tests serve content of their own.
using HydrateItem = std::function<Result<std::filesystem::path>(StreamStore& store, Uuid node_id,
    std::optional<Uuid> expected_revision, std::filesystem::path const& temp_folder)>;

// The content of a store item handed to `read.deliver` block by block as it arrives, the block
// covering read.first_needed first; the last block only once the whole file is checked. In the
// program it is the store's stream_item; without it, fetches use HydrateItem and send the
// finished file.
using StreamContent = std::function<Result<void>(StreamStore& store, Uuid node_id, std::optional<Uuid> expected_revision,
    std::filesystem::path const& temp_folder, StreamRead const& read)>;

// The on-demand drives of this process shown as folders: registers and connects each drive's
// folder with the cloud-files platform, keeps the table of connected roots by root key, answers
// the platform's callbacks from the drives' stores, projects each store into placeholders and
// settles what the user changes in the folder. Shared (its jobs hold it); create() builds it.
//
// Threads: "cloudfiles-watch" per root, "cloudfiles-attach", "cloudfiles-apply",
// "cloudfiles-settle", "cloudfiles-fetch", "cloudfiles-hydrate"; none is joined. The table's
// lock is held only for a look-up, insertion or removal.
class CloudFiles final : public SyncRoots, public std::enable_shared_from_this<CloudFiles> {
public:
    struct Options {
        std::shared_ptr<CfPlatform> platform;
        CloudFilesTimings timings;
        HydrateItem hydrate_item;
        StreamContent stream_content; // preferred for fetches when set
    };

    static std::shared_ptr<CloudFiles> create(Options options);
    CloudFiles(CloudFiles const&) = delete;
    CloudFiles& operator=(CloudFiles const&) = delete;

    // --- SyncRoots -----------------------------------------------------------------------------

    // The platform's own answer (FUSE: /dev/fuse can be used).
    bool is_available() override;
    // Creates the folder ("folder"), registers it ("hresult:0x…"), puts the root into the table,
    // connects it (a failure takes it out again: "hresult:0x…"), starts its watch thread and
    // its first projection ("cloudfiles-attach"). A key already connected: success at once,
    // nothing touched.
    Result<void> attach_sync_root(std::string const& root_key, std::string const& display_name,
        std::shared_ptr<StreamStore> store, std::filesystem::path const& folder,
        std::filesystem::path const& temporary_folder) override;
    std::vector<ConnectedRoot> connected_roots() override;
    Result<std::filesystem::path> root_folder(std::string const& root_key) override;
    // Detaches, waits for a projection of the root still running, then unregisters `folder`
    // with the platform, which keeps files with content as plain files and deletes the others.
    Result<void> unregister_sync_root(std::string const& root_key, std::filesystem::path const& folder) override;
    Result<void> detach_sync_root(std::string const& root_key) override;
    Result<void> evict_subtree(std::string const& root_key, std::optional<std::string> const& node_id) override;
    Result<void> spawn_apply(std::string const& root_key) override;

    // --- For the jobs and callbacks of the roots -------------------------------------------------

    // The connected root, or "unknown_domain".
    Result<std::shared_ptr<SyncRoot>> connected_root(std::string const& root_key);

    CfPlatform& platform() const { return *m_platform; }
    CloudFilesTimings const& timings() const { return m_timings; }
    HydrateItem const& hydrate_item() const { return m_hydrate_item; }
    StreamContent const& stream_content() const { return m_stream_content; }
    JobThreads& jobs() { return m_jobs; }

    // "cloudfiles-settle": after the settle delay, settles the path again and projects, when the
    // root is still connected then.
    void spawn_settle_retry(std::string const& root_key, std::filesystem::path const& path);
    // "cloudfiles-hydrate": brings the whole file on disk; errors are dropped.
    void spawn_hydrate(std::filesystem::path const& path);

    // How often the work of all roots ran: settle_path calls, projections that got to the store,
    // and batches of local changes a watch thread finished.
    struct Counters {
        uint64_t settles = 0;
        uint64_t projections = 0;
        uint64_t batches = 0;
    };
    Counters counters() const { return { m_settles, m_projections, m_batches }; }
    void count_settle() { m_settles++; }
    void count_projection() { m_projections++; }

    // Waits until no job of these roots runs (watch loops excepted). False when `limit` passed
    // first.
    bool wait_for_jobs(std::chrono::milliseconds limit = std::chrono::minutes(2)) { return m_jobs.wait_idle(limit); }

private:
    explicit CloudFiles(Options options);

    CfCallbacks callbacks();
    // Takes the root out of the table, stops its watch and disconnects it; the root, if any.
    Result<std::shared_ptr<SyncRoot>> detach(std::string const& root_key);
    void start_watch(std::shared_ptr<SyncRoot> const& root);
    static void run_watch(std::weak_ptr<CloudFiles> weak_cloud, std::shared_ptr<PathChannel> channel,
        std::weak_ptr<SyncRoot> weak_root, std::chrono::milliseconds batch);

    std::shared_ptr<CfPlatform> const m_platform;
    CloudFilesTimings const m_timings;
    HydrateItem const m_hydrate_item;
    StreamContent const m_stream_content;
    JobThreads m_jobs;

    std::atomic<uint64_t> m_settles { 0 };
    std::atomic<uint64_t> m_projections { 0 };
    std::atomic<uint64_t> m_batches { 0 };

    std::mutex m_roots_lock;
    std::map<std::string, std::shared_ptr<SyncRoot>> m_roots; // guarded by m_roots_lock
};

// The sync roots of the program: CloudFiles over the FUSE file system, with its backing trees
// under `data_folder`; a read whose content makes no progress for `fetch_timeout` fails.
std::shared_ptr<SyncRoots> platform_sync_roots(std::filesystem::path const& data_folder,
    std::chrono::milliseconds fetch_timeout = std::chrono::seconds(60));

}

/*
 * Connects drive folders to the cloud-files platform and keeps them in step with their stores
 * through background jobs. Attaching registers the folder, enters the root into the table,
 * connects it and starts a watch and a first projection. Local changes then pass from the
 * platform's watch through a channel to run_watch, which settles the paths and projects the store
 * again, while the platform's callbacks go to the on_… handlers. Detaching goes in a fixed order:
 * table entry, detached flag, watch, connection. A job may still hold the root after that, so the
 * flag tells it to stop.
 */
#include "desktop/cloudfiles/cloud_files.h"

#include <algorithm>
#include <thread>

#include "core/stream/hydrate.h"
#include "desktop/cloudfiles/apply.h"
#include "desktop/cloudfiles/callbacks.h"
#include "desktop/cloudfiles/cloud_errors.h"
#include "desktop/cloudfiles/settle.h"
#include "desktop/platform/cloudfiles/fuse_cloud_files.h"

namespace drive {

namespace {

// Absolute and lexically normal, without a trailing separator: the form every path of the root
// is compared with.
std::filesystem::path normal_folder(std::filesystem::path const& folder)
{
    auto normal = std::filesystem::absolute(folder).lexically_normal();
    // A trailing separator shows as an empty file name: "/data/x/../drive/" becomes "/data/drive/"
    // and then "/data/drive". The root "/" has no file name either and stays as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// Creates the folder and its parents. A folder where a killed process left its mount answers
// ENOTCONN: it exists, and connecting clears the mount.
bool ensure_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Only the error code counts: create_directories also returns false, without an error, for a
    // folder that exists already.
    return !error || error == std::errc::not_connected;
}

}

std::shared_ptr<CloudFiles> CloudFiles::create(Options options)
{
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, because the jobs and callbacks call shared_from_this.
    return std::shared_ptr<CloudFiles>(new CloudFiles(std::move(options)));
}

CloudFiles::CloudFiles(Options options)
    : m_platform(std::move(options.platform))
    , m_timings(options.timings)
    , m_hydrate_item(std::move(options.hydrate_item))
    , m_stream_content(std::move(options.stream_content))
{
}

bool CloudFiles::is_available() { return m_platform->available(); }

CfCallbacks CloudFiles::callbacks()
{
    // The callbacks hold this object weakly, so handing them to the platform does not keep it
    // alive; each call locks it for as long as the handler runs.
    std::weak_ptr<CloudFiles> weak = shared_from_this();
    CfCallbacks callbacks;
    callbacks.fetch_data = [weak](CfCallbackInfo const& info, CfFetchDataParameters const& parameters) {
        if (auto self = weak.lock())
            on_fetch_data(*self, info, parameters);
    };
    // A reader that gave up changes nothing: the fetch goes on and the content arrives anyway.
    callbacks.cancel_fetch_data = [](CfCallbackInfo const&, CfCancelFetchDataParameters const&) { };
    callbacks.notify_delete = [weak](CfCallbackInfo const& info) {
        if (auto self = weak.lock())
            on_notify_delete(*self, info);
    };
    callbacks.notify_rename = [weak](CfCallbackInfo const& info, CfRenameParameters const& parameters) {
        if (auto self = weak.lock())
            on_notify_rename(*self, info, parameters);
    };
    callbacks.notify_dehydrate_completion = [weak](CfCallbackInfo const& info) {
        if (auto self = weak.lock())
            on_dehydrate_completion(*self, info);
    };
    callbacks.fetch_placeholder = [weak](CfCallbackInfo const& info) -> std::optional<CfPlaceholderCreateInfo> {
        if (auto self = weak.lock())
            return on_fetch_placeholder(*self, info);
        return std::nullopt;
    };
    return callbacks;
}

Result<void> CloudFiles::attach_sync_root(std::string const& root_key, std::string const& display_name,
    std::shared_ptr<StreamStore> store, std::filesystem::path const& folder, std::filesystem::path const& temporary_folder)
{
    {
        std::lock_guard guard(m_roots_lock);
        if (m_roots.contains(root_key))
            return {};
    }
    auto normal = normal_folder(folder);
    if (!ensure_folder(normal))
        return fail(cloud_error("folder"));
    // A failure up to here returns before the table knows the root, so no entry has to be taken
    // out.
    TRY(m_platform->register_sync_root(normal, CfSyncRegistration { cloud_provider_name, cloud_provider_version, root_key }));

    auto root = std::make_shared<SyncRoot>(root_key, display_name, normal, temporary_folder, std::move(store));
    {
        // Before connecting: callbacks arriving during the connect find the root.
        std::lock_guard guard(m_roots_lock);
        m_roots[root_key] = root;
    }
    auto connection = m_platform->connect_sync_root(normal, callbacks(), root_key);
    if (!connection) {
        std::lock_guard guard(m_roots_lock);
        // The table was unlocked during the connect, so the key may have been detached and
        // attached again meanwhile. Only the entry of this very root is erased.
        if (auto found = m_roots.find(root_key); found != m_roots.end() && found->second == root)
            m_roots.erase(found);
        return fail(std::move(connection.error()));
    }
    {
        std::lock_guard guard(root->connection_lock);
        // Kept for detach, which swaps it out and disconnects with it.
        root->connection = *connection;
    }
    // From here the folder answers for the store, and shows none of it yet.
    root->store->set_shown(MirrorPosition {});
    start_watch(root);
    (void)m_jobs.spawn("cloudfiles-attach", [self = shared_from_this(), root] { apply_projection(*self, *root); });
    return {};
}

void CloudFiles::start_watch(std::shared_ptr<SyncRoot> const& root)
{
    auto channel = std::make_shared<PathChannel>();
    // The platform's watch only queues paths; settling and projecting happen on the
    // "cloudfiles-watch" thread.
    auto watch = m_platform->watch(root->folder, [channel](std::vector<std::filesystem::path> const& paths) {
        for (auto const& path : paths)
            channel->send(path);
    });
    // Without a watch the root works, only without noticing local changes.
    if (!watch)
        return;
    // Held locally until the thread has started: if the spawn fails, the return destroys the watch
    // and root->watcher stays empty.
    RootWatch running(std::move(*watch), channel);
    std::weak_ptr<CloudFiles> cloud = shared_from_this();
    std::weak_ptr<SyncRoot> weak_root = root;
    // Holds the root and this object only weakly: it ends with either, or when the watch stops.
    if (!m_jobs.spawn("cloudfiles-watch", [cloud, channel, weak_root, batch = m_timings.watch_batch] {
            run_watch(cloud, channel, weak_root, batch);
        }, true))
        return;
    std::lock_guard guard(root->watcher_lock);
    root->watcher.emplace(std::move(running));
}

// Loops until the channel ends or the cloud or root is gone or detached. Each round gathers one
// burst, settles its paths, then projects once for all of them.
void CloudFiles::run_watch(std::weak_ptr<CloudFiles> weak_cloud, std::shared_ptr<PathChannel> channel,
    std::weak_ptr<SyncRoot> weak_root, std::chrono::milliseconds batch)
{
    for (;;) {
        auto first = channel->receive();
        if (!first)
            return;
        // A burst ends once `batch` passes without a new path.
        std::vector<std::filesystem::path> paths { std::move(*first) };
        // Each new path starts the wait again. With a batch of 1000 ms, paths at 0, 600 and 1500
        // ms form one burst, which ends at 2500 ms.
        while (auto next = channel->receive_for(batch))
            paths.push_back(std::move(*next));
        // unique drops only neighbouring duplicates, so the sort must come first: a, b, a becomes
        // a, a, b and then a, b. A file written many times in a burst is settled once.
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        // Locked only after the burst and released at the end of the round, so a thread waiting
        // for changes keeps neither object alive.
        auto cloud = weak_cloud.lock();
        auto root = weak_root.lock();
        if (!cloud || !root || root->detached)
            return;
        for (auto const& path : paths)
            settle_path(*cloud, *root, path);
        apply_projection(*cloud, *root);
        cloud->m_batches++;
    }
}

// Gives a null root, as a success, when the key is not connected.
Result<std::shared_ptr<SyncRoot>> CloudFiles::detach(std::string const& root_key)
{
    std::shared_ptr<SyncRoot> root;
    {
        std::lock_guard guard(m_roots_lock);
        auto found = m_roots.find(root_key);
        if (found == m_roots.end())
            return std::shared_ptr<SyncRoot>();
        // Taken and erased under one lock, so of two concurrent detaches only one gets the root;
        // the other finds no entry.
        root = std::move(found->second);
        m_roots.erase(found);
    }
    root->detached = true;
    // No folder shows the store any more: the worker answers for it alone.
    root->store->set_shown(std::nullopt);
    std::optional<RootWatch> watcher;
    {
        std::lock_guard guard(root->watcher_lock);
        // Swapped out under the lock and destroyed after it is released, so ending the watch never
        // runs with watcher_lock held.
        watcher.swap(root->watcher);
    }
    watcher.reset();
    std::optional<CfConnectionKey> connection;
    {
        std::lock_guard guard(root->connection_lock);
        // The swap leaves the root without a connection, so the same key is not disconnected
        // twice.
        connection.swap(root->connection);
    }
    // The root is held until the platform said no callback runs any more.
    if (connection)
        TRY(m_platform->disconnect_sync_root(*connection));
    return root;
}

Result<void> CloudFiles::detach_sync_root(std::string const& root_key)
{
    // The returned root is simply dropped. The folder stays registered with the platform, unlike
    // in unregister_sync_root.
    TRY(detach(root_key));
    return {};
}

Result<void> CloudFiles::unregister_sync_root(std::string const& root_key, std::filesystem::path const& folder)
{
    // A null root is no failure: a folder that is not connected now is still unregistered below.
    auto root = TRY(detach(root_key));
    if (root) {
        // A projection still running stops at its next action; none may create placeholders
        // while the platform turns them into plain files.
        std::lock_guard wait(root->apply_lock);
    }
    // Normalised as in attach_sync_root, so "/data/drive/" names the folder registered as
    // "/data/drive".
    return m_platform->unregister_sync_root(normal_folder(folder));
}

std::vector<ConnectedRoot> CloudFiles::connected_roots()
{
    // The result is a copy in key order; a root in it may be detached as soon as the lock is
    // released.
    std::lock_guard guard(m_roots_lock);
    std::vector<ConnectedRoot> roots;
    roots.reserve(m_roots.size());
    for (auto const& [key, root] : m_roots)
        roots.push_back({ key, root->folder });
    return roots;
}

Result<std::filesystem::path> CloudFiles::root_folder(std::string const& root_key)
{
    auto root = TRY(connected_root(root_key));
    return root->folder;
}

Result<std::shared_ptr<SyncRoot>> CloudFiles::connected_root(std::string const& root_key)
{
    std::lock_guard guard(m_roots_lock);
    auto found = m_roots.find(root_key);
    if (found == m_roots.end())
        return fail(cloud_error("unknown_domain"));
    // The shared pointer keeps the root valid after the lock is released, even when another thread
    // detaches it.
    return found->second;
}

Result<void> CloudFiles::evict_subtree(std::string const& root_key, std::optional<std::string> const& node_id)
{
    // The drive:: is needed: inside the class the plain name finds this method, not the free
    // function that does the work.
    return drive::evict_subtree(*this, root_key, node_id);
}

Result<void> CloudFiles::spawn_apply(std::string const& root_key)
{
    // An unknown key fails here, before any job starts. Success says only that the root was
    // connected; the projection's outcome is not reported.
    auto root = TRY(connected_root(root_key));
    (void)m_jobs.spawn("cloudfiles-apply", [self = shared_from_this(), root] { apply_projection(*self, *root); });
    return {};
}

void CloudFiles::spawn_settle_retry(std::string const& root_key, std::filesystem::path const& path)
{
    std::weak_ptr<CloudFiles> weak = shared_from_this();
    // Copied now, because this object may be gone by the time the job runs.
    auto delay = m_timings.settle_retry;
    (void)m_jobs.spawn("cloudfiles-settle", [weak, root_key, path, delay] {
        std::this_thread::sleep_for(delay);
        // Locked after the sleep, so a waiting retry does not prolong the object's life.
        auto self = weak.lock();
        if (!self)
            return;
        // Only a root still connected: the retry holds its key, not the root.
        auto root = self->connected_root(root_key);
        if (!root)
            return;
        // The same order as in a watch batch: the local change is settled before the store is
        // projected over the folder.
        settle_path(*self, **root, path);
        apply_projection(*self, **root);
    });
}

void CloudFiles::spawn_hydrate(std::filesystem::path const& path)
{
    (void)m_jobs.spawn("cloudfiles-hydrate", [self = shared_from_this(), path] {
        // A path that does not open ends the job quietly. Offset 0 with length -1 asks for the
        // whole file.
        if (auto handle = self->platform().open_placeholder(path))
            (void)self->platform().hydrate_placeholder(*handle, 0, -1);
    });
}

std::shared_ptr<SyncRoots> platform_sync_roots(std::filesystem::path const& data_folder, std::chrono::milliseconds fetch_timeout)
{
    FuseCloudFiles::Options platform;
    platform.data_folder = data_folder;
    platform.timeouts.fetch = fetch_timeout;
    // The timings keep their defaults: 1000 ms for a batch, 2000 ms each for the quiet time and
    // the retry.
    CloudFiles::Options options;
    options.platform = std::make_shared<FuseCloudFiles>(platform);
    options.hydrate_item = [](StreamStore& store, Uuid id, std::optional<Uuid> revision,
                               std::filesystem::path const& temp_folder) -> Result<std::filesystem::path> {
        // This is the store's free function, which takes the folder before the revision; the
        // lambda swaps the two and passes on only the path.
        auto hydrated = TRY(hydrate_item(store, id, temp_folder, revision));
        return hydrated.path;
    };
    options.stream_content = [](StreamStore& store, Uuid id, std::optional<Uuid> revision, std::filesystem::path const& temp_folder,
                              StreamRead const& read) -> Result<void> {
        // Only success or failure is passed on, since the content itself has already gone through
        // read.
        TRY(stream_item(store, id, temp_folder, revision, read));
        return {};
    };
    return CloudFiles::create(std::move(options));
}

}

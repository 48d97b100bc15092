// The client's own data on disk: where it lies and clearing what may be cleared.

#include "desktop/sync/cache_data.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>

#include "core/store/store.h"
#include "core/stream/hydrate.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/reconcile.h"
#include "desktop/sync/sync_service.h"

namespace drive {

namespace {

// Indexed by the numeric value of CacheKind, so the order must match the enum. These texts also go
// into the JSON reply and are what parse_cache_kind accepts.
constexpr std::array<std::string_view, 6> kind_texts { "stores", "unusedStores", "statistics", "keptFolders", "webView",
    "downloadedFiles" };

// The names in `folder` ending in `suffix`, sorted; none when it cannot be listed.
std::vector<std::string> names_ending_in(std::filesystem::path const& folder, std::string_view suffix)
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return names;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        // The strict comparison skips a file named exactly like the suffix, so every returned name
        // has a stem.
        if (name.size() > suffix.size() && name.ends_with(suffix))
            names.emplace_back(name);
    }
    ::closedir(listing);
    // readdir promises no order; sorting makes the order of clearing repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists_without_following(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A link to a folder is not a real folder here, which keeps a kept folder replaced by a link out
// of the locations.
bool is_real_folder(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}

// The array access is unchecked: `kind` must be one of the six enumerators.
std::string_view cache_kind_text(CacheKind kind) { return kind_texts[size_t(kind)]; }

// The match is exact, including case: "stores" is found, "Stores" gives none.
std::optional<CacheKind> parse_cache_kind(std::string_view text)
{
    for (size_t index = 0; index < kind_texts.size(); ++index) {
        if (kind_texts[index] == text)
            return CacheKind(index);
    }
    return std::nullopt;
}

std::string clear_result_json(ClearResult const& result)
{
    JsonText json;
    json.begin_object();
    json.plain_key("kind");
    json.string(cache_kind_text(result.kind));
    json.plain_key("cleared");
    json.number(result.cleared);
    json.plain_key("held");
    json.number(result.held);
    json.end_object();
    return json.take();
}

std::vector<std::string> unbound_store_files(std::vector<std::string> const& names, DataLocations const& locations)
{
    std::vector<std::string> unbound;
    for (auto const& name : names) {
        if (!locations.used_store_files.contains(name))
            unbound.push_back(name);
    }
    return unbound;
}

std::vector<std::string> collect_stats_files(std::vector<std::string> const& names, DataLocations const& locations)
{
    constexpr std::string_view suffix = ".stats.json";
    std::vector<std::string> orphans;
    for (auto const& name : names) {
        if (!name.ends_with(suffix))
            continue;
        // Swaps the suffix to find the owner: "a.stats.json" belongs to "a.sqlite", and
        // "a.stream.stats.json" to "a.stream.sqlite".
        auto database = name.substr(0, name.size() - suffix.size()) + ".sqlite";
        if (!exists_without_following(locations.stores_dir / database))
            orphans.push_back(name);
    }
    return orphans;
}

ClearResult clear_store_databases(DataLocations const& locations)
{
    ClearResult result { CacheKind::UnusedStores, 0, 0 };
    // The suffix also matches names ending in ".stream.sqlite", so on-demand databases are tried
    // as well. Databases in use are filtered out first and appear in neither count.
    for (auto const& name : unbound_store_files(names_ending_in(locations.stores_dir, ".sqlite"), locations)) {
        // A file that is no state database (an on-demand drive's) cannot be opened: held.
        auto discarded = Store::discard_if_clean(locations.stores_dir / name);
        // Both an error and a plain false count as held; only a confirmed discard counts as
        // cleared.
        if (discarded && *discarded)
            ++result.cleared;
        else
            ++result.held;
    }
    return result;
}

ClearResult remove_stats_files(DataLocations const& locations)
{
    ClearResult result { CacheKind::Statistics, 0, 0 };
    for (auto const& name : collect_stats_files(names_ending_in(locations.stores_dir, ".stats.json"), locations)) {
        if (::unlink((locations.stores_dir / name).c_str()) == 0)
            ++result.cleared;
        else
            ++result.held;
    }
    return result;
}

std::optional<std::string> clear_webview_cache(AppEvents& app, std::chrono::milliseconds limit)
{
    // The reply may come on any thread, at once or after this wait gave up.
    struct Reply {
        // Guards `outcome`, which the replying thread writes and the waiting one reads.
        std::mutex lock;
        std::condition_variable arrived;
        // The outer optional tells whether a reply came, the inner one carries its error text. An
        // outer value holding an empty inner one therefore means success.
        std::optional<std::optional<std::string>> outcome; // guarded by lock
    };
    // Shared with the callback, so a reply that comes after the time-out still writes to live
    // memory instead of this function's ended stack frame.
    auto reply = std::make_shared<Reply>();
    // The lock must not be held during this call: a host that replies at once runs the callback on
    // this very thread, which would then lock the mutex twice.
    app.clear_web_view_cache([reply](std::optional<std::string> error) {
        {
            std::lock_guard guard(reply->lock);
            // Only the first reply counts; a repeated one cannot change an outcome already given.
            if (!reply->outcome)
                reply->outcome = std::move(error);
        }
        reply->arrived.notify_all();
    });
    std::unique_lock guard(reply->lock);
    // The predicate is tested before sleeping, so a reply that came before the wait began is not
    // missed, and spurious wake-ups do not end the wait.
    if (!reply->arrived.wait_for(guard, limit, [&] { return reply->outcome.has_value(); }))
        return std::string(web_view_not_cleared_text);
    return *reply->outcome;
}

DataLocations CacheData::data_locations(std::vector<Binding> const& bindings, std::optional<std::filesystem::path> webview_dir) const
{
    DataLocations locations;
    for (auto const& binding : bindings) {
        // A binding whose identity gives no file name adds nothing to the set.
        if (auto name = store_file_name_for(binding.server, binding.account, binding.namespace_id)) {
            locations.used_store_files.insert(*name);
            // The same identity names the on-demand database.
            locations.used_store_files.insert(name->substr(0, name->size() - std::string_view(".sqlite").size()) + ".stream.sqlite");
        }
    }
    for (auto const& binding : bindings) {
        // `kept` alone is not enough, as the user may have deleted the folder since; the disk is
        // asked each time.
        if (!binding.enabled && binding.kept && is_real_folder(binding.folder))
            locations.kept_folders.push_back(binding.folder);
    }
    for (auto& folder : preserved_copy_folders(bindings))
        locations.kept_folders.push_back(std::move(folder));
    locations.stores_dir = m_service.m_env.data_dir / "stores";
    locations.webview_dir = std::move(webview_dir);
    return locations;
}

DataLocations CacheData::cache_locations(std::optional<std::filesystem::path> webview_dir)
{
    DataLocations locations;
    {
        // The block limits the settings lock to reading the bindings; it is released before any
        // store is asked.
        auto held = m_service.m_settings.hold();
        locations = data_locations(held->bindings, std::move(webview_dir));
    }
    // Each store is asked under its own database lock, which a hydration or a projection may
    // hold for a while: never with the settings locked. A store that cannot answer counts 0.
    auto providers = m_service.m_env.providers->list();
    locations.has_providers = !providers.empty();
    // Counts every registered provider, including those without a store, which the loop below
    // skips.
    locations.provider_count = uint32_t(providers.size());
    for (auto const& provider : providers) {
        if (provider && provider->store)
            locations.download_bytes = saturating_add(locations.download_bytes, cache_bytes(*provider->store).value_or(0));
    }
    return locations;
}

std::optional<ClearResult> CacheData::clear_cache(CacheKind kind)
{
    // Both this lock and the settings lock stay held until the clearing returns, so the set of
    // used files cannot go stale between being computed and files being deleted.
    std::lock_guard pass(m_service.m_reconcile_lock);
    auto held = m_service.m_settings.hold();
    auto locations = data_locations(held->bindings, std::nullopt);
    switch (kind) {
    case CacheKind::UnusedStores:
        return clear_store_databases(locations);
    case CacheKind::Statistics:
        return remove_stats_files(locations);
    // The web view ends up here too; its clearing waits for the host and goes through
    // clear_webview_cache, without these locks.
    default:
        return std::nullopt;
    }
}

}

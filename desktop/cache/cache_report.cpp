/*
 * Gathers the figures of the cache report and writes them as JSON. Databases in the stores folder
 * are split by whether their name is among the used ones, and each unused one is then opened to
 * see whether it must be held. Folder lines are measured by budgeted walks, while the figures for
 * downloaded files are copied from the caller. The clearable flag is worked out from a line's own
 * counts or bytes and stays false for used stores and kept folders.
 */
#include "desktop/cache/cache_report.h"

#include <sys/stat.h>

#include "core/store/store.h"
#include "core/util/json.h"
#include "desktop/cache/cache_measure.h"

namespace drive {

namespace {

constexpr std::string_view database_suffix = ".sqlite";
constexpr std::string_view statistics_suffix = ".stats.json";

bool holds_unsynced_work(std::filesystem::path const& database)
{
    auto store = Store::open_existing(database);
    if (!store)
        return true;
    auto unsynced = store->has_unsynced_work();
    // Only a database that opened and answered "no" counts as free of work; an error from the
    // question counts as work.
    return !unsynced || *unsynced;
}

CacheEntry folders_entry(std::string kind, std::vector<std::filesystem::path> const& folders)
{
    CacheEntry entry { .kind = std::move(kind) };
    // Started once, outside the loop: a budget per folder would let the time grow with the number
    // of folders.
    auto budget = WalkBudget::start();
    for (auto const& folder : folders) {
        auto size = dir_size(folder, budget);
        entry.bytes = saturating_sum(entry.bytes, size.bytes);
        entry.partial = entry.partial || size.partial;
    }
    return entry;
}

}

std::vector<CacheEntry> cache_report_entries(CacheLocations const& locations)
{
    auto const& stores = locations.stores_folder;
    auto databases = list_files_with_suffix(stores, database_suffix);

    CacheEntry used { .kind = "stores" };
    CacheEntry unused { .kind = "unusedStores" };
    for (auto const& name : databases) {
        auto bytes = database_size(stores, name);
        if (locations.used_store_files.contains(name)) {
            used.bytes = saturating_sum(used.bytes, bytes);
            used.items++;
            continue;
        }
        unused.bytes = saturating_sum(unused.bytes, bytes);
        unused.items++;
        if (holds_unsynced_work(stores / name))
            unused.held++;
    }
    // True when at least one unused database is not held: 2 held of 3 gives true, 2 of 2 gives
    // false, and so does 0 of 0.
    unused.clearable = unused.held < unused.items;

    CacheEntry statistics { .kind = "statistics" };
    for (auto const& name : list_files_with_suffix(stores, statistics_suffix)) {
        // Swaps the suffix, so "gone.stats.json" looks for "gone.sqlite".
        auto database = name.substr(0, name.size() - statistics_suffix.size()) + std::string(database_suffix);
        struct stat status {};
        if (::lstat((stores / database).c_str(), &status) == 0)
            continue;
        if (::lstat((stores / name).c_str(), &status) == 0)
            statistics.bytes = saturating_sum(statistics.bytes, uint64_t(status.st_size));
        statistics.items++;
    }
    statistics.clearable = statistics.items > 0;

    auto kept = folders_entry("keptFolders", locations.kept_folders);
    // Counts the folders asked for, including missing ones and those the walk did not reach before
    // its budget ran out.
    kept.items = uint32_t(locations.kept_folders.size());

    std::vector<CacheEntry> entries { used, unused, statistics, kept };
    if (locations.downloaded) {
        entries.push_back(CacheEntry {
            .kind = "downloadedFiles", .bytes = locations.downloaded->bytes, .items = locations.downloaded->drives });
    }
    if (locations.webview_folder) {
        auto web = folders_entry("webView", { *locations.webview_folder / "cache" });
        // No items are counted for this line, so the flag rests on the bytes: a missing or empty
        // cache folder gives false.
        web.clearable = web.bytes > 0;
        entries.push_back(web);
    }
    return entries;
}

std::string cache_report_json(std::vector<CacheEntry> const& entries)
{
    OrderedJson array = OrderedJson::array();
    for (auto const& entry : entries) {
        OrderedJson line = OrderedJson::object();
        line["kind"] = entry.kind;
        line["bytes"] = entry.bytes;
        line["items"] = entry.items;
        line["partial"] = entry.partial;
        line["clearable"] = entry.clearable;
        line["held"] = entry.held;
        array.push_back(std::move(line));
    }
    return write_json(array);
}

}

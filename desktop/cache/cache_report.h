#pragma once

// The report of what the client keeps on this computer besides the drives' own files, one line
// per kind of data. Measuring never deletes anything and never fails: whatever cannot be read
// only lowers the figures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drive {

// What the sync service knows about where the data lies (it fills this under its lock; the
// report is made after the lock is released).
struct CacheLocations {
    // The application data folder's "stores".
    std::filesystem::path stores_folder;
    // Database file names in `stores_folder` that the drives bound on this computer use: each
    // binding's state database and its on-demand database.
    std::set<std::string> used_store_files;
    // Folders of drives kept on this computer after syncing stopped, in report order.
    std::vector<std::filesystem::path> kept_folders;
    // Content of on-demand drives on disk: none without on-demand drives.
    struct Downloaded {
        uint64_t bytes = 0;  // the sum of the providers' cached bytes
        uint32_t drives = 0; // the number of on-demand drives
    };
    std::optional<Downloaded> downloaded;
    // The web view's data folder (the data folder's "webview"); none when it is not known. Only
    // its "cache" folder (WebKit's disk cache and cache storage) is measured.
    std::optional<std::filesystem::path> webview_folder;
};

// One line of the report. `kind` is one of "stores", "unusedStores", "statistics",
// "keptFolders", "downloadedFiles", "webView".
struct CacheEntry {
    std::string kind;
    uint64_t bytes = 0;
    uint32_t items = 0;   // files, folders or drives counted
    bool partial = false; // a walk stopped early: `bytes` is a lower bound
    bool clearable = false;
    uint32_t held = 0; // items clearing would keep (unsynced work, or they cannot be checked)

    friend bool operator==(CacheEntry const&, CacheEntry const&) = default;
};

// The report, in this order: "stores", "unusedStores", "statistics", "keptFolders", then
// "downloadedFiles" when there are on-demand drives, then "webView" when its folder is known.
// Unused databases are opened (never created) to ask whether they hold unsynced work; one that
// cannot be opened or asked counts as held. "keptFolders" and "webView" each walk at most
// 200 000 entries and 2 s.
std::vector<CacheEntry> cache_report_entries(CacheLocations const& locations);

// The report as a JSON array of {"kind","bytes","items","partial","clearable","held"}.
std::string cache_report_json(std::vector<CacheEntry> const& entries);

}

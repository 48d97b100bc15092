#pragma once

// The client's own data on disk besides the drives' files: the drives' databases, statistics
// kept after a reset, folders of drives turned off or preserved as copies, the web view's data
// and on-demand drives' downloaded content; where it lies, and clearing the kinds that may be
// cleared. The operations that need the service are SyncService's (cache_data.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sync/sync_config.h"

namespace drive {

class AppEvents;

enum class CacheKind : uint8_t {
    Stores = 0,         // state databases of current drives
    UnusedStores = 1,   // databases of drives no longer bound
    Statistics = 2,     // statistics kept for databases that are gone
    KeptFolders = 3,    // folders of drives turned off but kept, and preserved copies
    WebView = 4,        // the web view's browsing data
    DownloadedFiles = 5 // content downloaded by on-demand drives
};

// "stores", "unusedStores", "statistics", "keptFolders", "webView", "downloadedFiles".
std::string_view cache_kind_text(CacheKind kind);
std::optional<CacheKind> parse_cache_kind(std::string_view text);

struct DataLocations {
    bool has_providers = false;
    int64_t download_bytes = 0;
    uint32_t provider_count = 0;
    std::filesystem::path stores_dir;
    std::vector<std::filesystem::path> kept_folders;
    std::optional<std::filesystem::path> webview_dir;
    std::set<std::string> used_store_files; // file names in stores_dir that bindings use
};

// The reply of clearing one kind.
struct ClearResult {
    CacheKind kind = CacheKind::Stores;
    uint32_t cleared = 0;
    uint32_t held = 0;

    friend bool operator==(ClearResult const&, ClearResult const&) = default;
};

// {"kind","cleared","held"}
std::string clear_result_json(ClearResult const& result);

// Each database in the stores folder (".sqlite", on-demand ones included) that no binding uses
// is reset when it holds no unsynced work (its statistics kept); the others are held.
ClearResult clear_store_databases(DataLocations const& locations);
// Removes each statistics file of the stores folder whose database is gone.
ClearResult remove_stats_files(DataLocations const& locations);
// The names no binding uses.
std::vector<std::string> unbound_store_files(std::vector<std::string> const& names, DataLocations const& locations);
// The statistics file names ("<stem>.stats.json") whose database ("<stem>.sqlite") is missing.
std::vector<std::string> collect_stats_files(std::vector<std::string> const& names, DataLocations const& locations);

inline constexpr std::string_view not_clearable_text = "this data cannot be cleared";
inline constexpr std::string_view no_window_text = "no window";
inline constexpr std::string_view web_view_not_cleared_text = "web view cache was not cleared";

// Asks the main window's web view to clear its browsing data and waits at most `limit`:
// nothing on success, the host's error text, or "web view cache was not cleared" on time-out.
std::optional<std::string> clear_webview_cache(AppEvents& app, std::chrono::milliseconds limit);

class SyncService;

// The client's own data on this computer, for the cache report and its clearing. A part of the
// sync service (sync_service.h), reached through SyncService::cache(); it keeps no state of its
// own. The stores are asked only after the settings' lock is released; a clearing holds the
// service's pass lock and then the settings' lock, so that no pass starts a drive on a store
// being reset and no binding changes meanwhile.
class CacheData {
public:
    explicit CacheData(SyncService& service) : m_service(service) { }
    CacheData(CacheData const&) = delete;
    CacheData& operator=(CacheData const&) = delete;

    // Where the client's own data lies, the registered on-demand drives and the sum of their
    // stores' cache_bytes: what the cache report is made from.
    DataLocations cache_locations(std::optional<std::filesystem::path> webview_dir);
    // Clears one kind of data; none when the kind cannot be cleared here.
    std::optional<ClearResult> clear_cache(CacheKind kind);

private:
    // Where the client's own data lies, the on-demand drives' downloads aside, for these
    // bindings (the settings', read under their lock).
    DataLocations data_locations(std::vector<Binding> const& bindings, std::optional<std::filesystem::path> webview_dir) const;

    SyncService& m_service;
};

}

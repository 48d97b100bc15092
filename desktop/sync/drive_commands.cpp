/*
 * Turns the web client's drive commands into calls on the service's choices and cache, and their
 * results into JSON text. Most commands hand straight over to DriveChoices, which does the locking
 * and saving, so this code keeps no state. A failure leaves as the error's text in
 * std::unexpected, and success without a value is the JSON text "null".
 */
#include "desktop/sync/drive_commands.h"

#include "desktop/platform/free_space.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/sync_service.h"

namespace drive::commands {

namespace {

constexpr char no_value[] = "null";

// For commands that have nothing to return. Success must still be valid JSON, so it is "null" and
// not an empty string.
CommandReply answer(Result<void> const& result)
{
    if (!result)
        return std::unexpected(result.error().to_string());
    return no_value;
}

}

CommandReply sync_drives(SyncService& service) { return drive_settings_json(service.choices().drives()); }

CommandReply sync_set_drive(SyncService& service, std::string const& namespace_id, bool enabled, std::optional<bool> keep,
    std::optional<std::vector<std::string>> const& exclusions)
{
    return answer(service.choices().set_drive(namespace_id, enabled, keep, exclusions));
}

CommandReply sync_exclusions(SyncService& service, std::string const& namespace_id)
{
    auto items = service.choices().exclusions(namespace_id);
    if (!items)
        return std::unexpected(items.error().to_string());
    return exclusion_items_json(*items);
}

// Answers the ids the store reports as excluded after the change, which need not be the list that
// was passed in.
CommandReply sync_set_exclusions(SyncService& service, std::string const& namespace_id, std::vector<std::string> const& exclusions)
{
    auto excluded = service.choices().set_exclusions(namespace_id, exclusions);
    if (!excluded)
        return std::unexpected(excluded.error().to_string());
    JsonText json;
    json.begin_array();
    for (auto const& id : *excluded)
        json.string(id);
    json.end_array();
    return json.take();
}

CommandReply sync_dismiss_notices(SyncService& service, std::optional<std::vector<std::string>> const& namespace_ids)
{
    return answer(service.choices().dismiss_notices(namespace_ids));
}

CommandReply sync_finish_setup(SyncService& service) { return answer(service.choices().finish_setup()); }

CommandReply sync_open_folder(SyncService& service, std::optional<std::string> const& namespace_id)
{
    auto folder = service.choices().folder_path(namespace_id);
    // A drive whose row has no folder to show (not synced, nothing kept) opens where its folder
    // would be made; starting the file manager on an empty path would show nothing useful.
    if (folder.empty())
        folder = service.environment().base_folder;
    return answer(open_in_explorer(folder));
}

// A failure to read the free space is answered as null, not as an error.
CommandReply sync_free_space(SyncService& service)
{
    auto bytes = free_space(service.environment().base_folder);
    if (!bytes)
        return no_value;
    JsonText json;
    json.number(*bytes);
    return json.take();
}

CommandReply cache_clear(SyncService& service, CacheKind kind)
{
    // The web view's cache belongs to the window, so it is cleared through the app and needs the
    // main window; the other kinds go to the service's cache. Here a returned value means failure:
    // it is the text of what went wrong, sent as a warning and then moved into the reply.
    if (kind == CacheKind::WebView) {
        if (!service.environment().app->has_main_window())
            return std::unexpected(std::string(no_window_text));
        if (auto failure = clear_webview_cache(*service.environment().app, service.environment().timings.web_view_clear)) {
            emit_native_warning(*service.environment().app, "cache.clear");
            return std::unexpected(std::move(*failure));
        }
        return clear_result_json(ClearResult { CacheKind::WebView, 1, 0 });
    }
    auto result = service.cache().clear_cache(kind);
    if (!result)
        return std::unexpected(std::string(not_clearable_text));
    return clear_result_json(*result);
}

}

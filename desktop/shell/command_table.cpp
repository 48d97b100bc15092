/*
 * Maps the name of a web-client call to a handler and sees that handler run. invoke_handler finds
 * the row in a fixed table and, by the row's place, runs the handler on the calling thread or on
 * the host's TaskPool. A handler first looks up the shared states it needs, then reads its
 * parameters, and only then runs the operation and settles the reply; the first failed read
 * rejects the call before the operation starts. run_task gives the same pool route to work that
 * isn't in the table. The states are looked up in the host for each call, so one that is not
 * registered yet becomes a rejection.
 */
#include "desktop/shell/command_table.h"

#include <array>

#include "desktop/cache/cache_report.h"
#include "desktop/cache/cache_reporter.h"
#include "desktop/platform/fatal_error.h"
#include "desktop/session/session_commands.h"
#include "desktop/session/session_store.h"
#include "desktop/shell/command_args.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/drops.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/shell/preferences.h"
#include "desktop/shell/shell_commands.h"
#include "desktop/shell/task_commands.h"
#include "desktop/shell/task_pool.h"
#include "desktop/shell/tray.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/session_end.h"
#include "desktop/sync/sync_service.h"
#include "desktop/updater/update_commands.h"

namespace drive {

// Used when there is no pool or the pool refuses the work, and also by the failure callback handed
// to submit().
std::string failed_task_text(std::string_view command)
{
    return "command " + std::string(command) + " failed: its task ended without an answer";
}

namespace {

// On success the outcome already holds JSON text, so it is passed on as it is; on failure its
// error becomes the rejection text.
void answer(CallReply& reply, CommandReply const& outcome)
{
    if (outcome)
        reply.resolve_json(*outcome);
    else
        reply.reject(outcome.error());
}

// Reads one parameter; on failure rejects the call and leaves the handler.
#define READ(variable, expression)                \
    auto variable = (expression);                 \
    if (!variable) {                              \
        reply->reject(variable.error());          \
        return;                                   \
    }

// An injected shared state of the host, or the rejection naming its key.
template<typename T>
ArgResult<std::shared_ptr<T>> injected(AppHost& host, std::string_view command, std::string_view key)
{
    // The handler receives its own shared_ptr, so the state stays alive while the handler uses it,
    // whatever happens to the registration meanwhile.
    auto found = host.states().find<T>();
    if (!found)
        return std::unexpected(unregistered_state_text(command, key));
    return found;
}

// What one handler run works with. It lives on the stack of invoke_handler or of the pool task, so
// work that continues after the handler returns must copy what it needs, usually the shared reply,
// and not keep a reference to the Call.
struct Call {
    AppHost& host;
    CommandArgs args;
    std::shared_ptr<CallReply> reply;

    ArgResult<std::shared_ptr<CoreState>> state() const { return injected<CoreState>(host, args.command(), "state"); }
};

using Handler = void (*)(Call& call);

// Pairs the public description of a command with its handler. The handler stays private to this
// source, since command_rows() hands out only the first half.
struct Row {
    CommandRow row;
    Handler handler;
};

// The two words are also the JSON literals, so the result can go straight to resolve_json.
std::string boolean_text(bool value) { return value ? "true" : "false"; }

// The report is measured after the service's lock is released: the walks may take seconds.
CacheLocations cache_locations_of(SyncService& service, std::optional<std::filesystem::path> const& webview_dir)
{
    auto data = service.cache().cache_locations(webview_dir);
    CacheLocations locations;
    locations.stores_folder = std::move(data.stores_dir);
    locations.used_store_files = std::move(data.used_store_files);
    locations.kept_folders = std::move(data.kept_folders);
    // Without providers the downloaded part isn't set at all, which is different from a size of
    // zero. With providers, a negative byte count is raised to 0 before the cast; -1 would
    // otherwise become 18446744073709551615.
    if (data.has_providers)
        locations.downloaded = CacheLocations::Downloaded { uint64_t(std::max<int64_t>(data.download_bytes, 0)), data.provider_count };
    locations.webview_folder = std::move(data.webview_dir);
    return locations;
}

// Many questions at once share walks, made off this thread by the host's CacheReporter.
CommandReply cache_report_reply(AppHost& host, CoreState const& state)
{
    // Captures its own copies of the sync pointer and the folder instead of the CoreState
    // reference, because the reporter may run it on another thread.
    auto locate = [sync = state.sync, webview = state.webview_data_dir] { return cache_locations_of(*sync, webview); };
    // Without a registered reporter the folders are walked right here, on the current thread,
    // which is one reason the row is placed on the pool.
    if (auto reporter = host.states().find<CacheReporter>())
        return cache_report_json(reporter->report(std::move(locate)));
    return cache_report_json(cache_report_entries(locate()));
}

AppFacts facts_of(CoreState const& state)
{
    // The values are matched to the fields of AppFacts by position, so their order must follow
    // that struct. The last one is true whenever the updater's phase tag is not 0.
    return AppFacts {
        state.data_dir,
        state.sync->environment().base_folder,
        std::string(program_version),
        std::string(session_storage_text(state.session->storage_mode())),
        phase_tag(state.updater->status().phase) != 0,
    };
}

// Handlers read their parameters in the row's order, then run the operation.
#define HANDLER(name) void name(Call& call)
// READ rejects through a local variable named reply, so a handler must declare it from this macro
// before its first READ.
#define REPLY (call.reply)

// ---- the session ----

HANDLER(session_store_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Comes after the state, so a call made too early is rejected for the state even when its
    // session is malformed too. The other handlers that need both keep this order.
    READ(session, call.args.web_session("session"));
    answer(*reply, commands::session_store(*(*state)->session, *(*state)->sync, *session));
}

HANDLER(session_has_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // A missing session is the normal answer "false", not a rejection.
    reply->resolve_json(boolean_text((*state)->session->has()));
}

HANDLER(session_wipe_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Works from the data folder alone; unlike session_clear, it is given neither the session
    // store nor the sync service.
    answer(*reply, commands::session_wipe((*state)->data_dir));
}

HANDLER(session_adopt_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(token, call.args.text("refreshToken"));
    answer(*reply, commands::session_adopt(*(*state)->session, *(*state)->sync, *token));
}

HANDLER(session_token_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    answer(*reply, commands::session_token(*(*state)->session));
}

HANDLER(session_refresh_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // The key may be left out or null. The command then receives an empty optional, which is not
    // the same as an empty string.
    READ(stale, call.args.optional_text("stale"));
    answer(*reply, commands::session_refresh(*(*state)->session, *stale));
}

HANDLER(session_clear_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    answer(*reply, commands::session_clear(*(*state)->session, *(*state)->sync));
}

// ---- the sync service ----

// A row whose operation takes only the sync service.
template<CommandReply (*operation)(SyncService&)>
HANDLER(sync_only)
{
    // The operation is a template argument, so each instance is a plain function that fits the
    // Handler pointer and can stand in the constexpr table. An operation that needs a parameter
    // needs a handler of its own.
    auto& reply = REPLY;
    READ(state, call.state());
    answer(*reply, operation(*(*state)->sync));
}

HANDLER(sync_set_new_team_drives_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(enabled, call.args.boolean("enabled"));
    answer(*reply, commands::sync_set_new_team_drives(*(*state)->sync, *enabled));
}

HANDLER(sync_dismiss_notices_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // A missing list and an empty one reach the command as different values, so the choice between
    // them is left to the command.
    READ(ids, call.args.optional_texts("namespaceIds"));
    answer(*reply, commands::sync_dismiss_notices(*(*state)->sync, *ids));
}

HANDLER(sync_open_folder_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(ns, call.args.optional_text("namespaceId"));
    answer(*reply, commands::sync_open_folder(*(*state)->sync, *ns));
}

HANDLER(sync_set_bandwidth_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(limits, call.args.limits("limits"));
    answer(*reply, commands::sync_set_bandwidth(*(*state)->sync, *limits));
}

HANDLER(sync_set_overlays_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(enabled, call.args.boolean("enabled"));
    // Only success or failure matters here, and there is no JSON to pass on, so success is
    // answered with a literal null instead of through answer().
    auto done = (*state)->overlay_server->set_enabled(*enabled);
    if (done)
        reply->resolve_json("null");
    else
        reply->reject(done.error());
}

HANDLER(notifications_set_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(switches, call.args.switches("switches"));
    answer(*reply, commands::notifications_set(*(*state)->sync, *switches));
}

HANDLER(sync_set_drive_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // All four reads finish before the drive is touched, so a bad exclusions list can't leave the
    // change half made. The first bad key in this order is the one reported: a call with only
    // namespaceId is rejected for enabled.
    READ(ns, call.args.text("namespaceId"));
    READ(enabled, call.args.boolean("enabled"));
    READ(keep, call.args.optional_boolean("keep"));
    READ(exclusions, call.args.optional_texts("exclusions"));
    answer(*reply, commands::sync_set_drive(*(*state)->sync, *ns, *enabled, *keep, *exclusions));
}

HANDLER(sync_exclusions_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(ns, call.args.text("namespaceId"));
    answer(*reply, commands::sync_exclusions(*(*state)->sync, *ns));
}

HANDLER(sync_set_exclusions_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(ns, call.args.text("namespaceId"));
    // Required here, although it is optional in sync_set_drive. An empty list must be sent as [];
    // leaving the key out is an error.
    READ(exclusions, call.args.texts("exclusions"));
    answer(*reply, commands::sync_set_exclusions(*(*state)->sync, *ns, *exclusions));
}

HANDLER(sync_set_streaming_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(enabled, call.args.boolean("enabled"));
    READ(keep_copy, call.args.boolean("keepCopy"));
    answer(*reply, commands::sync_set_streaming(*(*state)->sync, *enabled, *keep_copy));
}

HANDLER(sync_set_stream_cache_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Missing or null gives an empty optional. Any value that fits int64_t is passed on, negative
    // ones included, so the range is not checked here.
    READ(limit, call.args.optional_int64("limit"));
    answer(*reply, commands::sync_set_stream_cache(*(*state)->sync, *limit));
}

HANDLER(cache_report_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    answer(*reply, cache_report_reply(call.host, **state));
}

HANDLER(cache_clear_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // An unknown name is rejected before anything is cleared.
    READ(kind, call.args.cache_kind("kind"));
    answer(*reply, commands::cache_clear(*(*state)->sync, *kind));
}

HANDLER(chunk_file_row)
{
    auto& reply = REPLY;
    // Reads no state, so this command can run before CoreState is registered.
    READ(path, call.args.text("path"));
    answer(*reply, commands::chunk_file(*path));
}

HANDLER(device_name_row)
{
    // Reads neither state nor arguments, so it needs no local reply and works even when the call's
    // body is raw or unreadable.
    answer(*REPLY, commands::device_name());
}

// ---- the updater ----

HANDLER(update_status_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    reply->resolve_json(update_status_command(*(*state)->updater));
}

HANDLER(update_check_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // The answer is null whatever the check leads to; a client learns the outcome through
    // update_status.
    update_check_command(*(*state)->updater);
    reply->resolve_json("null");
}

HANDLER(update_install_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    update_install_command(*(*state)->updater);
    reply->resolve_json("null");
}

HANDLER(update_set_channel_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Read before the updater is touched, so an unknown channel name leaves the current channel as
    // it was.
    READ(channel, call.args.channel("channel"));
    (*state)->updater->set_channel(*channel);
    reply->resolve_json("null");
}

// ---- the shell ----

HANDLER(app_info_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    answer(*reply, app_info_command(facts_of(**state)));
}

HANDLER(app_about_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Built for this one call and passed by reference, so the command must be done with it by the
    // time it returns.
    HostLaunchControl control(call.host);
    answer(*reply, app_about_command(facts_of(**state), *(*state)->preferences, control));
}

HANDLER(launch_at_login_set_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(enabled, call.args.boolean("enabled"));
    HostLaunchControl control(call.host);
    // The reply carries the value that came back from the operation and not the requested one, so
    // the client should show the answer rather than assume its request held.
    auto now = set_launch_at_login(control, *(*state)->preferences, *enabled);
    if (now)
        reply->resolve_json(boolean_text(*now));
    else
        reply->reject(launch_error_text(now.error()));
}

HANDLER(tray_set_labels_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    // Looked up under the same key as CoreState, so the client sees the same text whichever of the
    // two is unregistered.
    READ(services, (injected<ShellServices>(call.host, call.args.command(), "state")));
    READ(labels, call.args.tray_labels("labels"));
    // The labels are moved out, so they must not be used after this call.
    tray_set_labels(call.host, **services, *(*state)->notifications, std::move(*labels));
    reply->resolve_json("null");
}

HANDLER(notification_show_row)
{
    auto& reply = REPLY;
    READ(state, call.state());
    READ(services, (injected<ShellServices>(call.host, call.args.command(), "state")));
    READ(id, call.args.text("id"));
    READ(title, call.args.text("title"));
    READ(body, call.args.text("body"));
    // The flag is the operation's result: false still resolves the call, and only a failed read
    // rejects it.
    reply->resolve_json(boolean_text(notification_show(call.host, **services, *(*state)->notifications, *id, *title, *body)));
}

HANDLER(deep_link_take_row)
{
    auto& reply = REPLY;
    // The lookup turns an unregistered state into a rejection; the take itself goes through the
    // host.
    READ(links, (injected<DeepLinks>(call.host, call.args.command(), "links")));
    reply->resolve_json(drive::deep_link_take(call.host));
}

HANDLER(drops_take_row)
{
    auto& reply = REPLY;
    READ(drops, (injected<Drops>(call.host, call.args.command(), "drops")));
    reply->resolve_json(drop_items_json((*drops)->take()));
}

HANDLER(drop_read_row)
{
    auto& reply = REPLY;
    READ(drops, (injected<Drops>(call.host, call.args.command(), "drops")));
    READ(id, call.args.text("id"));
    // The id is claimed here, before any work is queued, so an unknown id is rejected at once and
    // the client never supplies a path itself.
    auto path = (*drops)->claim(*id);
    if (!path) {
        reply->reject(drop_read_error_text(DropReadError::Unknown));
        return;
    }
    // The file is read on the pool, so a slow disk or a huge file never holds the window.
    auto pool = call.host.states().find<TaskPool>();
    // Runs after the handler has returned and its Call is gone, so it holds its own share of the
    // reply and its own path, and nothing from call.
    auto read = [reply, path = std::move(*path)] {
        auto bytes = read_dropped_file(path);
        if (bytes)
            reply->resolve_bytes(std::move(*bytes));
        else
            reply->reject(drop_read_error_text(bytes.error()));
    };
    // The pool is tested before it is used, and either failure rejects the call here. Without this
    // the reply would be dropped unanswered, as the row is placed on Main and invoke_handler has
    // no fallback for it.
    if (!pool || !pool->submit(read, [reply] { reply->reject(failed_task_text("drop_read")); }))
        reply->reject(failed_task_text("drop_read"));
}

// One-letter names to keep the table readable. A Main row holds up the calling thread until its
// handler returns, so slow work belongs in a Task row or must be queued by the handler, as
// drop_read does.
constexpr CommandPlace M = CommandPlace::Main;
constexpr CommandPlace T = CommandPlace::Task;

// Row order doesn't matter for lookup, but names must be unique, because find_row stops at the
// first match. The size is written by hand here and for plain_rows, so change both when adding a
// row: too small fails to compile, while too large leaves rows with a null handler.
constexpr std::array<Row, 46> rows { {
    { { "session_store", M }, session_store_row },
    { { "session_has", M }, session_has_row },
    { { "session_wipe", M }, session_wipe_row },
    { { "session_adopt", T }, session_adopt_row },
    { { "session_token", T }, session_token_row },
    { { "session_refresh", T }, session_refresh_row },
    { { "session_clear", T }, session_clear_row },
    { { "sync_status", M }, sync_only<commands::sync_status> },
    { { "sync_pause", M }, sync_only<commands::sync_pause> },
    { { "sync_resume", M }, sync_only<commands::sync_resume> },
    { { "sync_retry", M }, sync_only<commands::sync_retry> },
    { { "sync_refresh", M }, sync_only<commands::sync_refresh> },
    { { "sync_drives", M }, sync_only<commands::sync_drives> },
    { { "sync_set_new_team_drives", M }, sync_set_new_team_drives_row },
    { { "sync_dismiss_notices", M }, sync_dismiss_notices_row },
    { { "sync_finish_setup", M }, sync_only<commands::sync_finish_setup> },
    { { "sync_open_folder", M }, sync_open_folder_row },
    { { "sync_bandwidth", M }, sync_only<commands::sync_bandwidth> },
    { { "sync_set_bandwidth", M }, sync_set_bandwidth_row },
    { { "sync_overlays", M }, sync_only<commands::sync_overlays> },
    { { "sync_set_overlays", M }, sync_set_overlays_row },
    { { "notifications_get", M }, sync_only<commands::notifications_get> },
    { { "notifications_set", M }, notifications_set_row },
    { { "sync_set_drive", T }, sync_set_drive_row },
    { { "sync_exclusions", T }, sync_exclusions_row },
    { { "sync_set_exclusions", T }, sync_set_exclusions_row },
    { { "sync_free_space", T }, sync_only<commands::sync_free_space> },
    { { "sync_streaming", T }, sync_only<commands::sync_streaming> },
    { { "sync_set_streaming", T }, sync_set_streaming_row },
    { { "sync_set_stream_cache", T }, sync_set_stream_cache_row },
    { { "cache_report", T }, cache_report_row },
    { { "cache_clear", T }, cache_clear_row },
    { { "chunk_file", T }, chunk_file_row },
    { { "device_name", T }, device_name_row },
    { { "update_status", M }, update_status_row },
    { { "update_check", M }, update_check_row },
    { { "update_install", M }, update_install_row },
    { { "update_set_channel", M }, update_set_channel_row },
    { { "app_info", M }, app_info_row },
    { { "app_about", M }, app_about_row },
    { { "launch_at_login_set", M }, launch_at_login_set_row },
    { { "tray_set_labels", M }, tray_set_labels_row },
    { { "notification_show", M }, notification_show_row },
    { { "deep_link_take", M }, deep_link_take_row },
    { { "drops_take", M }, drops_take_row },
    { { "drop_read", M }, drop_read_row },
} };

// A copy is needed because a span can't step over the handlers that lie between the descriptions
// in rows. Both arrays keep the same order.
std::array<CommandRow, 46> const plain_rows = [] {
    std::array<CommandRow, 46> plain {};
    for (size_t i = 0; i < rows.size(); ++i)
        plain[i] = rows[i].row;
    return plain;
}();

// Exact, case-sensitive match by a linear scan, which is enough for a table this small. The
// pointer leads into a static table and stays valid; null means the name is unknown.
Row const* find_row(std::string_view name)
{
    for (auto const& row : rows) {
        if (row.row.name == name)
            return &row;
    }
    return nullptr;
}

}

// The span views a static array, so callers may keep it for the life of the program.
std::span<CommandRow const> command_rows() { return plain_rows; }

// Runs body on the pool and answers with its result. The host is used only for the lookup before
// this returns; the reply, the name and the body are owned by the queued work.
void run_task(AppHost& host, std::string command, std::shared_ptr<CallReply> reply, std::function<CommandReply()> body)
{
    auto pool = host.states().find<TaskPool>();
    // Holds its own copies of the reply and the name, since the pool may keep it after this
    // function has returned. It is copied into submit() below, so it can still be called when the
    // work is refused.
    auto failed = [reply, command] { reply->reject(failed_task_text(command)); };
    if (!pool) {
        failed();
        return;
    }
    if (!pool->submit([reply, body = std::move(body)] { answer(*reply, body()); }, failed))
        failed();
}

// False means only that the name is unknown; the reply is then untouched and left for the caller
// to settle. True means the call was taken over, even if it ends in a rejection.
bool invoke_handler(AppHost& host, HostCall const& call, std::shared_ptr<CallReply> reply)
{
    Row const* row = find_row(call.name);
    if (!row)
        return false;
    if (row->row.place == CommandPlace::Main) {
        // The arguments are parsed and the handler runs before this returns, so a plain reference
        // to the host is enough here.
        Call context { host, CommandArgs(call), std::move(reply) };
        row->handler(context);
        return true;
    }
    auto pool = host.states().find<TaskPool>();
    std::string name = call.name;
    auto failed = [reply, name] { reply->reject(failed_task_text(name)); };
    // The task keeps a bare pointer, so the host must outlive the work queued on its pool.
    AppHost* target = &host;
    // The call is captured by value, because the caller's object may be gone when the task runs.
    // Parsing happens inside the task as well, so a large body doesn't hold up the calling thread.
    auto work = [target, call, reply, handler = row->handler] {
        Call context { *target, CommandArgs(call), reply };
        handler(context);
    };
    // A missing pool and refused work end the same way: the call is rejected at once instead of
    // being run on the calling thread, where a slow command would block it.
    if (!pool || !pool->submit(std::move(work), failed))
        failed();
    return true;
}

}

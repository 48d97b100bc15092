// The user's drives on this computer: turning them on and off, their left-out folders, the
// first-run choice, notices and folders.

#include "desktop/sync/drive_settings.h"

#include <map>
#include <sys/stat.h>

#include "core/util/time.h"
#include "core/util/uuid.h"
#include "desktop/platform/open_folder.h"
#include "desktop/sync/binding_folders.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/sync_service.h"
#include "desktop/sync/text.h"

namespace drive {

namespace {

CoreError no_session() { return CoreError::signed_out("no session"); }

// An identity with an empty user id counts as signed out. Callers that change a drive fail on
// none; those that only list or clear notices go on with an empty account or an empty list.
std::optional<std::string> signed_in_user(SessionAccess const& session)
{
    auto identity = session.identity();
    if (!identity || identity->user_id.empty())
        return std::nullopt;
    return std::move(identity->user_id);
}

// Stops at the first text that is not an id, so a caller never gets part of a list. Order and
// duplicates are kept.
Result<std::vector<Uuid>> parse_ids(std::vector<std::string> const& texts)
{
    std::vector<Uuid> ids;
    ids.reserve(texts.size());
    for (auto const& text : texts)
        ids.push_back(TRY(parse_id(text)));
    return ids;
}

// A folder that exists already is no error. Opening a store comes after this, since its folder may
// not have been made yet.
Result<void> create_parent_folder(std::filesystem::path const& database)
{
    std::error_code error;
    std::filesystem::create_directories(database.parent_path(), error);
    if (error)
        return fail(CoreError::io(error));
    return {};
}

// symlink_status looks at the path itself, so a link to a folder gives false. A missing or
// unreadable path gives false as well, which is why the error is not looked at.
bool is_real_folder(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::directory;
}

}

// The ids in `path` keep their order.
ExclusionItem exclusion_item(Exclusion const& exclusion)
{
    ExclusionItem item { exclusion.id.to_string(), exclusion.name, {} };
    item.path.reserve(exclusion.path.size());
    for (auto const& id : exclusion.path)
        item.path.push_back(id.to_string());
    return item;
}

std::string drive_setting_json(DriveSetting const& setting)
{
    JsonText json;
    json.begin_object();
    json.plain_key("namespaceId");
    json.string(setting.namespace_id);
    json.plain_key("organizationId");
    json.string(setting.organization_id);
    json.plain_key("organizationName");
    json.string(setting.organization_name);
    json.plain_key("kind");
    json.string(setting.kind);
    json.plain_key("driveName");
    if (setting.drive_name)
        json.string(*setting.drive_name);
    else
        json.null();
    json.plain_key("folder");
    json.string(setting.folder);
    json.plain_key("enabled");
    json.boolean(setting.enabled);
    json.plain_key("kept");
    json.boolean(setting.kept);
    json.plain_key("removing");
    json.boolean(setting.removing);
    json.plain_key("notice");
    json.boolean(setting.notice);
    json.plain_key("uploads");
    json.number(setting.uploads);
    json.plain_key("pending");
    json.number(setting.pending);
    json.plain_key("excluded");
    json.number(setting.excluded);
    json.end_object();
    return json.take();
}

std::string drive_settings_json(DriveSettings const& settings)
{
    JsonText json;
    json.begin_object();
    json.plain_key("setUp");
    json.boolean(settings.set_up);
    json.plain_key("syncNewTeamDrives");
    json.boolean(settings.sync_new_team_drives);
    json.plain_key("base");
    json.string(settings.base);
    json.plain_key("drives");
    json.begin_array();
    // Each drive is already JSON text, so it goes in raw; string() would quote it as one text.
    for (auto const& drive : settings.drives)
        json.raw(drive_setting_json(drive));
    json.end_array();
    json.end_object();
    return json.take();
}

std::string exclusion_item_json(ExclusionItem const& item)
{
    JsonText json;
    json.begin_object();
    json.plain_key("id");
    json.string(item.id);
    json.plain_key("name");
    if (item.name)
        json.string(*item.name);
    else
        json.null();
    json.plain_key("path");
    json.begin_array();
    for (auto const& id : item.path)
        json.string(id);
    json.end_array();
    json.end_object();
    return json.take();
}

std::string exclusion_items_json(std::vector<ExclusionItem> const& items)
{
    JsonText json;
    json.begin_array();
    for (auto const& item : items)
        json.raw(exclusion_item_json(item));
    json.end_array();
    return json.take();
}

// Joins two sources: the bindings in the settings decide which drives are listed, and the status
// rows add the figures. The rows are copied first and the table is let go before the settings are
// held, so the two locks are never held together here. Signed out, the account is empty and no
// signed-in user's binding matches.
DriveSettings DriveChoices::drives() const
{
    auto account = signed_in_user(*m_service.m_env.session).value_or(std::string());
    auto const& server = m_service.m_env.session->api_base();
    struct RowFigures {
        std::string organization_name;
        uint32_t uploads = 0;
        uint32_t pending = 0;
        uint32_t excluded = 0;
    };
    std::map<std::string, RowFigures> rows;
    {
        auto table = m_service.m_table.hold();
        for (auto const& [id, row] : table->statuses)
            rows[id] = { row.status.organization_name, row.status.uploads, row.status.pending, row.status.excluded };
    }
    DriveSettings settings;
    settings.base = lossy_utf8(m_service.m_env.base_folder.native());
    auto held = m_service.m_settings.hold();
    // Set-up is kept per server and account, so another account on this computer still gets its
    // own first-run choice.
    settings.set_up = std::find(held->set_up.begin(), held->set_up.end(), Account { server, account }) != held->set_up.end();
    settings.sync_new_team_drives = held->sync_new_team_drives;
    for (auto const& binding : held->bindings) {
        if (binding.server != server || binding.account != account)
            continue;
        DriveSetting setting;
        setting.namespace_id = binding.namespace_id;
        setting.organization_id = binding.organization_id;
        setting.kind = binding.kind;
        setting.drive_name = binding.drive_name;
        setting.folder = lossy_utf8(binding.folder.native());
        setting.enabled = binding.enabled;
        setting.kept = binding.kept;
        setting.removing = binding.removing;
        setting.notice = binding.notice;
        // A binding without a status row is still listed, with an empty organization name and all
        // figures 0.
        if (auto row = rows.find(binding.namespace_id); row != rows.end()) {
            setting.organization_name = row->second.organization_name;
            setting.uploads = row->second.uploads;
            setting.pending = row->second.pending;
            setting.excluded = row->second.excluded;
        }
        settings.drives.push_back(std::move(setting));
    }
    return settings;
}

// Turning on applies a folder selection to the store and lets a pass start the drive. Turning off
// either keeps the files, by stopping the workers and resetting the store, or removes them, by
// excluding everything and letting a worker carry that out. On both ways the settings are saved
// after the store was changed, so a store that fails returns before anything is written to them.
Result<void> DriveChoices::set_drive(std::string const& namespace_id, bool enabled, std::optional<bool> keep,
    std::optional<std::vector<std::string>> const& exclusions)
{
    auto user = signed_in_user(*m_service.m_env.session);
    if (!user)
        return fail(no_session());
    auto [identity, database] = TRY(m_service.store_database_path(*user, namespace_id));
    auto const& server = identity.server;
    auto account = identity.account.to_string();

    // A pass running between the stop and the change of the store would start the drive again
    // on the store as it was, in the folder as it was.
    std::unique_lock pass(m_service.m_reconcile_lock);
    if (enabled) {
        // The worker has to be gone before its store is opened and changed below.
        m_service.stop_workers(namespace_id);
        std::optional<std::vector<Uuid>> chosen;
        if (exclusions)
            chosen = TRY(parse_ids(*exclusions));
        {
            auto held = m_service.m_settings.hold();
            if (!enable_binding(held->bindings, m_service.m_env.base_folder, server, account, namespace_id))
                return fail(CoreError::not_found(namespace_id));
            TRY(create_parent_folder(database));
            auto store = TRY(Store::open(database, identity));
            // Without a list the earlier choice stays: the ids of the present exclusions are read
            // and applied again. An empty list is different, since it selects no exclusions at
            // all.
            if (!chosen) {
                chosen.emplace();
                for (auto const& pin : TRY(store.list_pins_with_ancestors()))
                    chosen->push_back(pin.id);
            }
            TRY(store.apply_folder_selection(*chosen, now_ms()));
            TRY(held.save());
        }
        {
            auto table = m_service.m_table.hold();
            // The old row describes the drive as it was before, so it is dropped rather than shown
            // until the drive reports anew.
            table->statuses.erase(namespace_id);
        }
        // The store and the settings were let go with the block above. The pass lock goes now,
        // before refresh(), so that a pass can take it and start the drive.
        pass.unlock();
        m_service.emit_status();
        m_service.refresh();
        return {};
    }

    // Files are removed only on an explicit false: none and true both keep them.
    bool remove = keep.has_value() && !*keep;
    // The keeping way resets the store, which the runner holds open: it stops first, and
    // outside the settings lock, since joining it waits for its last report.
    if (!remove)
        m_service.stop_workers(namespace_id);
    std::optional<Binding> binding;
    bool goes_on = false;
    {
        auto held = m_service.m_settings.hold();
        // The changed binding is returned as a copy, so it can still be used once the settings are
        // let go.
        binding = disable_binding(held->bindings, server, account, namespace_id, remove);
        if (!binding)
            return fail(CoreError::not_found(namespace_id));
        // With everything excluded, the drive's worker sees to the local files, so it was not
        // stopped above.
        if (remove) {
            TRY(create_parent_folder(database));
            auto store = TRY(Store::open(database, identity));
            TRY(store.exclude_all(now_ms()));
        } else {
            TRY(Store::reset(database));
        }
        TRY(held.save());
        bool set_up = std::find(held->set_up.begin(), held->set_up.end(), Account { server, account }) != held->set_up.end();
        // A worker is needed while the binding is still enabled or removing, and then only if the
        // account finished its set-up. For example, a removal after set-up with `removing` set
        // goes on; with neither flag set the drive is stopped and shown as idle.
        goes_on = set_up && (binding->enabled || binding->removing);
    }
    pass.unlock();
    if (goes_on) {
        // Stays false when no full-sync worker exists or the send did not go through. refresh()
        // then takes over, so the change is not left waiting.
        bool told = false;
        {
            // A send never blocks.
            auto table = m_service.m_table.hold();
            if (auto found = table->full_workers.find(namespace_id); found != table->full_workers.end())
                told = found->second.handle.send(ControlCommand::RetryRefresh);
        }
        if (!told)
            m_service.refresh();
    } else {
        // On the removing way this is the first stop; on the keeping way the workers were stopped
        // already. It comes before apply_binding() so that a worker's last report cannot replace
        // the idle row.
        m_service.stop_workers(namespace_id);
        apply_binding(*binding);
    }
    m_service.emit_status();
    return {};
}

// Makes the store's folder when needed, so calling it can leave something on disk. exclusions()
// therefore checks for the database first.
Result<Store> DriveChoices::open_binding_store(std::string const& account, std::string const& namespace_id) const
{
    auto [identity, database] = TRY(m_service.store_database_path(account, namespace_id));
    TRY(create_parent_folder(database));
    return Store::open(database, identity);
}

// Signed out, or with no database for the drive yet, there is nothing excluded: both give an empty
// list and not an error.
Result<std::vector<ExclusionItem>> DriveChoices::exclusions(std::string const& namespace_id)
{
    auto user = signed_in_user(*m_service.m_env.session);
    if (!user)
        return std::vector<ExclusionItem> {};
    auto [identity, database] = TRY(m_service.store_database_path(*user, namespace_id));
    struct stat status {};
    // Any failure of stat counts as no database, and reading the exclusions then creates nothing.
    if (::stat(database.c_str(), &status) != 0)
        return std::vector<ExclusionItem> {};
    auto store = TRY(open_binding_store(*user, namespace_id));
    std::vector<ExclusionItem> items;
    for (auto const& exclusion : TRY(store.list_pins_with_ancestors()))
        items.push_back(exclusion_item(exclusion));
    return items;
}

// The ids are parsed before the store is opened, so one bad id leaves the selection unchanged. The
// list replaces the earlier one as a whole; to add one folder, pass the present ones along with
// it.
Result<std::vector<std::string>> DriveChoices::set_exclusions(std::string const& namespace_id, std::vector<std::string> const& exclusions)
{
    auto user = signed_in_user(*m_service.m_env.session);
    if (!user)
        return fail(no_session());
    auto chosen = TRY(parse_ids(exclusions));
    std::vector<Uuid> excluded;
    {
        auto store = TRY(open_binding_store(*user, namespace_id));
        excluded = TRY(store.apply_folder_selection(chosen, now_ms()));
    }
    {
        auto table = m_service.m_table.hold();
        // Tells a running full-sync worker that its selection changed. Without one there is nobody
        // to tell, and the choice is already in the store.
        if (auto found = table->full_workers.find(namespace_id); found != table->full_workers.end())
            found->second.handle.send(ControlCommand::RetryRefresh);
    }
    std::vector<std::string> texts;
    texts.reserve(excluded.size());
    for (auto const& id : excluded)
        texts.push_back(id.to_string());
    return texts;
}

// Takes one node out of the excluded folders by writing back the others: with a and b excluded,
// node a leaves b. The ids are compared as text, so `node_id` must be spelled the way
// Uuid::to_string() writes it. An id that is not in the list leaves the selection the same, but it
// is still applied and the worker told.
Result<void> apply_exclusions_action(SyncService& service, std::string const& namespace_id, std::string const& node_id)
{
    auto current = TRY(service.choices().exclusions(namespace_id));
    std::vector<std::string> kept;
    for (auto const& item : current) {
        if (item.id != node_id)
            kept.push_back(item.id);
    }
    TRY(service.choices().set_exclusions(namespace_id, kept));
    return {};
}

// The mark is saved before refresh(), so a pass started by it finds the account set up. The
// settings are let go first, as in the other methods that refresh or emit the status.
Result<void> DriveChoices::finish_setup()
{
    auto user = signed_in_user(*m_service.m_env.session);
    if (!user)
        return fail(no_session());
    {
        auto held = m_service.m_settings.hold();
        held->mark_set_up(m_service.m_env.session->api_base(), *user);
        TRY(held.save());
    }
    m_service.refresh();
    m_service.emit_status();
    return {};
}

// Does not fail when signed out: the empty account is passed on as it is. Missing ids go on to
// clear_notices() as none, which is not the same as an empty list.
Result<void> DriveChoices::dismiss_notices(std::optional<std::vector<std::string>> const& namespace_ids)
{
    auto account = signed_in_user(*m_service.m_env.session).value_or(std::string());
    {
        auto held = m_service.m_settings.hold();
        held->clear_notices(m_service.m_env.session->api_base(), account, namespace_ids);
        TRY(held.save());
    }
    m_service.emit_status();
    return {};
}

// A drive with a status row gives that row's folder even when it is empty, so the caller has to
// handle an empty path. Without an id, the first on-demand drive whose row has a folder is used,
// and the base folder when there is none.
std::filesystem::path DriveChoices::folder_path(std::optional<std::string> const& namespace_id) const
{
    auto table = m_service.m_table.hold();
    if (namespace_id) {
        if (auto found = table->statuses.find(*namespace_id); found != table->statuses.end())
            return found->second.status.folder;
    }
    for (auto const& [id, worker] : table->stream_workers) {
        auto row = table->statuses.find(id);
        if (row != table->statuses.end() && !row->second.status.folder.empty())
            return row->second.status.folder;
    }
    return m_service.m_env.base_folder;
}

// Replaces the drive's status row with an idle one. Call it after the drive's workers have
// stopped, or their next report could overwrite the row.
void DriveChoices::apply_binding(Binding const& binding)
{
    // The organization's name is taken from the old row, since the binding holds just its id.
    std::string organization_name;
    {
        auto table = m_service.m_table.hold();
        if (auto found = table->statuses.find(binding.namespace_id); found != table->statuses.end())
            organization_name = found->second.status.organization_name;
    }
    auto row = m_service.idle_drive_status(binding, organization_name);
    // The JSON is made before the row is moved into the table; afterwards `row` would be empty.
    // Both are built while the table is not held.
    auto json = namespace_status_json(row);
    auto table = m_service.m_table.hold();
    table->statuses[binding.namespace_id] = StatusRow { std::move(row), std::move(json) };
}

// Lists the folders of enabled bindings that have a copy. Without a copy folder of its own, the
// copy is in the drive's folder. Missing folders and links are left out.
std::vector<std::filesystem::path> preserved_copy_folders(std::vector<Binding> const& bindings)
{
    std::vector<std::filesystem::path> folders;
    for (auto const& binding : bindings) {
        if (!binding.enabled || !binding.copy)
            continue;
        auto const& folder = binding.copy_folder ? *binding.copy_folder : binding.folder;
        if (is_real_folder(folder))
            folders.push_back(folder);
    }
    return folders;
}

// The folder is made first, because the drive may not have created it yet; one that exists is
// simply opened.
Result<void> open_in_explorer(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(CoreError::io(error));
    return open_folder(folder);
}

}

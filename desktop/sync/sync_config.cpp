/*
 * Converts the sync settings between JSON text and SyncConfig, and loads and saves them as a file.
 * Loading reads the bytes, parses them strictly over the default values, then migrates old
 * versions in memory. Saving goes the other way: the complete text is built and checked first, and
 * then the file is replaced. The readers share one pattern, a walk over an object's keys that
 * skips unknown ones, and the first error ends the whole parse through TRY.
 */
#include "desktop/sync/sync_config.h"

#include <algorithm>
#include <limits>

#include "core/fs/file_io.h"
#include "core/util/utf8.h"
#include "desktop/platform/data_folder.h"

namespace drive {

namespace {

CoreError malformed(std::string text) { return CoreError::serialization(std::move(text)); }

// Names a value for error texts: key "server" of record "setUp" gives "`server` in setUp".
std::string field(std::string_view record, std::string_view key) { return "`" + std::string(key) + "` in " + std::string(record); }

// Reads 64 bits first and then checks the range, because a bare conversion would wrap: a version
// of 4294967296 would become 0 and be migrated as an old file.
Result<uint32_t> json_uint32(Json const& value, std::string_view what)
{
    auto number = TRY(json_uint64(value, what));
    if (number > std::numeric_limits<uint32_t>::max())
        return fail(malformed("integer out of range for " + std::string(what) + ": " + std::to_string(number)));
    return uint32_t(number);
}

// Calls `read(key, value)` for every key of an object; unknown keys are the reader's to skip.
template<typename Read>
Result<void> each_key(Json const& value, std::string_view record, Read read)
{
    // A null is refused here as well, so callers whose value may be null have to test for that
    // before reading it as an object.
    if (!value.is_object())
        return fail(malformed(std::string(record) + " is " + std::string(json_type_name(value)) + ", expected an object"));
    for (auto entry = value.begin(); entry != value.end(); ++entry)
        TRY(read(entry.key(), entry.value()));
    return {};
}

// Presence is tracked by flags and not by looking at the value, since an empty text is a legal
// value: "server": "" passes, a missing "server" fails.
Result<void> require(bool present, std::string_view record, std::string_view key)
{
    if (!present)
        return fail(malformed("missing field " + field(record, key)));
    return {};
}

// A key that is absent leaves its limit at 0, so {"upload":5} gives 5 and an unlimited download.
// Negative numbers get through, as the range is not checked here.
Result<Limits> read_limits(Json const& value)
{
    Limits limits;
    TRY(each_key(value, "bandwidth", [&](std::string const& key, Json const& item) -> Result<void> {
        if (key == "upload")
            limits.upload = TRY(json_int64(item, field("bandwidth", key)));
        else if (key == "download")
            limits.download = TRY(json_int64(item, field("bandwidth", key)));
        return {};
    }));
    return limits;
}

Result<Switches> read_switches(Json const& value)
{
    Switches switches;
    TRY(each_key(value, "notifications", [&](std::string const& key, Json const& item) -> Result<void> {
        // Picks the switch the key names. An unknown key leaves the pointer null, and its value is
        // then skipped without a type check. Switches the object does not mention stay true.
        bool* target = key == "conflicts" ? &switches.conflicts
            : key == "errors"             ? &switches.errors
            : key == "quota"              ? &switches.quota
            : key == "updates"            ? &switches.updates
            : key == "server"             ? &switches.server
                                          : nullptr;
        if (target)
            *target = TRY(json_bool(item, field("notifications", key)));
        return {};
    }));
    return switches;
}

// Both keys are required because the defaults have a meaning of their own: without the checks, a
// missing "streaming" would read as a request to go back to full sync, and a missing "keepCopy" as
// a wish to keep no copies.
Result<Migration> read_migration(Json const& value)
{
    Migration migration;
    bool has_streaming = false;
    bool has_keep_copy = false;
    TRY(each_key(value, "migration", [&](std::string const& key, Json const& item) -> Result<void> {
        if (key == "streaming") {
            migration.streaming = TRY(json_bool(item, field("migration", key)));
            has_streaming = true;
        } else if (key == "keepCopy") {
            migration.keep_copy = TRY(json_bool(item, field("migration", key)));
            has_keep_copy = true;
        }
        return {};
    }));
    TRY(require(has_streaming, "migration", "streaming"));
    TRY(require(has_keep_copy, "migration", "keepCopy"));
    return migration;
}

// An account is compared by both texts, so an entry with only one of them is refused, not filled
// with an empty text.
Result<Account> read_account(Json const& value)
{
    Account account;
    bool has_server = false;
    bool has_account = false;
    TRY(each_key(value, "setUp", [&](std::string const& key, Json const& item) -> Result<void> {
        if (key == "server") {
            account.server = TRY(json_string(item, field("setUp", key)));
            has_server = true;
        } else if (key == "account") {
            account.account = TRY(json_string(item, field("setUp", key)));
            has_account = true;
        }
        return {};
    }));
    TRY(require(has_server, "setUp", "server"));
    TRY(require(has_account, "setUp", "account"));
    return account;
}

// Five keys identify and place a drive and must be present. The others fall back to the defaults
// of Binding: without them the drive is personal, enabled, and has its remaining flags off.
Result<Binding> read_binding(Json const& value)
{
    constexpr std::string_view record = "bindings";
    Binding binding;
    bool has_server = false, has_account = false, has_namespace = false, has_organization = false, has_folder = false;
    TRY(each_key(value, record, [&](std::string const& key, Json const& item) -> Result<void> {
        auto what = field(record, key);
        if (key == "server") {
            binding.server = TRY(json_string(item, what));
            has_server = true;
        } else if (key == "account") {
            binding.account = TRY(json_string(item, what));
            has_account = true;
        } else if (key == "namespace") {
            binding.namespace_id = TRY(json_string(item, what));
            has_namespace = true;
        } else if (key == "organizationId") {
            binding.organization_id = TRY(json_string(item, what));
            has_organization = true;
        } else if (key == "kind") {
            // A missing "kind" leaves "personal", but an explicit empty text is stored as it is;
            // `migrate_sync_config` replaces it in files of version 2 and older.
            binding.kind = TRY(json_string(item, what));
        } else if (key == "driveName") {
            // Null means no name here, the same as leaving the key out. The optional is therefore
            // emptied before `json_string` could see the null.
            if (item.is_null())
                binding.drive_name.reset();
            else
                binding.drive_name = TRY(json_string(item, what));
        } else if (key == "folder") {
            binding.folder = TRY(json_string(item, what));
            has_folder = true;
        } else if (key == "enabled") {
            binding.enabled = TRY(json_bool(item, what));
        } else if (key == "kept") {
            binding.kept = TRY(json_bool(item, what));
        } else if (key == "removing") {
            binding.removing = TRY(json_bool(item, what));
        } else if (key == "notice") {
            binding.notice = TRY(json_bool(item, what));
        } else if (key == "copy") {
            binding.copy = TRY(json_bool(item, what));
        } else if (key == "copyFolder") {
            if (item.is_null())
                binding.copy_folder.reset();
            else
                binding.copy_folder = std::filesystem::path(TRY(json_string(item, what)));
        }
        return {};
    }));
    // Checked after the walk, when all keys have been seen. If several are missing, the first in
    // this order is reported: without "server" and "folder" the error names "server".
    TRY(require(has_server, record, "server"));
    TRY(require(has_account, record, "account"));
    TRY(require(has_namespace, record, "namespace"));
    TRY(require(has_organization, record, "organizationId"));
    TRY(require(has_folder, record, "folder"));
    return binding;
}

// Keeps the order of the file. One bad element fails the whole list, so a damaged binding is never
// dropped silently from otherwise good settings. `T` is named by the caller because it can't be
// deduced from `read`.
template<typename T, typename Read>
Result<std::vector<T>> read_list(Json const& value, std::string_view what, Read read)
{
    if (!value.is_array())
        return fail(malformed(std::string(what) + " is " + std::string(json_type_name(value)) + ", expected an array"));
    std::vector<T> items;
    items.reserve(value.size());
    for (auto const& item : value)
        items.push_back(TRY(read(item)));
    return items;
}

// Refuses bad bytes before they reach the writer, which would put replacement characters in their
// place. The saved server, account or namespace would then no longer equal the text it is compared
// with.
Result<std::string> checked_text(std::string const& text, std::string_view key)
{
    if (!is_valid_utf8(text))
        return fail(malformed("`" + std::string(key) + "` contains invalid UTF-8 characters"));
    return text;
}

// A folder name may hold arbitrary bytes on the platform, while JSON text has to be UTF-8. A
// replaced byte would point to a different folder, so saving fails instead.
Result<std::string> checked_path(std::filesystem::path const& path)
{
    if (!is_valid_utf8(path.native()))
        return fail(malformed("path contains invalid UTF-8 characters"));
    return path.native();
}

// Writes keys in the order of the statements. Optional values are left out when empty, which
// `read_binding` reads back as empty, so a binding survives saving and loading unchanged.
Result<OrderedJson> binding_json(Binding const& binding)
{
    OrderedJson object = OrderedJson::object();
    object["server"] = TRY(checked_text(binding.server, "server"));
    object["account"] = TRY(checked_text(binding.account, "account"));
    object["namespace"] = TRY(checked_text(binding.namespace_id, "namespace"));
    object["organizationId"] = TRY(checked_text(binding.organization_id, "organizationId"));
    object["kind"] = TRY(checked_text(binding.kind, "kind"));
    if (binding.drive_name)
        object["driveName"] = TRY(checked_text(*binding.drive_name, "driveName"));
    object["folder"] = TRY(checked_path(binding.folder));
    object["enabled"] = binding.enabled;
    object["kept"] = binding.kept;
    object["removing"] = binding.removing;
    object["notice"] = binding.notice;
    // Written only when true; an absent "copy" reads back as false, the default.
    if (binding.copy)
        object["copy"] = true;
    if (binding.copy_folder)
        object["copyFolder"] = TRY(checked_path(*binding.copy_folder));
    return object;
}

}

// The pair is built first because the search compares whole accounts. Calling this once per
// binding is fine: three drives of one account leave a single entry.
void SyncConfig::mark_set_up(std::string const& server, std::string const& account)
{
    Account entry { server, account };
    if (std::find(set_up.begin(), set_up.end(), entry) == set_up.end())
        set_up.push_back(std::move(entry));
}

bool SyncConfig::clear_notices(std::string const& server, std::string const& account,
    std::optional<std::vector<std::string>> const& namespaces)
{
    bool changed = false;
    for (auto& binding : bindings) {
        // Bindings whose notice is already off are passed over, so a second identical call returns
        // false and `changed` reports real changes only.
        if (!binding.notice || binding.server != server || binding.account != account)
            continue;
        // Runs only when a list was given. With an empty list the search finds nothing, so each
        // binding is skipped.
        if (namespaces && std::find(namespaces->begin(), namespaces->end(), binding.namespace_id) == namespaces->end())
            continue;
        binding.notice = false;
        changed = true;
    }
    return changed;
}

// Starts from the default settings, so keys the file lacks keep their defaults. The version is the
// exception: left at its default of 3, a file without one would look current and
// `migrate_sync_config` would return at once.
Result<SyncConfig> parse_sync_config(std::string_view bytes)
{
    // The general reader skips a byte-order mark; this file must not start with one.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return fail(malformed("byte-order mark before the settings"));
    auto document = TRY(parse_json(bytes));
    SyncConfig config;
    config.version = 0; // a file without a version is an old one
    constexpr std::string_view record = "settings";
    TRY(each_key(document, record, [&](std::string const& key, Json const& item) -> Result<void> {
        auto what = field(record, key);
        if (key == "version") {
            config.version = TRY(json_uint32(item, what));
        } else if (key == "paused") {
            config.paused = TRY(json_bool(item, what));
        } else if (key == "bandwidth") {
            config.bandwidth = TRY(read_limits(item));
        } else if (key == "bindings") {
            config.bindings = TRY(read_list<Binding>(item, what, read_binding));
        } else if (key == "syncNewTeamDrives") {
            config.sync_new_team_drives = TRY(json_bool(item, what));
        } else if (key == "setUp") {
            config.set_up = TRY(read_list<Account>(item, what, read_account));
        } else if (key == "overlays") {
            config.overlays = TRY(json_bool(item, what));
        } else if (key == "notifications") {
            config.notifications = TRY(read_switches(item));
        } else if (key == "streaming") {
            config.streaming = TRY(json_bool(item, what));
        } else if (key == "streamCacheBytes") {
            // Null and a missing key both mean no cache limit. A 0 is different: it is stored as a
            // limit of 0.
            if (item.is_null())
                config.stream_cache_bytes.reset();
            else
                config.stream_cache_bytes = TRY(json_int64(item, what));
        } else if (key == "migration") {
            if (item.is_null())
                config.migration.reset();
            else
                config.migration = TRY(read_migration(item));
        }
        return {};
    }));
    return config;
}

void migrate_sync_config(SyncConfig& config)
{
    // Keeps the version of newer files: a 5 stays 5 and is written back as 5. The bound is a
    // number of its own, so raising `current_sync_config_version` alone does not bring version 3
    // files forward.
    if (config.version > 2)
        return;
    for (auto& binding : config.bindings) {
        if (binding.kind.empty())
            binding.kind = "personal";
    }
    // An account that already has drives in an old file counts as having finished its first-run
    // choice. `mark_set_up` appends to `set_up` and leaves `bindings` alone, so the loop stays
    // valid.
    for (auto const& binding : config.bindings)
        config.mark_set_up(binding.server, binding.account);
    config.version = current_sync_config_version;
}

LoadedSyncConfig load_sync_config(std::filesystem::path const& path)
{
    LoadedSyncConfig loaded;
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // A missing file is the normal first start and gives the defaults without a problem. Other
        // read errors are reported, since an existing file may hold settings that were not read.
        if (!bytes.error().is_not_found_io())
            loaded.problem = bytes.error();
        return loaded;
    }
    auto parsed = parse_sync_config(*bytes);
    if (!parsed) {
        loaded.problem = parsed.error();
        return loaded;
    }
    // Assigned only after the whole parse succeeded, so a failure leaves the pure defaults, never
    // half of a file.
    loaded.config = std::move(*parsed);
    migrate_sync_config(loaded.config);
    return loaded;
}

// The order of the assignments is the order of keys in the file. One invalid text in any binding
// or account fails the whole document, so partial settings are not returned.
Result<std::string> sync_config_text(SyncConfig const& config)
{
    OrderedJson document = OrderedJson::object();
    document["version"] = config.version;
    document["paused"] = config.paused;
    document["bandwidth"] = limits_json(config.bandwidth);
    OrderedJson bindings = OrderedJson::array();
    for (auto const& binding : config.bindings)
        bindings.push_back(TRY(binding_json(binding)));
    document["bindings"] = std::move(bindings);
    document["syncNewTeamDrives"] = config.sync_new_team_drives;
    OrderedJson set_up = OrderedJson::array();
    for (auto const& account : config.set_up) {
        OrderedJson entry = OrderedJson::object();
        entry["server"] = TRY(checked_text(account.server, "server"));
        entry["account"] = TRY(checked_text(account.account, "account"));
        set_up.push_back(std::move(entry));
    }
    document["setUp"] = std::move(set_up);
    document["overlays"] = config.overlays;
    document["notifications"] = switches_json(config.notifications);
    document["streaming"] = config.streaming;
    if (config.stream_cache_bytes)
        document["streamCacheBytes"] = *config.stream_cache_bytes;
    if (config.migration) {
        OrderedJson migration = OrderedJson::object();
        migration["streaming"] = config.migration->streaming;
        migration["keepCopy"] = config.migration->keep_copy;
        document["migration"] = std::move(migration);
    }
    // Every text was checked above, so the writer's own UTF-8 check cannot fire.
    return document.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Stays in the folder of the target, so the final rename does not cross file systems. Files that
// differ only in their extension share this name.
std::filesystem::path sync_config_temporary_path(std::filesystem::path const& path)
{
    return std::filesystem::path(path).replace_extension("tmp");
}

Result<void> save_sync_config(SyncConfig const& config, std::filesystem::path const& path)
{
    // A bare file name has an empty parent path, and there is no folder to create.
    if (path.has_parent_path())
        TRY(ensure_private_folder(path.parent_path()));
    // Built before the file is touched: a text that can't be written returns here and leaves the
    // old settings in place.
    auto text = TRY(sync_config_text(config));
    return write_file_replacing(sync_config_temporary_path(path), path, text);
}

// Shares the reader of the file, so errors in a command's argument also speak of "bandwidth";
// those of the switches speak of "notifications".
Result<Limits> limits_from_json(Json const& value) { return read_limits(value); }

Result<Switches> switches_from_json(Json const& value) { return read_switches(value); }

OrderedJson limits_json(Limits const& limits)
{
    OrderedJson object = OrderedJson::object();
    object["upload"] = limits.upload;
    object["download"] = limits.download;
    return object;
}

// Writes all five switches, true ones included, so the reader's defaults play no part when this
// object is read back.
OrderedJson switches_json(Switches const& switches)
{
    OrderedJson object = OrderedJson::object();
    object["conflicts"] = switches.conflicts;
    object["errors"] = switches.errors;
    object["quota"] = switches.quota;
    object["updates"] = switches.updates;
    object["server"] = switches.server;
    return object;
}

}

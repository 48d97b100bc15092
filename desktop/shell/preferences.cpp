/*
 * Holds the client's settings in memory and mirrors them to one small JSON file. Loading parses
 * the text as a whole, makes sure there is an installation id, and hands out a shared object. A
 * change is made under the value lock, which is let go before save() takes the save lock and then
 * the value lock again for a fresh copy. The mutexes are not recursive, so saving with the value
 * lock still held would deadlock. The free functions drop the save's outcome and answer what
 * memory holds.
 */
#include "desktop/shell/preferences.h"

#include <optional>
#include <system_error>

#include "core/fs/file_io.h"
#include "core/util/json.h"
#include "core/util/uuid.h"

namespace drive {

namespace {

// The values of a well-formed file, or nothing when the file as a whole is invalid.
std::optional<PreferencesValues> parse_values(std::string const& text)
{
    auto json = parse_json(text);
    if (!json || !json->is_object())
        return std::nullopt;
    PreferencesValues values;
    // Keys other than these three are skipped without making the file invalid, but the next save
    // drops them, since preferences_text writes just the three.
    for (auto const& [key, value] : json->items()) {
        if (key == "channel") {
            if (!value.is_string())
                return std::nullopt;
            auto channel = parse_channel(value.get<std::string>());
            // One bad value rejects the whole file: with "Beta" as the channel, even a valid id
            // beside it is lost and replaced.
            if (!channel)
                return std::nullopt;
            values.channel = *channel;
        } else if (key == "installId") {
            if (!value.is_string())
                return std::nullopt;
            values.install_id = value.get<std::string>();
        } else if (key == "launchAtLoginDefaulted") {
            if (!value.is_boolean())
                return std::nullopt;
            values.launch_at_login_defaulted = value.get<bool>();
        }
    }
    return values;
}

}

Preferences::Preferences(std::filesystem::path path, PreferencesValues values, bool may_save)
    : m_path(std::move(path))
    , m_may_save(may_save)
    , m_values(std::move(values))
{
}

PreferencesValues Preferences::values() const
{
    std::lock_guard lock(m_lock);
    return m_values;
}

PreferencesSnapshot Preferences::snapshot()
{
    std::lock_guard lock(m_lock);
    return { m_values.install_id, m_values.channel };
}

Result<void> Preferences::set_channel(Channel channel)
{
    {
        std::lock_guard lock(m_lock);
        m_values.channel = channel;
    }
    return save();
}

Result<void> Preferences::set_launch_defaulted()
{
    {
        std::lock_guard lock(m_lock);
        m_values.launch_at_login_defaulted = true;
    }
    return save();
}

PreferencesValues preferences_snapshot(Preferences const& preferences)
{
    return preferences.values();
}

PreferencesValues preferences_set_channel(Preferences& preferences, Channel channel)
{
    (void)preferences.set_channel(channel);
    return preferences.values();
}

PreferencesValues preferences_set_launch_defaulted(Preferences& preferences)
{
    (void)preferences.set_launch_defaulted();
    return preferences.values();
}

Result<void> Preferences::save() const
{
    if (!m_may_save)
        return fail(CoreError::invalid_value("preferences were not read; the file is left as it is"));
    // The values are taken inside the save lock, so the last save to finish writes the latest.
    std::lock_guard save_lock(m_save_lock);
    PreferencesValues values = this->values();
    // If the folder could not be made, the write below fails and its error is the one returned.
    std::error_code ignored;
    std::filesystem::create_directories(m_path.parent_path(), ignored);
    // "preferences.json" becomes "preferences.tmp" in the same folder, so the rename stays within
    // one directory.
    auto temporary = m_path;
    temporary.replace_extension("tmp");
    return write_file_replacing(temporary, m_path, preferences_text(values));
}

std::string preferences_text(PreferencesValues const& values)
{
    OrderedJson json = OrderedJson::object();
    json["channel"] = std::string(channel_name(values.channel));
    json["installId"] = values.install_id;
    json["launchAtLoginDefaulted"] = values.launch_at_login_defaulted;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would make dump
    // throw.
    return json.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::shared_ptr<Preferences> preferences_from_read(std::filesystem::path const& path, Result<std::string> const& read)
{
    PreferencesValues values;
    bool may_save = true;
    if (read) {
        // Text that does not parse leaves the defaults with saving still allowed; their empty id
        // then fails the check below, so the file is rewritten.
        if (auto parsed = parse_values(*read))
            values = std::move(*parsed);
    } else if (!read.error().is_not_found_io()) {
        may_save = false;
    }
    // The id is checked but not normalised: upper case or missing hyphens stay as read.
    bool id_valid = !values.install_id.empty() && parse_id(values.install_id).has_value();
    if (!id_valid)
        values.install_id = new_id().to_string();
    auto preferences = std::make_shared<Preferences>(path, std::move(values), may_save);
    // After a read error this save is refused, so the new id lives in memory only.
    if (!id_valid)
        (void)preferences->save();
    return preferences;
}

std::shared_ptr<Preferences> load_preferences(std::filesystem::path const& path)
{
    return preferences_from_read(path, read_whole_file(path));
}

}

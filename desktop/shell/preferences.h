#pragma once

// The client's own small settings: the update channel, a random id of this installation and
// whether launch at login was already switched on once. Kept in "preferences.json" in the data
// folder, written only here, and shared with the updater.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/util/result.h"
#include "desktop/updater/channel.h"
#include "desktop/updater/updater_neighbours.h"

namespace drive {

struct PreferencesValues {
    Channel channel = Channel::Stable;
    std::string install_id;         // a UUID text, kept exactly as it was read
    bool launch_at_login_defaulted = false;

    friend bool operator==(PreferencesValues const&, PreferencesValues const&) = default;
};

// Shared by the shell and the updater, which reads the channel and the id through it.
class Preferences final : public UpdatePreferences {
public:
    Preferences(std::filesystem::path path, PreferencesValues values, bool may_save);

    std::filesystem::path const& path() const { return m_path; }

    // A copy of the three values, taken under the lock.
    PreferencesValues values() const;

    // Each changes one value under the lock, then saves. The value holds in memory even when the
    // save fails; the error says why it failed.
    Result<void> set_channel(Channel channel) override;
    Result<void> set_launch_defaulted();

    // What the updater reads: the id and the channel, taken together.
    PreferencesSnapshot snapshot() override;

    // Writes the current values: the parent folder is created, then "preferences.tmp" is written
    // and renamed over the file. Failures are returned for tests and dropped by callers. Does
    // nothing when the file existed but could not be read at load: overwriting it would lose
    // the channel and the launch flag to a passing read error.
    Result<void> save() const;

private:
    std::filesystem::path const m_path;
    bool const m_may_save;
    mutable std::mutex m_lock;
    PreferencesValues m_values; // guarded by m_lock
    // Held across a whole save: two saves at once would write the one temporary file together
    // and could rename a mixture of both into place, which reads back as no file at all and
    // loses the installation id.
    mutable std::mutex m_save_lock;
};

// Reads the file; never fails. A missing file, or one that is not exactly one JSON object with
// "channel" ("stable"/"beta"), "installId" (string) and "launchAtLoginDefaulted" (boolean), each
// optional, no key twice, gives all defaults. A missing, empty or non-UUID installation id is
// replaced by a new version-7 id and the file is saved at once (other values kept). A file that
// exists but cannot be read gives the defaults in memory and is left alone.
std::shared_ptr<Preferences> load_preferences(std::filesystem::path const& path);

// The same, given the outcome of reading the file.
std::shared_ptr<Preferences> preferences_from_read(std::filesystem::path const& path, Result<std::string> const& read);

// The shell's names for the same operations: a copy of the values; setting the channel or the
// launch flag (it only ever becomes true), saving silently, and answering the new values.
PreferencesValues preferences_snapshot(Preferences const& preferences);
PreferencesValues preferences_set_channel(Preferences& preferences, Channel channel);
PreferencesValues preferences_set_launch_defaulted(Preferences& preferences);

// The file's text: two-space indent, keys in the order above, no final line feed.
std::string preferences_text(PreferencesValues const& values);

}

#pragma once

// The live copy of the sync settings ("sync.json") and the one lock that guards it. Loaded
// (older files migrated, an unusable one kept as sync.json.bad) and saved back once when made;
// after that every change is saved by the one who makes it, while still holding the settings.
//
// Lock order: the settings are never held while the drive table is held, nor the other way
// round; nothing slow (a join, a request, a wait for a pass) runs while they are held.

#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/util/result.h"
#include "desktop/sync/sync_config.h"

namespace drive {

class SyncSettings {
public:
    // The settings held for one change or one read; released when it goes.
    class Held {
    public:
        SyncConfig& operator*() const { return m_owner->m_config; }
        SyncConfig* operator->() const { return &m_owner->m_config; }
        // Writes the settings as they stand now.
        Result<void> save() const { return save_sync_config(m_owner->m_config, m_owner->m_path); }

    private:
        friend class SyncSettings;
        explicit Held(SyncSettings& owner) : m_guard(owner.m_lock), m_owner(&owner) { }

        std::unique_lock<std::mutex> m_guard;
        SyncSettings* m_owner;
    };

    // Loads `path`; an unusable file is kept beside it as path.bad with one line on standard
    // error, and the defaults are used. What was loaded is saved back at once.
    explicit SyncSettings(std::filesystem::path path);
    SyncSettings(SyncSettings const&) = delete;
    SyncSettings& operator=(SyncSettings const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

    Held hold() { return Held(*this); }
    // Runs `use` on the held settings and returns what it returns; a `use` that also takes the
    // Held may save what it changed.
    template<typename Use>
    auto change(Use&& use)
    {
        auto held = hold();
        if constexpr (std::is_invocable_v<Use, SyncConfig&, Held const&>)
            return use(*held, held);
        else
            return use(*held);
    }

private:
    std::filesystem::path const m_path;
    std::mutex m_lock;
    SyncConfig m_config; // guarded by m_lock
};

}

/*
 * Keeps an in-memory table from root key to folder, which attaching or connect() fills and
 * unregistering or detaching empties. The operations that log do so before they check anything, so
 * a failed attempt also shows up in calls(). A test sets up availability, refusals and existing
 * roots through the controls at the end, and one mutex covers all of this state.
 */
#pragma once

// Sync roots for tests of the sync service: connects roots in a table, records every call in
// order, and can be told to be unavailable or to refuse attachments and unregistrations.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/cloudfiles/sync_roots.h"

namespace drive::testing {

class RecordingSyncRoots final : public SyncRoots {
public:
    bool is_available() override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("is_available");
        return m_available;
    }
    // The store and the last path are ignored. A refused key leaves the table as it was, and
    // attaching a key again replaces its folder.
    Result<void> attach_sync_root(std::string const& root_key, std::string const& display_name,
        std::shared_ptr<StreamStore>, std::filesystem::path const& folder, std::filesystem::path const&) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("attach " + root_key + " " + display_name);
        if (m_refused.contains(root_key))
            return fail(CoreError::io(std::make_error_code(std::errc::permission_denied), "attach refused"));
        m_roots[root_key] = folder;
        return {};
    }
    // Adds nothing to the call log. Roots come in key order, not in the order they were attached.
    std::vector<ConnectedRoot> connected_roots() override
    {
        std::lock_guard guard(m_lock);
        std::vector<ConnectedRoot> roots;
        for (auto const& [key, folder] : m_roots)
            roots.push_back({ key, folder });
        return roots;
    }
    Result<std::filesystem::path> root_folder(std::string const& root_key) override
    {
        std::lock_guard guard(m_lock);
        auto found = m_roots.find(root_key);
        if (found == m_roots.end())
            return fail(CoreError::not_found("unknown_domain"));
        return found->second;
    }
    // The folder is only logged, not compared with the one in the table. A refused root stays
    // connected; an unknown key succeeds.
    Result<void> unregister_sync_root(std::string const& root_key, std::filesystem::path const& folder) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("unregister " + root_key + " " + folder.string());
        if (m_refused.contains(root_key))
            return fail(CoreError::io(std::make_error_code(std::errc::permission_denied), "unregister refused"));
        m_roots.erase(root_key);
        return {};
    }
    // Does not consult m_refused, so a refused root can still be detached.
    Result<void> detach_sync_root(std::string const& root_key) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("detach " + root_key);
        m_roots.erase(root_key);
        return {};
    }
    Result<void> evict_subtree(std::string const& root_key, std::optional<std::string> const& node_id) override
    {
        std::lock_guard guard(m_lock);
        // A missing node id and an empty one log the same text: for root "a" both give "evict a "
        // with a trailing space.
        m_calls.push_back("evict " + root_key + " " + node_id.value_or(""));
        // Checked before the refusal, so a key that is refused but not connected reports
        // unknown_domain.
        if (!m_roots.contains(root_key))
            return fail(CoreError::not_found("unknown_domain"));
        if (m_refused.contains(root_key))
            return fail(CoreError::io(std::make_error_code(std::errc::permission_denied), "open"));
        return {};
    }
    // Only logs the request and checks that the root is connected; a refusal has no effect here.
    Result<void> spawn_apply(std::string const& root_key) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("apply " + root_key);
        if (!m_roots.contains(root_key))
            return fail(CoreError::not_found("unknown_domain"));
        return {};
    }

    // Test controls.
    void set_available(bool available)
    {
        // Changes only what is_available() answers; the other calls work regardless.
        std::lock_guard guard(m_lock);
        m_available = available;
    }
    // Lasts for the object's life. A root that is already connected stays in the table.
    void refuse(std::string const& root_key)
    {
        std::lock_guard guard(m_lock);
        m_refused.insert(root_key);
    }
    // Skips both the log and the refusals, so a test can start with a connected root, even a
    // refused one.
    void connect(std::string const& root_key, std::filesystem::path const& folder)
    {
        std::lock_guard guard(m_lock);
        m_roots[root_key] = folder;
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard guard(m_lock);
        // Returns a copy, so the caller can inspect it while other threads go on logging.
        return m_calls;
    }

private:
    mutable std::mutex m_lock;
    bool m_available = true;                              // guarded by m_lock
    std::map<std::string, std::filesystem::path> m_roots; // guarded by m_lock
    std::set<std::string> m_refused;                      // guarded by m_lock
    std::vector<std::string> m_calls;                     // guarded by m_lock
};

}

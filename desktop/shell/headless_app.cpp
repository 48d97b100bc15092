/*
 * Writes application events and drive folder changes as lines through a shared LineOutput.
 * FolderLines remembers each namespace's last state and folder between calls and compares every
 * new status with them under its lock.
 */
#include "desktop/shell/headless_app.h"

#include <set>

namespace drive {

bool HeadlessAppEvents::emit(std::string const& event, std::string const& payload_json)
{
    m_output->write_line("event " + event + " " + payload_json);
    return true;
}

void HeadlessAppEvents::clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply)
{
    reply(std::string("no window"));
}

void FolderLines::operator()(SyncStatus const& status)
{
    std::lock_guard guard(m_lock);
    std::set<std::string> present;
    for (auto const& row : status.namespaces) {
        present.insert(row.namespace_id);
        auto now = std::pair { row.state, row.folder };
        // try_emplace leaves an existing entry alone, so entry->second is still what the last line
        // said; a newly added one equals `now` but must be written.
        auto [entry, added] = m_last.try_emplace(row.namespace_id, now);
        if (!added && entry->second == now)
            continue;
        entry->second = now;
        m_output->write_line("folder " + row.namespace_id + " " + std::string(sync_state_text(row.state)) + " " + row.folder);
    }
    std::erase_if(m_last, [&](auto const& entry) { return !present.contains(entry.first); });
}

}

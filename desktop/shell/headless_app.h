#pragma once

// The application as the headless program shows it: events the web client would get, and the
// drives' folders, as lines on standard output.
//
//   event <name> <payload JSON>
//   folder <namespace id> <state> <path>
//
// There is no window: clearing the web view's data answers "no window".

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/platform/host/app_events.h"
#include "desktop/shell/line_output.h"
#include "desktop/sync/status.h"

namespace drive {

class HeadlessAppEvents final : public AppEvents {
public:
    explicit HeadlessAppEvents(std::shared_ptr<LineOutput> output)
        : m_output(std::move(output))
    {
    }

    bool emit(std::string const& event, std::string const& payload_json) override;
    bool has_main_window() override { return false; }
    void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) override;

private:
    std::shared_ptr<LineOutput> const m_output;
};

// A status listener writing one "folder" line whenever a drive's state or folder differs from
// what its last line said. Drives that leave the status (all sync stopped) are forgotten, so
// their next row is written again.
class FolderLines {
public:
    explicit FolderLines(std::shared_ptr<LineOutput> output)
        : m_output(std::move(output))
    {
    }

    void operator()(SyncStatus const& status);

private:
    std::shared_ptr<LineOutput> const m_output;
    std::mutex m_lock;
    std::map<std::string, std::pair<SyncState, std::string>> m_last; // guarded by m_lock
};

}

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/engine/engine.h"
#include "core/overlay/overlay.h"
#include "core/runner/problems.h"
#include "core/runner/runner_config.h"
#include "core/runner/runner_status.h"

namespace drive {

// What a published status and the file-status model are built from besides the engine.
struct DriveFacts {
    Problems const& problems;
    std::set<Uuid> const& conflict_ids;
    uint32_t conflicts_made = 0;
    bool paused_by_user = false;
    bool uploads_blocked = false;
    bool read_only_blocked = false;
};

// A drive's status as the sync service hears it, and the file-status model kept in step with
// it. Runner thread only; the callback and the overlay are called on it.
class StatusPublisher {
public:
    StatusPublisher(RunnerConfig const& config, std::shared_ptr<StatusCallback> callback);

    // The record; the cycle writes its counts and figures before it publishes.
    RunnerStatus& status() { return m_status; }
    RunnerStatus const& status() const { return m_status; }

    // Sets state, reason and message, takes the statistics from `engine` (absent after a
    // removal) and the problems and conflicts from `facts`, hands the file-status model the
    // states of the queued work, then calls the callback.
    void publish(SyncState state, SyncReason reason, std::optional<std::string> message, Engine* engine, DriveFacts const& facts);
    // Hands the file-status model the states of the drive's queued work; only with an overlay.
    void refresh_overlay(Engine* engine, DriveFacts const& facts);
    // Sets (or, with none, clears) one path's issue in the file-status model; only with an overlay.
    void record_issue(std::string const& path, std::optional<OverlayState> state, WriteSet const& write_set);

private:
    RunnerStatus m_status;
    std::shared_ptr<StatusCallback> m_callback;
    std::shared_ptr<Overlay> m_overlay;
    Uuid m_namespace_id;
};

}

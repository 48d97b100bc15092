#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/updater/channel.h"

// What the updater needs of its neighbours, each behind a small interface: the application
// host, the desktop sync service and the shell's preferences. The real objects implement them;
// tests use recording fakes.
namespace drive {

// The application host, as the updater uses it.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // Sends an event to the web client ("update://status" with the status JSON). Called on the
    // thread that changed the status; must not wait for the main loop. Failures are ignored.
    virtual void emit(std::string_view event, std::string const& payload) = 0;
    // After a successful installation: runs the rest of the quit steps (sync is already
    // stopped) and starts the installed version in place of this process
    // (SelfInstall::exec_current with the process's own arguments). Does not return in the
    // program; fakes record it.
    virtual void restart() = 0;
};

// The desktop sync service, as an installation uses it.
class UpdateSync {
public:
    virtual ~UpdateSync() = default;
    // Sends pause to every running drive worker, then waits until none reports syncing, at
    // most `timeout`.
    virtual void wait_for_workers(std::chrono::milliseconds timeout) = 0;
    // Stops all sync on a thread of its own and waits for it at most `timeout`; the stop goes
    // on after a time-out.
    virtual void stop_sync_and_wait(std::chrono::milliseconds timeout) = 0;
    // Starts the sync manager again (after a failed installation).
    virtual void start() = 0;
};

// What the updater reads of the shell's preferences, taken together under their lock.
struct PreferencesSnapshot {
    std::string install_id;
    Channel channel = Channel::Stable;
};

// The shell's preferences, as the updater uses them. The updater may call snapshot() while it
// holds its own state lock (its lock comes first), never the other way round.
class UpdatePreferences {
public:
    virtual ~UpdatePreferences() = default;
    virtual PreferencesSnapshot snapshot() = 0;
    // Sets the channel in memory, then saves the preferences file. The channel holds in memory
    // even when the save fails; the error says why it failed.
    virtual Result<void> set_channel(Channel channel) = 0;
};

}

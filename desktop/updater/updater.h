#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/self_install.h"
#include "desktop/updater/background_threads.h"
#include "desktop/updater/built_in_update_key.h"
#include "desktop/updater/channel.h"
#include "desktop/updater/offer.h"
#include "desktop/updater/update_status.h"
#include "desktop/updater/updater_facility.h"
#include "desktop/updater/updater_neighbours.h"

namespace drive {

// Receives every status announcement, on the thread that changed the status, under the
// listener lock. A listener may call Updater::status and Updater::ready_version; it must not
// call on_status or set_status, and must not wait for the main loop (post to it instead).
using UpdateStatusListener = std::function<void(UpdateStatus const&)>;

// Fixed settings of the updater; tests shorten the waits and give their own key and installer.
struct UpdaterSettings {
    std::string public_key = std::string(built_in_update_key()); // blank: updates disabled
    std::string target = "linux-x86_64";
    std::chrono::milliseconds request_timeout { std::chrono::seconds(60) };
    std::chrono::seconds stall_window { 60 };
    std::chrono::milliseconds first_wait { std::chrono::seconds(60) };
    std::chrono::milliseconds period { std::chrono::seconds(21600) };
    std::chrono::milliseconds workers_wait { std::chrono::seconds(60) };
    std::chrono::milliseconds stop_wait { std::chrono::seconds(5) };
    // Where packages are installed; none: the running program's own install folder.
    std::optional<SelfInstall> installer;
};

// The seconds added to every period between scheduled checks, so that installations spread
// their checks: the install id without "-", from its 25th character on, read as hexadecimal,
// modulo 1800; 0 when that text is empty, not hexadecimal or does not fit 64 bits.
uint64_t install_delay_seconds(std::string_view install_id);

// The one object of self-update: the update phase, the time of the last finished check, the
// downloaded package waiting to be installed and the status listeners. Every change of the
// phase is announced: update://status through the host, then the listeners in registration
// order, on the thread that made the change. Checks and installations run on threads of their
// own ("updater", "update-check", "update-install"), each holding a handle of the updater.
class Updater : public std::enable_shared_from_this<Updater> {
public:
    // Phase `idle` when the key (trimmed) is not empty, otherwise `disabled`. Announces nothing.
    static std::shared_ptr<Updater> create(std::shared_ptr<UpdateHost> host, std::string api_base, std::string current_version,
        std::shared_ptr<UpdatePreferences> preferences, std::shared_ptr<UpdateSync> sync, UpdaterSettings settings = {});

    Updater(Updater const&) = delete;
    Updater& operator=(Updater const&) = delete;

    // The current snapshot; the channel comes from the preferences, read under the state lock.
    UpdateStatus status() const;
    // Replaces the phase, then announces it.
    void set_status(UpdatePhase phase);
    // Appends a listener; there is no removal.
    void on_status(UpdateStatusListener listener);
    // The version of the phase while it is `ready`.
    std::optional<std::string> ready_version() const;

    // One check on a new "update-check" thread; returns at once. Dropped silently when no
    // thread can be started.
    void check_in_background();
    // One installation on a new "update-install" thread; returns at once.
    void install_in_background();

    // Saves the channel (a failed save writes one line to standard error and is otherwise
    // silent), drops a ready package and goes back to `idle` unless the phase is `disabled` or
    // `installing`, announces the status and starts a check. A check downloading meanwhile has
    // its offer judged again by the new channel before it may become `ready`.
    void set_channel(Channel channel);

    // The quit-time installation: takes the waiting package, whatever the phase, and verifies
    // and installs it; errors are dropped and nothing is announced.
    void install_pending();

    // Starts the "updater" thread (first check after settings.first_wait, then one every
    // period plus the per-install delay) unless the phase is `disabled`. Once only.
    void start();

    // Runs one check to its end on this thread and announces its result, unless a check runs
    // or the phase is `disabled`, `ready` or `installing`. A required package is then
    // installed at once (install_in_background).
    void check_now();

    // The body of "update-install": pauses and stops sync, verifies and installs the package,
    // and restarts through the host; on failure announces `failed` and starts sync again.
    void run_update_install();

    // Ends the schedule; checks and installations already running go on. For the quit
    // sequence and tests.
    void stop();
    // Waits until no thread of this updater runs, at most `limit`; true when none runs.
    bool wait_for_background(std::chrono::milliseconds limit);

    std::string const& current_version() const { return m_current_version; }

private:
    struct PendingUpdate {
        UpdateRelease update;
        PackageBytes bytes;
    };

    struct UpdateState {
        UpdatePhase phase;
        std::optional<int64_t> last_checked_at;
        std::optional<PendingUpdate> pending;
        bool busy = false;
        // Bumped by every channel change, so a check can tell that its offer was judged by
        // another channel.
        uint64_t channel_generation = 0;
    };

    // What one check ends with: the phase to announce and, with `ready`, the package and the
    // offer it came from.
    struct CheckOutcome {
        UpdatePhase phase;
        std::optional<PendingUpdate> pending;
        std::optional<Offer> offer;
    };

    Updater(std::shared_ptr<UpdateHost> host, std::string api_base, std::string current_version,
        std::shared_ptr<UpdatePreferences> preferences, std::shared_ptr<UpdateSync> sync, UpdaterSettings settings);

    friend void run_update_loop(std::shared_ptr<Updater> updater, std::chrono::seconds delay);

    CheckOutcome check_for_update();
    Result<UpdaterFacility> facility(std::string endpoint) const;
    UpdateStatus status_locked() const;
    // Announces the phase as it now stands.
    void announce();
    // Sleeps `duration` unless stopped first; false once stopped.
    bool sleep_unless_stopped(std::chrono::milliseconds duration);

    std::shared_ptr<UpdateHost> const m_host;
    std::string const m_api_base;
    std::string const m_current_version;
    std::shared_ptr<UpdatePreferences> const m_preferences;
    std::shared_ptr<UpdateSync> const m_sync;
    UpdaterSettings const m_settings;
    SelfInstall const m_installer;
    std::shared_ptr<BackgroundThreads> const m_threads;

    mutable std::mutex m_state_lock; // taken before the preferences' own lock
    UpdateState m_state;             // guarded by m_state_lock

    std::mutex m_listeners_lock;
    std::vector<UpdateStatusListener> m_listeners; // guarded by m_listeners_lock

    std::mutex m_schedule_lock;
    std::condition_variable m_schedule_wake;
    bool m_started = false;  // guarded by m_schedule_lock
    bool m_stopping = false; // guarded by m_schedule_lock
};

// The version of a `ready` phase (Updater::ready_version).
std::optional<std::string> updater_ready_version(Updater const& updater);

// The body of the "updater" thread: the first check after settings.first_wait, then one after
// every period plus `delay`, until the updater is stopped.
void run_update_loop(std::shared_ptr<Updater> updater, std::chrono::seconds delay);

}

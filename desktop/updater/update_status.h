#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/updater/channel.h"

namespace drive {

// The phases of self-update. The variant's index is the phase's tag (0 to 8), and
// phase_name() its JSON name; the web client knows them by these names.
namespace phase {
struct Disabled { };    // no update key is built in: no check ever runs
struct Idle { };        // start with a key; also after a channel change
struct Checking { };    // a check request is on its way
struct UpToDate { };    // the last check found nothing to install
struct Downloading {    // the package of an accepted offer is being downloaded
    std::string version;
};
struct Ready {          // the package is downloaded and held, waiting to be installed
    std::string version;
    std::string notes;
    bool required = false;
    bool rollback = false;
};
struct Manual {         // understood by the web client; this client never enters it
    std::string version;
    bool required = false;
};
struct Installing {
    std::string version;
};
struct Failed {         // the last check or installation failed; `message` is the error's text
    std::string message;
};
}

using UpdatePhase = std::variant<phase::Disabled, phase::Idle, phase::Checking, phase::UpToDate, phase::Downloading,
    phase::Ready, phase::Manual, phase::Installing, phase::Failed>;

inline uint8_t phase_tag(UpdatePhase const& phase) { return uint8_t(phase.index()); }
// "disabled", "idle", "checking", "upToDate", "downloading", "ready", "manual", "installing", "failed".
std::string_view phase_name(UpdatePhase const& phase);

// One snapshot of the updater, as the web client, the tray and the notification see it.
struct UpdateStatus {
    std::string current_version;
    Channel channel = Channel::Stable;
    std::optional<int64_t> last_checked_at; // milliseconds since the epoch; none before the first check
    UpdatePhase phase;

    // Compact JSON, keys in this order: "currentVersion", "channel", "lastCheckedAt" (integer or
    // null), "phase", then the phase's own fields beside "phase" in their declared order.
    std::string to_json() const;
};

}

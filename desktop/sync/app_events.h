#pragma once

// What the sync service needs of the application that hosts the web client: sending events,
// finding the main window and asking its web view to clear its data. The shell implements it;
// every call may come from any thread.

#include <functional>
#include <optional>
#include <string>

namespace drive {

class AppEvents {
public:
    virtual ~AppEvents() = default;

    // Sends `event` with a JSON payload (text) to the web client. False when it could not be
    // sent; callers go on either way.
    virtual bool emit(std::string const& event, std::string const& payload_json) = 0;

    // Whether the window labelled "main" exists.
    virtual bool has_main_window() = 0;

    // Asks the main window's web view to clear its browsing data. `reply` is called once, on any
    // thread, with nothing on success or the host's error text.
    virtual void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) = 0;
};

}

#pragma once

// What the application that hosts the web client offers the parts below the shell (the sync
// service, the stream cache): sending events, finding the main window and asking its web view to
// clear its data. The shell implements it; every call may come from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// "native-error" and "native-warning" carry a dotted code alone, as a JSON string. Codes are
// plain ASCII words and dots: no escaping is needed.
inline void emit_native_error(AppEvents& app, std::string_view code)
{
    (void)app.emit("native-error", "\"" + std::string(code) + "\"");
}
inline void emit_native_warning(AppEvents& app, std::string_view code)
{
    (void)app.emit("native-warning", "\"" + std::string(code) + "\"");
}

}

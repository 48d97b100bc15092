/*
 * Each step is a request to the host, whose result is dropped.
 */
#include "desktop/shell/main_window.h"

#include <string>

#include "core/util/json.h"

namespace drive {

void show_main_window(AppHost& host)
{
    if (!host.has_main_window())
        return;
    (void)host.window_request(WindowRequest::Unminimize);
    (void)host.window_request(WindowRequest::Show);
    (void)host.window_request(WindowRequest::Focus);
}

void navigate(AppHost& host, std::string_view route)
{
    // With no main window this does nothing, yet the event below is still emitted.
    show_main_window(host);
    OrderedJson payload = OrderedJson::object();
    payload["route"] = std::string(route);
    host.emit("app://navigate", write_json(payload));
}

}

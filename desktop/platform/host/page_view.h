#pragma once

// The web view of the window "main": the web client served from memory on the "app" scheme, the
// bridge between the page and the native side, where the page may navigate, and where its
// downloads go. Part of GtkHost; main thread only, unless said otherwise.
//
// - Requests for app://localhost/<path> are answered by `serve`; binary answers of commands wait
//   under app://localhost/.drive-answer/ for the page to fetch them. The inspector is there in
//   debug builds only.
// - Calls reach the native side only from the bridge (page_bridge.h) in the top frame of the app
//   origin. A call without the invoke key gets no answer at all. Calls go through PageCalls (the
//   host's shared state; without one nothing is granted) from the window and webview "main", and
//   count as local while the top frame shows the app origin.
// - Events reach the page only while it shows the app origin, and only those it listens to.
// - Navigation follows navigation_rules.h; the top frame never leaves the app origin.
// - Downloads go to the user's downloads folder under cleaned names (download_names.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/navigation_rules.h"
#include "desktop/platform/host/web_answer.h"

namespace drive {

inline constexpr std::string_view app_origin = "app://localhost";

struct PageViewSettings {
    // Website data and cache go under this folder's "webview" ("data", "cache").
    std::filesystem::path data_folder;
    // Answers a request for a path of the app origin ("/index.html").
    std::function<WebAnswer(std::string_view path)> serve;
    std::string start_path = "/index.html";
    // The app origin is filled in by the view.
    NavigationRules navigation;
    // Where downloads go; empty: the user's downloads folder (XDG), else "~/Downloads".
    std::filesystem::path downloads_folder;
    // False lets the top frame leave the app origin, so that tests can show what a page of
    // another origin finds there.
    bool confine_top_frame = true;
    // The bytes of each part in which the page fetches a binary answer; 0 for the default.
    size_t answer_part_size = 0;
};

class PageView {
public:
    using ApplicationCalls = std::function<bool(HostCall const& call, std::shared_ptr<CallReply> reply)>;

    // `application` receives the application's own commands.
    PageView(AppHost& host, PageViewSettings settings, ApplicationCalls application);
    ~PageView();
    PageView(PageView const&) = delete;
    PageView& operator=(PageView const&) = delete;

    // The view, owned by whatever container it is added to.
    GtkWidget* widget() const;
    void load_start_page();
    // The view's container is being destroyed.
    void forget_view();
    bool has_view() const;

    // Hands one event to the page's listeners.
    void deliver(std::string const& event, std::string const& payload_json);
    // Clears the website data; `reply` as AppHost::clear_web_view_cache.
    void clear_data(std::function<void(std::optional<std::string> error)> reply);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}

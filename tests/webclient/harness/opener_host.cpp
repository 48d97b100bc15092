/*
 * Turns an opened address into one text line and answers the rest of the host interface with fixed
 * results. The address is written as JSON and passed to the callback given to the constructor,
 * which is the object's sole state, so calls may come in any order. Window, tray, notification and
 * login requests share one error value.
 */
#include "tests/webclient/harness/opener_host.h"

#include "core/util/json.h"

namespace drive::harness {

namespace {

CoreError refusal()
{
    return CoreError::invalid_value("the browser harness has no window, tray or desktop");
}

}

OpenerHost::OpenerHost(std::function<void(std::string const& line)> say)
    : m_say(std::move(say))
{
}

Result<void> OpenerHost::open_uri(std::string const& uri)
{
    // JSON escapes control characters, so a line feed inside the address cannot split the line.
    m_say("open " + write_json(OrderedJson(uri)));
    return {};
}

int OpenerHost::run(std::function<void()>)
{
    // Returns at once without calling the ready callback.
    return 1;
}

void OpenerHost::post(std::function<void()> task)
{
    // Nothing runs tasks here; PageCalls posts none.
    (void)task;
}

bool OpenerHost::emit(std::string const&, std::string const&)
{
    return false;
}

Result<void> OpenerHost::window_request(WindowRequest)
{
    return fail(refusal());
}

void OpenerHost::clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply)
{
    reply(std::string("the browser harness has no web view"));
}

Result<bool> OpenerHost::launch_at_login_enabled()
{
    return fail(refusal());
}

Result<void> OpenerHost::set_launch_at_login(bool)
{
    return fail(refusal());
}

Result<void> OpenerHost::register_url_scheme()
{
    return fail(refusal());
}

Result<std::vector<std::string>> OpenerHost::start_links()
{
    // An empty list counts as success, unlike the refusals around it.
    return std::vector<std::string> {};
}

Result<void> OpenerHost::show_notification(std::string const&, std::string const&)
{
    return fail(refusal());
}

Result<void> OpenerHost::tray_create(std::string const&, TrayPicture const&)
{
    return fail(refusal());
}

Result<void> OpenerHost::tray_set_picture(std::string const&, TrayPicture const&)
{
    return fail(refusal());
}

Result<void> OpenerHost::tray_set_menu(std::string const&, std::vector<MenuEntry> const&)
{
    return fail(refusal());
}

Result<void> OpenerHost::tray_set_tooltip(std::string const&, std::string const&)
{
    return fail(refusal());
}

}

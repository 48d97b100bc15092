/*
 * Runs the application without a real window, as a loop driven by lines of text. Detached threads
 * read the input and wait for quit signals; they only post tasks, which run executes one at a time
 * and in order on its caller's thread, so the handlers reached from input and signals run there
 * too. Replies, events and requests to the desktop go out as lines through m_output. m_lock guards
 * what threads may share: the task queue, the exit code, the window flag, the tray id and the
 * login setting.
 */
#include "desktop/shell/headless_host.h"

#include <cerrno>
#include <glib.h>
#include <unistd.h>

#include "core/util/json.h"
#include "desktop/platform/host/scheme_links.h"
#include "desktop/sync/service_threads.h"

namespace drive {

namespace {

// A call's number: digits only, so a reply line can never be made to say something else.
bool is_call_number(std::string_view text)
{
    // The number stays text and is written back exactly as it came. A call whose number fails this
    // check is dropped without a reply.
    return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string base64(std::string const& bytes)
{
    // GLib allocates the result, so it is copied and then released with g_free. The encoding has
    // no line breaks, which keeps bytes that contain newlines on one reply line.
    gchar* encoded = g_base64_encode(reinterpret_cast<guchar const*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    return text;
}

// Quotes and escapes the text; a newline inside it becomes an escape, so the output stays one
// line.
std::string json_text(std::string const& text)
{
    return write_json(OrderedJson(text));
}

// The first word of `line` and the rest after one space.
std::pair<std::string_view, std::string_view> split_word(std::string_view line)
{
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return { line, {} };
    return { line.substr(0, space), line.substr(space + 1) };
}

}

HeadlessHost::HeadlessHost(std::vector<std::string> arguments, std::shared_ptr<LineOutput> output, int input_fd,
    std::shared_ptr<QuitSignals> signals)
    : m_arguments(std::move(arguments))
    , m_ungranted(std::make_shared<PageCalls>(nullptr, ""))
    , m_output(std::move(output))
    , m_input_fd(input_fd)
    , m_signals(std::move(signals))
{
}

HeadlessHost::~HeadlessHost() = default;

int HeadlessHost::run(std::function<void()> ready)
{
    // Both threads live as long as the process: the program ends with _Exit once run returns.
    if (m_signals)
        (void)spawn_detached("host-signals", [this] { wait_for_signals(); });
    if (m_input_fd >= 0)
        (void)spawn_detached("host-input", [this] { read_input(); });
    // The threads may already be posting by now, but their tasks only run once ready has returned
    // and the loop starts.
    ready();
    std::unique_lock guard(m_lock);
    for (;;) {
        // Checked before the queue, so tasks still waiting when an exit is accepted are not run.
        if (m_exit_code)
            return *m_exit_code;
        if (m_posted.empty()) {
            m_posted_changed.wait(guard);
            continue;
        }
        auto task = std::move(m_posted.front());
        m_posted.pop_front();
        // The task runs without the lock because it may call post or exit, which take m_lock
        // themselves.
        guard.unlock();
        task();
        // Destroys the task's captures while the lock is still released, since their destructors
        // may run code that calls back into the host.
        task = {};
        guard.lock();
    }
}

void HeadlessHost::wait_for_signals()
{
    for (;;) {
        (void)m_signals->wait();
        // The exit handler can refuse, so the loop goes on and a later signal asks again.
        post([this] { exit(0); });
    }
}

void HeadlessHost::read_input()
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(m_input_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input or a read error ends only this thread, not the program. A last line without
        // a newline is never handled.
        if (got <= 0)
            return;
        pending.append(buffer, size_t(got));
        // One read may bring several lines or part of one: after "exit\nclo", "exit" is posted and
        // "clo" waits in `pending` for the rest.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            post([this, line = std::move(line)] { handle_line(line); });
        }
    }
}

void HeadlessHost::handle_line(std::string const& line)
{
    auto [word, rest] = split_word(line);
    if (word == "call") {
        // Only the first spaces split: in `call 7 name {"a": 1}` the number is 7, the name is
        // `name`, and the body keeps its inner space. A missing body becomes "{}".
        auto [number, after] = split_word(rest);
        auto [name, body] = split_word(after);
        if (is_call_number(number))
            call(std::string(number), std::string(name), body.empty() ? "{}" : std::string(body));
    } else if (word == "close") {
        // Without a handler the window closes. Once closed, window_request fails with "no window",
        // as nothing here sets the flag again.
        Verdict verdict = m_close_handler ? m_close_handler() : Verdict::Allow;
        if (verdict == Verdict::Allow) {
            {
                std::lock_guard guard(m_lock);
                m_window = false;
            }
            m_output->write_line("window closed");
        }
    } else if (word == "exit") {
        exit(0);
    } else if (word == "menu") {
        if (m_menu_handler)
            m_menu_handler(std::string(rest));
    } else if (word == "launch") {
        // <arguments JSON array> <folder JSON string>: the array ends where the folder begins,
        // so the folder is the last JSON value on the line.
        auto split = rest.rfind(" \"");
        if (split == std::string_view::npos)
            return;
        // For `["a", "b"] "/x"` the last space followed by a quote is the one before "/x", so the
        // two parts are `["a", "b"]` and `"/x"`.
        auto arguments = parse_json(rest.substr(0, split));
        auto folder = parse_json(rest.substr(split + 1));
        if (!arguments || !folder || !arguments->is_array() || !folder->is_string())
            return;
        std::vector<std::string> texts;
        for (auto const& item : *arguments) {
            // A single argument that is not a string drops the whole launch, rather than passing
            // on part of it.
            if (!item.is_string())
                return;
            texts.push_back(item.get<std::string>());
        }
        if (m_second_instance_handler)
            m_second_instance_handler(texts, folder->get<std::string>());
    }
}

void HeadlessHost::call(std::string const& number, std::string const& name, std::string const& body)
{
    // The reply captures the output and the number by value and not the host, so it can be called
    // after this method has returned.
    auto output = m_output;
    auto reply = std::make_shared<CallReply>([output, number](CallAnswer answer) {
        switch (answer.kind) {
        case CallAnswer::Kind::Json:
            output->write_line("reply " + number + " ok " + answer.text);
            break;
        case CallAnswer::Kind::Bytes:
            output->write_line("reply " + number + " bytes " + base64(answer.text));
            break;
        case CallAnswer::Kind::Rejection:
            output->write_line("reply " + number + " err " + answer.text);
            break;
        }
    });
    HostCall host_call { name, HostCall::BodyKind::Json, body };
    // The input stands for the application's own page in the window "main".
    auto calls = states().find<PageCalls>();
    // With no PageCalls among the states, the call still goes through route, on the one made in
    // the constructor.
    if (!calls)
        calls = m_ungranted;
    calls->route(*this, host_call, CallSource { "main", "main", true }, reply, m_call_handler);
}

void HeadlessHost::post(std::function<void()> task)
{
    std::lock_guard guard(m_lock);
    m_posted.push_back(std::move(task));
    m_posted_changed.notify_one();
}

bool HeadlessHost::emit(std::string const& event, std::string const& payload_json)
{
    m_output->write_line("event " + event + " " + payload_json);
    return true;
}

bool HeadlessHost::has_main_window()
{
    std::lock_guard guard(m_lock);
    return m_window;
}

Result<void> HeadlessHost::window_request(WindowRequest request)
{
    // Indexed by the request's numeric value, so the order here must match the order of
    // WindowRequest.
    static char const* const names[] = { "unminimize", "show", "focus", "hide" };
    if (!has_main_window())
        return fail(CoreError::not_found("no window"));
    m_output->write_line(std::string("window ") + names[static_cast<int>(request)]);
    return {};
}

void HeadlessHost::exit(int code)
{
    // The handler is asked before m_lock is taken, so it may use the host's locking methods. Only
    // an Allow sets the code, and the notify wakes run if it is waiting.
    Verdict verdict = m_exit_handler ? m_exit_handler(code) : Verdict::Allow;
    if (verdict != Verdict::Allow)
        return;
    std::lock_guard guard(m_lock);
    m_exit_code = code;
    m_posted_changed.notify_one();
}

void HeadlessHost::clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply)
{
    reply(std::nullopt);
}

Result<bool> HeadlessHost::launch_at_login_enabled()
{
    std::lock_guard guard(m_lock);
    return m_launch_at_login;
}

Result<void> HeadlessHost::set_launch_at_login(bool enabled)
{
    std::lock_guard guard(m_lock);
    m_launch_at_login = enabled;
    return {};
}

Result<std::vector<std::string>> HeadlessHost::start_links()
{
    return scheme_links(m_arguments);
}

void HeadlessHost::offer_links(std::vector<std::string> const& arguments)
{
    // Links that arrive while no listener is set are dropped, not kept for later.
    auto links = scheme_links(arguments);
    if (!links.empty() && m_link_listener)
        m_link_listener(links);
}

Result<void> HeadlessHost::open_uri(std::string const& uri)
{
    m_output->write_line("open " + json_text(uri));
    return {};
}

Result<void> HeadlessHost::show_notification(std::string const& title, std::string const& body)
{
    m_output->write_line("notification " + json_text(title) + " " + json_text(body));
    return {};
}

Result<void> HeadlessHost::tray_create(std::string const& id, TrayPicture const& picture)
{
    (void)picture;
    std::lock_guard guard(m_lock);
    // Only the latest id is kept, so a second tray with another id makes has_tray false for the
    // first.
    m_tray_id = id;
    return {};
}

bool HeadlessHost::has_tray(std::string const& id)
{
    std::lock_guard guard(m_lock);
    return m_tray_id == id;
}

Result<void> HeadlessHost::tray_set_picture(std::string const& id, TrayPicture const& picture)
{
    (void)id;
    (void)picture;
    return {};
}

Result<void> HeadlessHost::tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu)
{
    (void)id;
    (void)menu;
    return {};
}

Result<void> HeadlessHost::tray_set_tooltip(std::string const& id, std::string const& tooltip)
{
    (void)id;
    (void)tooltip;
    return {};
}

}

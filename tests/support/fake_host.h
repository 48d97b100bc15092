/*
 * Keeps a log and a little state in memory in place of a real application host. The code under
 * test calls the overrides, which write to the log, consult the failures a test has set, and keep
 * or return state. The controls go the other way and call the handlers that code registered, so a
 * test lets the code set its handlers, then plays an event and reads the log. Posted tasks wait in
 * a queue until run or run_posted drains it.
 */
#pragma once

// An application host for tests: it records every call it receives, in order, as one line of
// text each, runs posted tasks only when the test says so, and can be told to fail a facility,
// to leave a clear unanswered, or to play the user closing the window or the system asking to
// exit.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/scheme_links.h"

namespace drive::test {

// An event played before its handler is set has a fixed outcome: a close or an exit is allowed, a
// page call is rejected as not found, and a menu choice, tray activation or second launch does
// nothing.
class FakeHost final : public AppHost {
public:
    FakeHost()
        : m_main_thread(std::this_thread::get_id())
    {
    }

    // ---- what the test controls ----

    // Makes the named operation fail with an InvalidValue error carrying `text`. Names:
    // "window", "launch.query", "launch.set", "scheme.register", "start-links", "open",
    // "notification", "tray.create", "tray.picture", "tray.menu", "tray.tooltip", "emit".
    void set_failure(std::string const& operation, std::string text = "failed")
    {
        std::lock_guard lock(m_lock);
        // Stays in force for later calls of the operation until clear_failure; setting it again
        // replaces the text.
        m_failures[operation] = std::move(text);
    }
    void clear_failure(std::string const& operation)
    {
        std::lock_guard lock(m_lock);
        m_failures.erase(operation);
    }
    // Leaves every later clear unanswered (the callback is kept until the host is destroyed).
    void never_answer_clears() { m_silent_clears = true; }
    void set_start_links(std::vector<std::string> links) { m_start_links = std::move(links); }
    void set_launch_at_login_state(bool enabled) { m_launch_enabled = enabled; }
    // From here on window_request answers not_found, and nothing in this class brings the window
    // back.
    void remove_main_window() { m_has_window = false; }

    // Plays a close of the main window; records the handler's verdict.
    Verdict close_window()
    {
        // The handler runs while the window still counts as present, so its own window requests
        // can succeed, and their lines come before the verdict's.
        Verdict verdict = m_close_handler ? m_close_handler() : Verdict::Allow;
        record(verdict == Verdict::Allow ? "close allowed" : "close refused");
        if (verdict == Verdict::Allow)
            m_has_window = false;
        return verdict;
    }
    // Plays an exit request of the system (a signal), as exit() would.
    Verdict request_exit(int code)
    {
        Verdict verdict = m_exit_handler ? m_exit_handler(code) : Verdict::Allow;
        record(std::string(verdict == Verdict::Allow ? "exit allowed " : "exit refused ") + std::to_string(code));
        // A refused exit leaves m_exit_code as it was, so exit_code() is empty until an exit is
        // first allowed; a later allowed one overwrites the code.
        if (verdict == Verdict::Allow) {
            std::lock_guard lock(m_lock);
            m_exit_code = code;
        }
        return verdict;
    }
    void choose_menu(std::string const& id)
    {
        if (m_menu_handler)
            m_menu_handler(id);
    }
    void activate_tray()
    {
        if (m_tray_activate_handler)
            m_tray_activate_handler();
    }
    void second_launch(std::vector<std::string> const& arguments, std::string const& working_folder)
    {
        if (m_second_instance_handler)
            m_second_instance_handler(arguments, working_folder);
    }
    // Sends a call as the page would; the answer arrives through the returned slot.
    std::shared_ptr<std::optional<CallAnswer>> call(std::string name, std::string body_json = "{}")
    {
        // The reply shares ownership of the slot, so a handler may keep the reply and answer after
        // this method returns. Until then the slot holds no value.
        auto slot = std::make_shared<std::optional<CallAnswer>>();
        auto reply = std::make_shared<CallReply>([slot](CallAnswer answer) { *slot = std::move(answer); });
        HostCall host_call { std::move(name), HostCall::BodyKind::Json, std::move(body_json) };
        // A handler that returns false has declined the call, and the page gets the same rejection
        // as with no handler.
        if (!m_call_handler || !m_call_handler(host_call, reply))
            reply->reject(command_not_found_message(host_call.name));
        return slot;
    }

    // Runs the posted tasks, on the calling thread, until none is left. Returns how many ran.
    size_t run_posted()
    {
        size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                // Held only while taking a task off the queue. post and record lock the same
                // mutex, so a task that used them would deadlock if it ran under this lock.
                std::lock_guard lock(m_lock);
                if (m_posted.empty())
                    return ran;
                task = std::move(m_posted.front());
                m_posted.pop_front();
            }
            // Tasks posted by this one are run too: one task that posts a second gives a result of
            // 2. A task that keeps posting itself would keep this loop from ending.
            task();
            ++ran;
        }
    }
    size_t posted_count() const
    {
        std::lock_guard lock(m_lock);
        return m_posted.size();
    }

    // Every recorded line since the last take, in order.
    std::vector<std::string> take_calls()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_calls, {});
    }
    // Copies the log and leaves it in place, so a later take_calls still returns these lines.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    // Recorded lines that begin with `prefix`.
    std::vector<std::string> calls_starting(std::string const& prefix) const
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> found;
        // With the prefix "exit" both "exit 0" and "exit allowed 0" match; with "exit allowed"
        // only the second does.
        for (auto const& line : m_calls)
            if (line.starts_with(prefix))
                found.push_back(line);
        return found;
    }

    std::optional<TrayPicture> tray_picture() const { std::lock_guard lock(m_lock); return m_tray_picture; }
    std::optional<std::vector<MenuEntry>> tray_menu() const { std::lock_guard lock(m_lock); return m_tray_menu; }
    std::optional<std::string> tray_tooltip() const { std::lock_guard lock(m_lock); return m_tray_tooltip; }
    std::optional<int> exit_code() const { std::lock_guard lock(m_lock); return m_exit_code; }
    // Main-thread operations made from another thread (a fault in the caller).
    size_t off_main_thread_calls() const { std::lock_guard lock(m_lock); return m_off_main; }
    size_t pending_clears() const { std::lock_guard lock(m_lock); return m_unanswered_clears.size(); }

    // ---- AppHost ----

    void register_facility(HostFacility facility) override
    {
        // Picked by the numeric value of the enum, so the order must match the enumerators of
        // HostFacility.
        static char const* const names[] = { "single-instance", "launch-at-login", "self-update", "deep-links", "opener", "notifications" };
        record(std::string("facility ") + names[static_cast<int>(facility)]);
    }

    // Tasks that ready posts run within this call. It returns once the queue is empty instead of
    // waiting for an exit, so tasks posted afterwards need run_posted. The result is 0 when no
    // exit was allowed.
    int run(std::function<void()> ready) override
    {
        ready();
        run_posted();
        return m_exit_code.value_or(0);
    }

    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_lock);
        m_posted.push_back(std::move(task));
    }

    bool emit(std::string const& event, std::string const& payload_json) override
    {
        // A failing emit leaves no line, whereas the operations that return a Result log the call
        // before they fail.
        if (failure("emit"))
            return false;
        record("emit " + event + " " + payload_json, false);
        return true;
    }

    bool has_main_window() override { return m_has_window; }

    Result<void> window_request(WindowRequest request) override
    {
        static char const* const names[] = { "unminimize", "show", "focus", "hide" };
        record(std::string("window ") + names[static_cast<int>(request)]);
        // Checked first, so not_found wins over a failure set for "window".
        if (!m_has_window)
            return fail(CoreError::not_found("no window"));
        return failed("window");
    }

    void set_close_handler(CloseHandler handler) override { m_close_handler = std::move(handler); }
    void set_exit_handler(ExitHandler handler) override { m_exit_handler = std::move(handler); }

    void exit(int code) override
    {
        // One call leaves two lines: for code 0, "exit 0" and then "exit allowed 0" or "exit
        // refused 0", with any lines the handler causes in between.
        record("exit " + std::to_string(code));
        request_exit(code);
    }

    void set_call_handler(CallHandler handler) override { m_call_handler = std::move(handler); }

    void clear_web_view_cache(std::function<void(std::optional<std::string>)> reply) override
    {
        record("clear", false);
        if (m_silent_clears) {
            std::lock_guard lock(m_lock);
            m_unanswered_clears.push_back(std::move(reply));
            return;
        }
        // This call returns no Result, so a failure set under the name "clear" reaches the caller
        // as the reply's text, and an empty optional means success. The reply runs before this
        // method returns.
        if (auto text = failure("clear"))
            reply(*text);
        else
            reply(std::nullopt);
    }

    void set_second_instance_handler(SecondInstanceHandler handler) override { m_second_instance_handler = std::move(handler); }

    Result<bool> launch_at_login_enabled() override
    {
        record("launch query");
        if (auto text = failure("launch.query"))
            return fail(CoreError::invalid_value(*text));
        return m_launch_enabled;
    }

    Result<void> set_launch_at_login(bool enabled) override
    {
        record(std::string("launch set ") + (enabled ? "true" : "false"));
        if (auto text = failure("launch.set"))
            return fail(CoreError::invalid_value(*text));
        // Reached only when no failure is set, so a failed change leaves launch_at_login_enabled
        // answering the old state.
        m_launch_enabled = enabled;
        return {};
    }

    Result<void> register_url_scheme() override
    {
        record("scheme register");
        return failed("scheme.register");
    }

    Result<std::vector<std::string>> start_links() override
    {
        record("start links");
        if (auto text = failure("start-links"))
            return fail(CoreError::invalid_value(*text));
        return m_start_links;
    }

    void set_link_listener(LinkListener listener) override { m_link_listener = std::move(listener); }

    void offer_links(std::vector<std::string> const& arguments) override
    {
        std::vector<std::string> links = scheme_links(arguments);
        // The count is logged even when it is 0, but the listener runs only for one link or more.
        // Links offered before a listener is set are not kept for it.
        record("offer links " + std::to_string(links.size()));
        if (!links.empty() && m_link_listener)
            m_link_listener(links);
    }

    Result<void> open_uri(std::string const& uri) override
    {
        record("open " + uri);
        return failed("open");
    }

    Result<void> show_notification(std::string const& title, std::string const& body) override
    {
        record("notify " + title + " | " + body, false);
        return failed("notification");
    }

    Result<void> tray_create(std::string const& id, TrayPicture const& picture) override
    {
        record("tray create " + id);
        // The check locks m_lock itself, so it must come before the lock below. On failure nothing
        // is stored and has_tray answers as before.
        TRY(failed("tray.create"));
        std::lock_guard lock(m_lock);
        m_tray_id = id;
        m_tray_picture = picture;
        return {};
    }

    bool has_tray(std::string const& id) override
    {
        std::lock_guard lock(m_lock);
        // An optional without a value equals no string, so this is false for every id until a
        // tray_create succeeds.
        return m_tray_id == id;
    }

    Result<void> tray_set_picture(std::string const& id, TrayPicture const& picture) override
    {
        record("tray picture " + id);
        // The id is only logged, not compared with m_tray_id. On failure the previous picture
        // stays.
        TRY(failed("tray.picture"));
        std::lock_guard lock(m_lock);
        m_tray_picture = picture;
        return {};
    }

    Result<void> tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu) override
    {
        record("tray menu " + id);
        TRY(failed("tray.menu"));
        std::lock_guard lock(m_lock);
        m_tray_menu = menu;
        return {};
    }

    Result<void> tray_set_tooltip(std::string const& id, std::string const& tooltip) override
    {
        record("tray tooltip " + id + " " + tooltip);
        // A refused tooltip is still in the log, while tray_tooltip() keeps the last accepted one.
        TRY(failed("tray.tooltip"));
        std::lock_guard lock(m_lock);
        m_tray_tooltip = tooltip;
        return {};
    }

    void set_menu_handler(MenuHandler handler) override { m_menu_handler = std::move(handler); }
    void set_tray_activate_handler(std::function<void()> handler) override { m_tray_activate_handler = std::move(handler); }

private:
    // Counts a call from the wrong thread instead of failing it, so the test decides what to make
    // of off_main_thread_calls. Emits, clears and notifications pass false because they may come
    // from any thread.
    void record(std::string line, bool main_thread_only = true)
    {
        std::lock_guard lock(m_lock);
        if (main_thread_only && std::this_thread::get_id() != m_main_thread)
            ++m_off_main;
        m_calls.push_back(std::move(line));
    }
    std::optional<std::string> failure(std::string const& operation) const
    {
        std::lock_guard lock(m_lock);
        auto found = m_failures.find(operation);
        if (found == m_failures.end())
            return std::nullopt;
        // Returned as a copy, so the text outlives the lock and a later clear_failure.
        return found->second;
    }
    Result<void> failed(std::string const& operation) const
    {
        if (auto text = failure(operation))
            return fail(CoreError::invalid_value(*text));
        return {};
    }

    std::thread::id const m_main_thread; // the thread that made the host
    // Not recursive: code that holds it must not call record, failure or failed, nor run a
    // handler, a reply or a posted task.
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;                  // guarded by m_lock
    std::deque<std::function<void()>> m_posted;        // guarded by m_lock
    std::map<std::string, std::string> m_failures;     // guarded by m_lock
    std::vector<std::function<void(std::optional<std::string>)>> m_unanswered_clears; // guarded by m_lock
    std::optional<std::string> m_tray_id;              // guarded by m_lock
    std::optional<TrayPicture> m_tray_picture;         // guarded by m_lock
    std::optional<std::vector<MenuEntry>> m_tray_menu; // guarded by m_lock
    std::optional<std::string> m_tray_tooltip;         // guarded by m_lock
    std::optional<int> m_exit_code;                    // guarded by m_lock
    size_t m_off_main = 0;                             // guarded by m_lock

    // Set and read on the test's thread only.
    std::atomic<bool> m_silent_clears { false };
    std::atomic<bool> m_has_window { true };
    std::atomic<bool> m_launch_enabled { false };
    std::vector<std::string> m_start_links;
    CloseHandler m_close_handler;
    ExitHandler m_exit_handler;
    CallHandler m_call_handler;
    MenuHandler m_menu_handler;
    SecondInstanceHandler m_second_instance_handler;
    LinkListener m_link_listener;
    std::function<void()> m_tray_activate_handler;
};

}

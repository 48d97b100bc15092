#pragma once

// A private desktop for tests of the real host: an Xvfb display, a D-Bus session bus and fresh
// XDG folders, all started by the test and gone with it; and child programs whose output lines
// the test waits for.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/child_guard.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace drive::test {

// A program started with extra environment variables and a working folder; its standard output
// is read line by line, its standard error passes through.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> const& arguments, std::map<std::string, std::string> const& environment,
        std::filesystem::path const& working_folder = {})
    {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            if (!environment.contains(text.substr(0, text.find('='))))
                entries.push_back(text);
        }
        for (auto const& [name, value] : environment)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        for (auto& argument : copy)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            end_with_parent(parent);
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0)
                ::_exit(126);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        m_read_fd = pipe_fds[0];
        m_reader = std::thread([this] { read_lines(); });
    }
    ~ChildProcess()
    {
        if (!m_exit_status) {
            ::kill(m_pid, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_read_fd);
    }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int number) { ::kill(m_pid, number); }

    // The first line that begins with `prefix` (and holds `inside`), waiting up to `timeout`.
    std::optional<std::string> wait_line(std::string const& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60), std::string const& inside = {})
    {
        std::unique_lock lock(m_lock);
        std::optional<std::string> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < m_lines.size(); ++i)
                if (m_lines[i].starts_with(prefix) && m_lines[i].find(inside) != std::string::npos) {
                    found = m_lines[i];
                    return true;
                }
            return m_closed;
        });
        return found;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    // Waits until the program's output has ended and every line of it has been read.
    bool wait_output_end(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_closed; });
    }
    // Every line once the output has ended (a last one without its line feed too), or what came
    // within `timeout`. The program may have exited well before its last output was read.
    std::vector<std::string> all_lines(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, timeout, [&] { return m_closed; });
        return m_lines;
    }

    // The exit status (as waitpid gives it), or none after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_exit_status) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_exit_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_exit_status;
    }

private:
    void read_lines()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(m_read_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                std::lock_guard lock(m_lock);
                if (!pending.empty())
                    m_lines.push_back(std::move(pending));
                break;
            }
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_lock);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                m_changed.notify_all();
            }
        }
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_read_fd = -1;
    std::optional<int> m_exit_status;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines; // guarded by m_lock
    bool m_closed = false;            // guarded by m_lock
};

// Runs a program to its end and returns its standard output (whitespace at the end removed).
inline std::string run_output(std::vector<std::string> const& arguments, std::map<std::string, std::string> const& environment)
{
    ChildProcess child(arguments, environment);
    child.wait_exit(std::chrono::seconds(30));
    // Its end is no sign that the reader has taken in the last of its output.
    std::string text;
    for (auto const& line : child.all_lines(std::chrono::seconds(30)))
        text += line + "\n";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Xvfb on a free display, a session bus, and HOME and the XDG folders in a fresh folder.
class DesktopSession {
public:
    DesktopSession()
    {
        for (auto const* name : { "home", "config", "data", "cache", "runtime", "app-data" })
            std::filesystem::create_directories(m_folder.path() / name);
        std::filesystem::permissions(m_folder.path() / "runtime", std::filesystem::perms::owner_all);
        m_display = start_reporting({ "Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset" }, m_xvfb);
        m_bus = start_reporting({ "dbus-daemon", "--session", "--nofork", "--print-address={fd}" }, m_dbus);
        m_environment = {
            { "DISPLAY", ":" + m_display },
            { "DBUS_SESSION_BUS_ADDRESS", m_bus },
            { "HOME", (m_folder.path() / "home").string() },
            { "XDG_CONFIG_HOME", (m_folder.path() / "config").string() },
            { "XDG_DATA_HOME", (m_folder.path() / "data").string() },
            { "XDG_CACHE_HOME", (m_folder.path() / "cache").string() },
            { "XDG_RUNTIME_DIR", (m_folder.path() / "runtime").string() },
            { "NO_AT_BRIDGE", "1" },
            { "GDK_BACKEND", "x11" },
        };
    }
    ~DesktopSession()
    {
        for (pid_t pid : { m_dbus, m_xvfb })
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }
    DesktopSession(DesktopSession const&) = delete;
    DesktopSession& operator=(DesktopSession const&) = delete;

    std::map<std::string, std::string> const& environment() const { return m_environment; }
    std::filesystem::path const& folder() const { return m_folder.path(); }
    std::string const& bus_address() const { return m_bus; }

private:
    // Starts a program that writes one line (a display number, a bus address) to the descriptor
    // it is given as "{fd}", and returns that line.
    static std::string start_reporting(std::vector<std::string> arguments, pid_t& pid)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        for (auto& argument : arguments)
            if (auto at = argument.find("{fd}"); at != std::string::npos)
                argument.replace(at, 4, std::to_string(fds[1]));
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            end_with_parent(parent);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fds[0]);
        if (line.empty())
            throw std::runtime_error("could not start " + arguments[0]);
        return line;
    }

    TemporaryFolder m_folder;
    pid_t m_xvfb = -1;
    pid_t m_dbus = -1;
    std::string m_display;
    std::string m_bus;
    std::map<std::string, std::string> m_environment;
};

}

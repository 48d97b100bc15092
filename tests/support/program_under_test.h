#pragma once

// A program of this project run by a test as a user would run it: its own environment (with
// some variables set or removed), text on its standard input, its standard output read line by
// line as it comes and its standard error kept, signals, and an end waited for with a time
// limit. The program leads a process group of its own, so a script and everything it starts can
// be signalled at once; whatever is left is killed when the object goes, and when the test
// process ends without getting that far (killed at a time limit, say), the group goes with it.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/child_guard.h"

extern char** environ;

namespace drive::test {

class ProgramUnderTest {
public:
    // `environment`: a value sets the variable, none removes it; the rest is inherited.
    ProgramUnderTest(std::vector<std::string> const& arguments, std::map<std::string, std::optional<std::string>> const& environment,
        std::optional<std::string> input = std::nullopt, std::optional<std::string> working_folder = std::nullopt,
        bool interactive = false)
    {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string variable(*entry);
            auto name = variable.substr(0, variable.find('='));
            if (!environment.contains(name))
                variables.push_back(std::move(variable));
        }
        for (auto const& [name, value] : environment) {
            if (value)
                variables.push_back(name + "=" + *value);
        }
        std::vector<char*> argv;
        for (auto const& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        char const* folder = working_folder ? working_folder->c_str() : nullptr;
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            end_with_parent(parent);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (folder && ::chdir(folder) != 0)
                ::_exit(126);
            // Signals the test process blocks stay blocked in the program otherwise.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (m_pid < 0) {
            ::close(in[1]);
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        ::setpgid(m_pid, m_pid);
        m_guard = std::make_unique<GroupGuard>(m_pid);
        if (input) {
            // Written by a thread of its own: a program that reads late must not block the test.
            m_writer = std::thread([fd = in[1], text = std::move(*input)] {
                // A program that stops reading ends the write with EPIPE, not this process.
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                size_t written = 0;
                while (written < text.size()) {
                    ssize_t count = ::write(fd, text.data() + written, text.size() - written);
                    if (count < 0 && errno == EINTR)
                        continue;
                    if (count <= 0)
                        break;
                    written += size_t(count);
                }
                ::close(fd);
            });
        } else if (interactive) {
            // Written line by line with write_line; closed with the object.
            m_input = in[1];
        } else {
            ::close(in[1]);
        }
        m_reader = std::thread([this, out = out[0], err = err[0]] { read_output(out, err); });
    }

    ~ProgramUnderTest()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_guard.reset();
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
    }
    ProgramUnderTest(ProgramUnderTest const&) = delete;
    ProgramUnderTest& operator=(ProgramUnderTest const&) = delete;

    bool started() const { return m_pid > 0; }

    // Writes `line` and a line feed to the program's standard input (interactive programs only).
    // False when the program no longer reads it.
    bool write_line(std::string const& line)
    {
        // A program that stopped reading ends the write with EPIPE, not this process: the
        // signal is blocked here and a pending one taken back.
        sigset_t pipe_signal, old;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
        std::string text = line + "\n";
        size_t written = 0;
        bool done = m_input >= 0;
        while (done && written < text.size()) {
            ssize_t count = ::write(m_input, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                done = false;
                timespec none {};
                (void)::sigtimedwait(&pipe_signal, nullptr, &none);
                break;
            }
            written += size_t(count);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return done;
    }
    pid_t pid() const { return m_pid; }

    // The first line of standard output (from the start) that `match` accepts, waiting for it.
    std::optional<std::string> wait_for_line(std::function<bool(std::string const&)> const& match,
        std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        std::unique_lock guard(m_lock);
        std::optional<std::string> found;
        m_changed.wait_for(guard, limit, [&] {
            for (auto const& line : m_lines) {
                if (match(line)) {
                    found = line;
                    return true;
                }
            }
            return m_closed;
        });
        return found;
    }
    // As wait_for_line, for the lines from index `from` on; the index of the line found.
    std::optional<size_t> wait_for_line_from(size_t from, std::function<bool(std::string const&)> const& match,
        std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        std::unique_lock guard(m_lock);
        std::optional<size_t> found;
        size_t next = from;
        m_changed.wait_for(guard, limit, [&] {
            for (; next < m_lines.size(); ++next) {
                if (match(m_lines[next])) {
                    found = next;
                    return true;
                }
            }
            return m_closed;
        });
        return found;
    }
    std::vector<std::string> lines()
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    std::string errors()
    {
        std::lock_guard guard(m_lock);
        return m_errors;
    }

    // To the program alone, or with `group` to everything it started too.
    void signal(int number, bool group = false) const
    {
        if (m_pid > 0)
            ::kill(group ? -m_pid : m_pid, number);
    }

    // The exit status (128 + the signal for a killed program), or none when the time passed.
    // What it started may live on (and keep its output open) until the object goes.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = 0;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }

    // wait(), and then until the last of the program's output has been read (a program's end
    // comes before its reader has taken in what was left in the pipes), within the same limit.
    // For a program that leaves nothing running with its output open.
    std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto status = wait(limit);
        if (!status)
            return status;
        std::unique_lock guard(m_lock);
        m_changed.wait_until(guard, deadline, [&] { return m_closed; });
        return status;
    }

private:
    void read_output(int out, int err)
    {
        std::string partial;
        pollfd fds[2] = { { out, POLLIN, 0 }, { err, POLLIN, 0 } };
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (auto& entry : fds) {
                if (entry.fd < 0 || entry.revents == 0)
                    continue;
                char buffer[8192];
                ssize_t count = ::read(entry.fd, buffer, sizeof buffer);
                if (count <= 0) {
                    ::close(entry.fd);
                    entry.fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard guard(m_lock);
                if (entry.fd == out) {
                    partial.append(buffer, size_t(count));
                    for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                        m_lines.push_back(partial.substr(0, end));
                        partial.erase(0, end + 1);
                    }
                } else {
                    m_errors.append(buffer, size_t(count));
                }
                m_changed.notify_all();
            }
        }
        std::lock_guard guard(m_lock);
        if (!partial.empty())
            m_lines.push_back(partial);
        m_closed = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    std::unique_ptr<GroupGuard> m_guard; // kills the group should this process end first
    std::optional<int> m_status;
    std::thread m_writer;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines; // guarded by m_lock
    std::string m_errors;             // guarded by m_lock
    bool m_closed = false;            // guarded by m_lock
    int m_input = -1;                 // the program's standard input, when interactive
};

}

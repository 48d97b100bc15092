#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/child_guard.h"

extern char** environ;

// Other processes for tests: a program run with its output captured and a time limit, so that a
// test that goes wrong fails instead of hanging.
namespace drive::test {

struct ChildResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1; // the exit status, or 128 + the signal
    std::string output; // standard output
    pid_t pid = 0;
};

// A started program whose standard output is read through a pipe.
class Child {
public:
    // Starts `arguments` (no shell; the program is looked up in PATH). It ends with the test
    // process at the latest.
    explicit Child(std::vector<std::string> const& arguments, bool quiet_errors = true)
    {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        for (auto const& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // The exec's failure comes back through a pipe of its own, as posix_spawn reports it.
        int status_fds[2];
        if (::pipe2(status_fds, O_CLOEXEC) != 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            return;
        }
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            end_with_parent(parent);
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            if (quiet_errors) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDERR_FILENO);
            }
            ::execvp(argv[0], argv.data());
            int error = errno;
            (void)!::write(status_fds[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        ::close(status_fds[1]);
        m_output = pipe_fds[0];
        int error = 0;
        bool failed = m_pid < 0;
        if (m_pid > 0 && ::read(status_fds[0], &error, sizeof error) == sizeof error) {
            ::waitpid(m_pid, nullptr, 0);
            failed = true;
        }
        ::close(status_fds[0]);
        if (failed) {
            m_pid = 0;
            ::close(m_output);
            m_output = -1;
        }
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0)
            ::close(m_output);
    }

    pid_t pid() const { return m_pid; }

    // Reads output until `text` has appeared, the output ends, or the time passes.
    bool wait_for_output(std::string const& text, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_collected.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return m_collected.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the end, killing the program when the time passes.
    ChildResult finish(std::chrono::milliseconds limit)
    {
        ChildResult result;
        result.pid = m_pid;
        if (m_pid <= 0)
            return result;
        result.started = true;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                ::kill(m_pid, SIGKILL);
                break;
            }
            if (!read_some(static_cast<int>(std::min<int64_t>(left.count(), 100)))) {
                int status = 0;
                pid_t done = ::waitpid(m_pid, &status, WNOHANG);
                if (done == m_pid) {
                    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    m_pid = 0;
                    break;
                }
                if (m_output < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = 0;
        }
        result.output = m_collected;
        return result;
    }

private:
    // False when nothing more came within the time (or the output ended).
    bool read_some(int milliseconds)
    {
        if (m_output < 0)
            return false;
        pollfd wait { m_output, POLLIN, 0 };
        if (::poll(&wait, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        ssize_t count = ::read(m_output, buffer, sizeof buffer);
        if (count <= 0) {
            ::close(m_output);
            m_output = -1;
            return false;
        }
        m_collected.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t m_pid = 0;
    int m_output = -1;
    std::string m_collected;
};

// Runs a program to its end (at most `limit`).
inline ChildResult run_child(std::vector<std::string> const& arguments,
    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    Child child(arguments);
    return child.finish(limit);
}

}

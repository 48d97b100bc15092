#pragma once

// The runner_child program (built beside the tests) as a child process of a test: started on a
// drive's folder and store, fed its session tokens and commands, and stopped or killed.

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/model/drive_mode.h"
#include "core/runner/control_channel.h"
#include "core/runner/error_class.h"
#include "core/util/uuid.h"

namespace drive::testing {

// The runner_child program, its standard input and output connected to this process. A reader
// thread keeps the last status line; closing standard input stops the drive.
class RunnerChild {
public:
    struct Arguments {
        std::string base;
        Uuid user;
        Uuid ns;
        std::filesystem::path folder;
        std::filesystem::path store;
        std::string access_token;
        std::string refresh_token;
        DriveMode mode = DriveMode::Full;
    };

    explicit RunnerChild(Arguments const& arguments)
    {
        // Standard input is a socket, so that writing to a child that died raises no SIGPIPE.
        int input[2];
        int output[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string binary = DRIVE_RUNNER_CHILD_BINARY;
        auto user = arguments.user.to_string();
        auto ns = arguments.ns.to_string();
        auto folder = arguments.folder.string();
        auto store = arguments.store.string();
        auto mode = std::to_string(int(arguments.mode));
        std::vector<char const*> argv { binary.c_str(), arguments.base.c_str(), user.c_str(), ns.c_str(), folder.c_str(),
            store.c_str(), mode.c_str(), nullptr };
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork");
        if (pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_pid = pid;
        m_stdin = input[1];
        m_stdout = output[0];
        write_all(arguments.access_token + "\n" + arguments.refresh_token + "\n");
        m_reader = std::thread([this] { read_lines(); });
    }
    ~RunnerChild()
    {
        if (m_pid > 0)
            kill();
        close_stdin();
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_stdout);
    }
    RunnerChild(RunnerChild const&) = delete;
    RunnerChild& operator=(RunnerChild const&) = delete;

    void kill()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // Closes standard input and waits for the program; its exit code, or -1 when it did not
    // end normally.
    int stop()
    {
        close_stdin();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void send(ControlCommand command) { write_all(std::string(1, char('0' + int(command)))); }

    // Waits until a status line newer than `seen` arrives (or the limit passes); returns the
    // number of lines now.
    uint64_t wait_for_line(uint64_t seen, std::chrono::milliseconds limit)
    {
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, limit, [&] { return m_lines > seen || m_ended; });
        return m_lines;
    }
    // The program closed its output: it ended.
    bool ended()
    {
        std::lock_guard guard(m_lock);
        return m_ended;
    }
    bool started()
    {
        std::lock_guard guard(m_lock);
        return m_started;
    }
    // The last status line reports the drive up to date with nothing queued.
    bool idle()
    {
        std::lock_guard guard(m_lock);
        return m_last.starts_with("status " + std::to_string(int(SyncState::UpToDate)) + " 0 ");
    }
    std::string last_line()
    {
        std::lock_guard guard(m_lock);
        return m_last;
    }

private:
    void write_all(std::string const& text)
    {
        size_t written = 0;
        while (written < text.size()) {
            ssize_t count = ::send(m_stdin, text.data() + written, text.size() - written, MSG_NOSIGNAL);
            if (count <= 0)
                return;
            written += size_t(count);
        }
    }
    void close_stdin()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }
    void read_lines()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t count = ::read(m_stdout, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            pending.append(buffer, size_t(count));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                {
                    std::lock_guard guard(m_lock);
                    if (line == "started")
                        m_started = true;
                    else
                        m_last = line;
                    ++m_lines;
                }
                m_changed.notify_all();
            }
        }
        {
            std::lock_guard guard(m_lock);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_last;   // guarded by m_lock
    uint64_t m_lines = 0; // guarded by m_lock
    bool m_started = false; // guarded by m_lock
    bool m_ended = false; // guarded by m_lock
};

}

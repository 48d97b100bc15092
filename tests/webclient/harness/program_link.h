#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "core/util/result.h"
#include "desktop/platform/host/call_reply.h"

namespace drive::harness {

// The tarvik-drive program in its headless mode, as the harness's native side: calls go to it
// as "call <n> <name> <arguments>" lines and come back as "reply <n> …" lines; its events and
// every other line it writes are handed to listeners. See desktop/shell/headless_host.h for the
// lines.
//
// The program inherits this process's environment (HOME, XDG folders, DRIVE_API_URL), changed
// by the variables given, and its standard error, and is sent SIGTERM when the thread that started it ends, so a harness that is
// killed leaves no program behind. Thread-safe.
class ProgramLink {
public:
    using EventListener = std::function<void(std::string const& event, std::string const& payload_json)>;
    using LineListener = std::function<void(std::string const& line)>;
    using EndListener = std::function<void(int status)>;

    struct Listeners {
        EventListener event;    // "event <name> <payload>"
        LineListener line;      // every line but replies, events included
        EndListener ended;      // once, with the exit status (128 + signal when killed)
    };

    // Variables that differ from this process's environment: a value sets one, none removes it.
    using Environment = std::map<std::string, std::optional<std::string>>;

    // Starts `program --headless arguments...`. Listeners run on the link's reader thread.
    static Result<std::unique_ptr<ProgramLink>> start(std::filesystem::path const& program, std::vector<std::string> const& arguments,
        Listeners listeners, Environment const& environment = {});

    // Ends the program: its input is closed and it is asked to quit (SIGTERM), then killed after
    // `quit_limit`. Calls still waiting are rejected.
    ~ProgramLink();
    ProgramLink(ProgramLink const&) = delete;
    ProgramLink& operator=(ProgramLink const&) = delete;

    // Sends one call; `reply` is answered by the program's reply line. A name that cannot be
    // written on a line (empty, too long, spaces or control characters) is answered "Command
    // <name> not found" without being sent, and binary arguments are refused: the program's
    // input carries JSON arguments only. Once the program has ended every call is rejected.
    void call(HostCall const& call, std::shared_ptr<CallReply> reply);

    // Writes one other input line ("close", "exit", "menu <id>", "launch …"). Lines that would
    // forge a call ("call …") or hold a line feed are refused. False when refused or when the
    // program no longer reads.
    bool write_line(std::string const& line);

    pid_t pid() const { return m_pid; }
    bool ended() const { return m_ended.load(); }

    // Calls sent and not yet answered.
    size_t waiting_calls() const;

    static constexpr std::chrono::seconds quit_limit { 10 };
    static constexpr size_t longest_name = 256;

private:
    ProgramLink(pid_t pid, int input, int output, Listeners listeners);
    void read_output();
    void handle_line(std::string const& line);
    void end_calls();
    bool write_raw(std::string const& text);

    pid_t const m_pid;
    Listeners const m_listeners;
    std::atomic<bool> m_ended { false };
    std::thread m_reader;
    std::mutex m_reap_lock;
    std::condition_variable m_reaped_changed;
    bool m_reaped = false; // guarded by m_reap_lock
    int m_output = -1; // the program's standard output; read by m_reader only

    std::mutex m_write_lock;
    int m_input = -1; // guarded by m_write_lock; the program's standard input, -1 once closed

    mutable std::mutex m_lock;
    uint64_t m_next_call = 1;                                // guarded by m_lock
    std::map<uint64_t, std::shared_ptr<CallReply>> m_waiting; // guarded by m_lock
};

}

// webclient_harness: the web client in an ordinary browser, for browser tests.
//
//   webclient_harness [--port N] [--program PATH [--program-argument ARG]...]
//
// Serves the program's web files on 127.0.0.1 as the window serves them, and carries the page's
// calls and events (harness_server.h); with --program, application commands go to
// `PATH --headless ARG...`, started with this process's environment (set DRIVE_API_URL, HOME
// and the XDG folders there). Standard output, one line each:
//   http://127.0.0.1:<port>      first, once it serves
//   bridge <script JSON>         the init script every page needs (Playwright's addInitScript)
//   open <address JSON>          an address the page's opener passed on
//   program <line>               a line of the program (its events, windows, folders, ...)
//   program-ended <status>       the program ended
// Standard input: each line is written to the program's input ("menu <id>", "launch …",
// "close"; not "call", which belongs to the page). The harness ends at the end of its input,
// on SIGTERM or on SIGINT, and ends the program with it.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "core/util/json.h"
#include "desktop/context/generated_context.h"
#include "tests/webclient/harness/harness_server.h"
#include "tests/webclient/harness/program_link.h"

using namespace drive;
using namespace drive::harness;

namespace {

std::mutex output_lock;

void say(std::string const& line)
{
    std::lock_guard guard(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: webclient_harness [--port N] [--program PATH [--program-argument ARG]...]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    int port = 0;
    std::string program;
    std::vector<std::string> program_arguments;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (option == "--port")
            port = std::atoi(value.c_str());
        else if (option == "--program")
            program = value;
        else if (option == "--program-argument")
            program_arguments.push_back(value);
        else
            return usage();
    }

    // Taken by the main loop below; blocked before any thread starts, so none receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto context = generate_context(embedded_table_web_files(embedded_web_files()));
    if (!context) {
        std::fprintf(stderr, "webclient_harness: %s\n", context.error().to_string().c_str());
        return 1;
    }

    std::unique_ptr<ProgramLink> link;
    std::mutex link_lock; // guards `link` against the server's threads while it is made and ended
    HarnessSettings settings;
    settings.port = port;
    HarnessServer server(
        *context,
        [&](HostCall const& call, std::shared_ptr<CallReply> reply) {
            std::lock_guard guard(link_lock);
            if (!link)
                return false;
            link->call(call, std::move(reply));
            return true;
        },
        say, settings);

    if (!program.empty()) {
        ProgramLink::Listeners listeners;
        listeners.event = [&server](std::string const& event, std::string const& payload) { server.deliver(event, payload); };
        listeners.line = [](std::string const& line) { say("program " + line); };
        listeners.ended = [](int status) { say("program-ended " + std::to_string(status)); };
        auto started = ProgramLink::start(program, program_arguments, std::move(listeners));
        if (!started) {
            std::fprintf(stderr, "webclient_harness: %s could not be started: %s\n", program.c_str(), started.error().to_string().c_str());
            return 1;
        }
        std::lock_guard guard(link_lock);
        link = std::move(*started);
    }
    if (auto serving = server.start(); !serving) {
        std::fprintf(stderr, "webclient_harness: %s\n", serving.error().to_string().c_str());
        return 1;
    }
    say(server.origin());
    say("bridge " + write_json(OrderedJson(server.init_script())));

    int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    std::string pending;
    for (bool running = true; running;) {
        pollfd fds[2] = { { STDIN_FILENO, POLLIN, 0 }, { signal_fd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents == 0)
            continue;
        char buffer[4096];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, size_t(got));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard guard(link_lock);
            if (!link || !link->write_line(line))
                std::fprintf(stderr, "webclient_harness: not passed to the program: %s\n", line.c_str());
        }
    }
    ::close(signal_fd);
    server.stop();
    std::unique_ptr<ProgramLink> ending;
    {
        std::lock_guard guard(link_lock);
        ending = std::move(link);
    }
    ending.reset();
    return 0;
}

// tarvik-drive: the desktop client.
//
//   tarvik-drive --version
//   tarvik-drive --headless [--session-stdin] [--finish-setup]
//
// --headless runs the client without a window: it syncs the signed-in account's drives and
// writes what the web client would be told, and the drives' folders, as lines on standard
// output ("event <name> <payload>", "folder <namespace id> <state> <path>"). --session-stdin
// signs in with the session record read from standard input ({"accessToken", "refreshToken",
// "expiresIn", "deviceId", "user": {"id"}}, as the service's sign-in answers); --finish-setup
// then syncs every drive of the account. SIGINT or SIGTERM stops sync (waiting at most 5 s) and
// ends the program with status 0. One process per data folder: a second one ends with status 1.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "desktop/platform/data_folder.h"
#include "desktop/platform/self_install.h"
#include "desktop/session/session_commands.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/headless_app.h"
#include "desktop/shell/instance_lock.h"
#include "desktop/sync/drive_commands.h"

namespace {

using namespace drive;

// A session record is a few hundred bytes; anything this long is not one.
constexpr size_t longest_session_input = 1 << 20;

int usage()
{
    std::fprintf(stderr, "usage: tarvik-drive --version | --headless [--session-stdin] [--finish-setup]\n");
    return 2;
}

int failure(std::string const& message, int status)
{
    std::fprintf(stderr, "tarvik-drive: %s\n", message.c_str());
    return status;
}

// Standard input up to its end; none when it is longer than a session record can be or cannot
// be read.
std::optional<std::string> read_standard_input()
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(buffer, size_t(got));
        if (text.size() > longest_session_input)
            return std::nullopt;
    }
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool headless = false;
    bool session_from_input = false;
    bool finish_setup = false;
    for (auto const& argument : arguments) {
        if (argument == "--version") {
            std::printf("Tarvik Drive %s\n", std::string(program_version).c_str());
            return 0;
        }
        if (argument == "--headless")
            headless = true;
        else if (argument == "--session-stdin")
            session_from_input = true;
        else if (argument == "--finish-setup")
            finish_setup = true;
        else
            return usage();
    }

    auto install = SelfInstall::of_running_program();
    if (auto next = install.note_start(); next && *next) {
        // Only returns when the earlier version cannot be started; this one goes on then.
        auto error = exec_program(**next, arguments);
        std::fprintf(stderr, "tarvik-drive: the previous version could not be started: %s\n", error.to_string().c_str());
    }
    if (!headless)
        return failure("the window is not part of this build; run with --headless", 2);

    // Signals are taken by sigwait below: blocked before any thread starts, so none of them
    // receives one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto data_dir = application_data_folder();
    if (!data_dir)
        return failure(data_dir.error().to_string(), 1);
    if (auto made = ensure_private_folder(*data_dir); !made)
        return failure(made.error().to_string(), 1);
    auto lock = InstanceLock::acquire(*data_dir);
    if (!lock)
        return failure(lock.error().message(), 1);
    auto home = home_folder();
    if (!home)
        return failure(home.error().to_string(), 1);

    std::optional<WebSession> web_session;
    if (session_from_input) {
        auto text = read_standard_input();
        if (!text)
            return failure("the session could not be read from standard input", 2);
        auto read = read_web_session(std::string_view(*text));
        if (!read)
            return failure(read.error().to_string(), 2);
        web_session = std::move(*read);
    }

    auto output = std::make_shared<LineOutput>(stdout);
    auto state = build_core_state(*data_dir, *home, std::make_shared<HeadlessAppEvents>(output));
    auto folders = std::make_shared<FolderLines>(output);
    state.service->add_listener([folders](SyncStatus const& status) { (*folders)(status); });
    start_core(state);

    if (web_session) {
        if (auto stored = commands::session_store(*state.session, *state.service, *web_session); !stored)
            std::fprintf(stderr, "tarvik-drive: the session was not stored: %s\n", stored.error().c_str());
    }
    if (finish_setup && state.session->has()) {
        if (auto done = commands::sync_finish_setup(*state.service); !done)
            std::fprintf(stderr, "tarvik-drive: setup could not be finished: %s\n", done.error().c_str());
    }
    if (install.is_installed())
        (void)install.finish_setup();

    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    stop_sync_and_wait(state.service, std::chrono::seconds(5));
    // Threads that were only told to stop (long polls) may still be running: the process ends
    // here without tearing down what they use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

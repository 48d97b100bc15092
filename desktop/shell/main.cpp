// tarvik-drive: the desktop client.
//
//   tarvik-drive --version | -h | --help
//   tarvik-drive [--hidden] [files or tarvik-drive:// links ...]
//   tarvik-drive --headless [--session-stdin] [--finish-setup] [files ...]
// (desktop/shell/program_options.h).
//
// With a display the client shows its window and tray (started with "--hidden" the window stays
// hidden); a later launch hands its command line to the running client. Without a display, or
// with --headless, it runs as the headless host (desktop/shell/headless_host.h): what the web
// client would be told, its calls' replies and the drives' folders ("folder <namespace id>
// <state> <path>") are lines on standard output, and the web client's calls and the desktop's
// events are lines on standard input. --session-stdin signs in with the session record on the
// first line of standard input ({"accessToken", "refreshToken", "expiresIn", "deviceId",
// "user": {"id"}}, as the service's sign-in answers), and the lines after it are read as usual;
// --finish-setup then syncs every drive of the account. SIGINT or SIGTERM quits in order: the
// file-status relay, sync (waiting at most 5 s), a waiting update, then status 0, whichever
// thread the signal reaches.
//
// One process per data folder, in every mode: it holds the folder's instance lock from before
// anything starts. A later windowed launch on the running client's session bus hands its
// command line over and ends with 0; any other start while the lock is held ends with one line
// and status 1.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "desktop/platform/data_folder.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/platform/open_file_limit.h"
#include "desktop/platform/quit_signals.h"
#include "desktop/platform/self_install.h"
#include "desktop/shell/app.h"
#include "desktop/shell/headless_app.h"
#include "desktop/shell/headless_host.h"
#include "desktop/shell/instance_lock.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/program_options.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/session_end.h"

namespace {

using namespace drive;

// A session record is a few hundred bytes; anything this long is not one.
constexpr size_t longest_session_input = 1 << 20;

int failure(std::string const& message, int status)
{
    std::fprintf(stderr, "tarvik-drive: %s\n", message.c_str());
    return status;
}

// The first line of standard input (up to its line feed or the input's end); none when it is
// longer than a session record can be or cannot be read. Read a byte at a time, so that what
// follows the line stays in the input for the host.
std::optional<std::string> read_first_input_line()
{
    std::string text;
    for (;;) {
        char byte = 0;
        ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0 || byte == '\n')
            return text;
        text += byte;
        if (text.size() > longest_session_input)
            return std::nullopt;
    }
}

// The data folder, made if missing, locked for this process. While another process holds it the
// InvalidValue's message is the one line to say.
Result<InstanceLock> lock_data_folder(std::filesystem::path const& data_dir)
{
    TRY(ensure_private_folder(data_dir));
    auto lock = InstanceLock::acquire(data_dir);
    if (!lock && lock.error().is(CoreError::Kind::InvalidValue))
        return fail(CoreError::invalid_value("already running: another Tarvik Drive uses the data folder " + data_dir.string()));
    return lock;
}

std::string lock_failure_text(CoreError const& error)
{
    return error.is(CoreError::Kind::InvalidValue) ? error.message() : error.to_string();
}

bool names_existing_file(std::string const& name)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(name, error));
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    auto options = read_program_options(arguments, names_existing_file);
    switch (options.action) {
    case ProgramOptions::Action::Help:
        std::fputs(program_usage().c_str(), stdout);
        return 0;
    case ProgramOptions::Action::Version:
        std::printf("Tarvik Drive %s\n", std::string(program_version).c_str());
        return 0;
    case ProgramOptions::Action::Refuse:
        std::fprintf(stderr, "tarvik-drive: unknown option %s\n%s", options.unknown.c_str(), program_usage().c_str());
        return 2;
    case ProgramOptions::Action::Run:
        break;
    }

    // Without this the relay's clients, the drives' databases and their connections share 1,024
    // descriptors; a failure leaves the limit as it was.
    (void)raise_open_file_limit();

    auto install = SelfInstall::of_running_program();
    if (auto next = install.note_start(); next && *next) {
        // Only returns when the earlier version cannot be started; this one goes on then.
        auto error = exec_program(**next, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
        std::fprintf(stderr, "tarvik-drive: the previous version could not be started: %s\n", error.to_string().c_str());
    }

    RunSettings settings;
    settings.arguments = arguments;
    bool headless = options.headless || !GtkHost::display_available();
    if (!headless) {
        auto data_dir = application_data_folder();
        if (!data_dir)
            return failure(data_dir.error().to_string(), 1);
        // Taken before anything starts. When it is held, this may still be a later launch of the
        // running client on this session bus: the host finds that out and hands the command line
        // over; only a launch that would become the client itself ends here.
        auto lock = std::make_shared<Result<InstanceLock>>(lock_data_folder(*data_dir));
        settings.make_host = [arguments, install, data_dir = *data_dir, lock](GeneratedContext const& context) -> std::shared_ptr<AppHost> {
            GtkHostSettings host_settings = gtk_host_settings(context);
            // An installed program's entries name its "current" link, not the version folder
            // it runs from: a later update removes that folder.
            host_settings.program = install.stable_program_path().value_or(std::filesystem::path {});
            host_settings.page.data_folder = data_dir;
            host_settings.claim_first_instance = [lock, data_dir] {
                // The holder may have ended since.
                if (!*lock && lock->error().is(CoreError::Kind::InvalidValue))
                    *lock = lock_data_folder(data_dir);
                if (*lock)
                    return true;
                std::fprintf(stderr, "tarvik-drive: %s\n", lock_failure_text(lock->error()).c_str());
                return false;
            };
            return std::make_shared<GtkHost>(arguments, std::move(host_settings));
        };
        settings.after_setup = [install](AppHost&, std::shared_ptr<CoreState> const&) {
            if (install.is_installed())
                (void)install.finish_setup();
        };
        run_app(std::move(settings));
    }

    // The handler only wakes the host, so a thread some library started before main with every
    // signal open may take them too; ours block them and one of the host's waits for them.
    auto quit_signals = QuitSignals::install();
    if (!quit_signals)
        return failure(quit_signals.error().to_string(), 1);
    QuitSignals::block_in_this_thread();
    std::signal(SIGPIPE, SIG_IGN);

    auto data_dir = application_data_folder();
    if (!data_dir)
        return failure(data_dir.error().to_string(), 1);
    // Held until the process ends: run_app never returns.
    auto lock = lock_data_folder(*data_dir);
    if (!lock)
        return failure(lock_failure_text(lock.error()), 1);

    bool session_from_input = options.session_stdin;
    bool finish_setup = options.finish_setup;
    std::optional<WebSession> web_session;
    if (session_from_input) {
        auto text = read_first_input_line();
        if (!text)
            return failure("the session could not be read from standard input", 2);
        auto read = read_web_session(std::string_view(*text));
        if (!read)
            return failure(read.error().to_string(), 2);
        web_session = std::move(*read);
    }

    auto output = std::make_shared<LineOutput>(stdout);
    settings.make_host = [arguments, output, signals = std::shared_ptr<QuitSignals>(std::move(*quit_signals))](GeneratedContext const&) -> std::shared_ptr<AppHost> {
        return std::make_shared<HeadlessHost>(arguments, output, STDIN_FILENO, signals);
    };
    settings.before_run = [output](AppHost& host) {
        if (auto lifecycle = host.states().find<Lifecycle>())
            lifecycle->on_step = [output](std::string_view step) { output->write_line("quit " + std::string(step)); };
    };
    settings.after_setup = [output, web_session, finish_setup, install](AppHost&, std::shared_ptr<CoreState> const& state) {
        auto folders = std::make_shared<FolderLines>(output);
        state->sync->add_listener([folders](SyncStatus const& status) { (*folders)(status); });
        if (web_session) {
            if (auto stored = commands::session_store(*state->session, *state->sync, *web_session); !stored)
                std::fprintf(stderr, "tarvik-drive: the session was not stored: %s\n", stored.error().c_str());
        }
        if (finish_setup && state->session->has()) {
            if (auto done = commands::sync_finish_setup(*state->sync); !done)
                std::fprintf(stderr, "tarvik-drive: setup could not be finished: %s\n", done.error().c_str());
        }
        if (install.is_installed())
            (void)install.finish_setup();
    };
    run_app(std::move(settings));
}

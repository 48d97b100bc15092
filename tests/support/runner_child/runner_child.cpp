// One drive's runner in a process of its own, for tests that end the process abruptly and start
// it again on the same store and folder.
//
//   runner_child <base url> <user id> <namespace id> <folder> <store path> [<mode>]
//
// <mode> is the drive mode's byte value (0 when left out).
// Standard input: the access token and the refresh token, one line each (never arguments: other
// users can read a process's arguments); after them every byte '0' to '5' is passed to the
// runner as that control command. The end of standard input stops the drive and ends the program
// with the runner's result. Standard output gets "started" once the threads run, then one line
// "status <state> <pending> <message>" for every status the runner publishes.

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/api/desktop_transport.h"
#include "core/runner/run_loop.h"
#include "tests/integration/session_tokens.h"

namespace {

using namespace drive;

// Whole lines in one write each: the status callback runs on the runner thread.
void print_line(std::string line)
{
    line += '\n';
    size_t written = 0;
    while (written < line.size()) {
        ssize_t count = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (count <= 0)
            return;
        written += size_t(count);
    }
}

bool read_line(std::string& line)
{
    line.clear();
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

int run(char** argv)
{
    std::string base = argv[1];
    auto user = parse_id(argv[2]);
    auto ns = parse_id(argv[3]);
    std::filesystem::path folder = argv[4];
    std::filesystem::path store_path = argv[5];
    if (!user || !ns) {
        std::fprintf(stderr, "runner_child: user and namespace must be ids\n");
        return 64;
    }
    std::string access_token;
    std::string refresh_token;
    if (!read_line(access_token) || !read_line(refresh_token)) {
        std::fprintf(stderr, "runner_child: no tokens on standard input\n");
        return 64;
    }

    TransportSettings settings;
    settings.client.connect_timeout = std::chrono::seconds(5);
    settings.block_read_timeout = std::chrono::seconds(10);
    auto transport = api_client(settings);
    if (!transport) {
        std::fprintf(stderr, "runner_child: %s\n", transport.error().to_string().c_str());
        return 70;
    }
    auto shared_transport = std::make_shared<DesktopTransport>(std::move(*transport));
    auto tokens = std::make_shared<testing::SessionTokens>(shared_transport, base, access_token, refresh_token);
    auto api = ApiClient::create(base, shared_transport, tokens);

    auto store = Store::open(store_path, StoreIdentity { base, *user, *ns });
    if (!store) {
        std::fprintf(stderr, "runner_child: %s\n", store.error().to_string().c_str());
        return 70;
    }
    auto mode = argv[6] ? std::string_view(argv[6]) : std::string_view("0");
    if (mode.size() != 1 || mode[0] < '0' || mode[0] > '2') {
        std::fprintf(stderr, "runner_child: the mode must be 0, 1 or 2\n");
        return 64;
    }
    RunnerConfig config;
    config.mode = DriveMode(mode[0] - '0');
    config.identity = store->identity();
    config.store_path = store_path;
    config.folder = folder;
    config.device_name = "Child";
    config.kind = "personal";
    config.timings.local_change_quiet = std::chrono::milliseconds(100);
    config.timings.local_change_window = std::chrono::milliseconds(500);
    config.timings.long_poll_seconds = 2;
    auto callback = std::make_shared<StatusCallback>([](RunnerStatus const& status) {
        print_line("status " + std::to_string(int(status.state)) + " " + std::to_string(status.pending) + " "
            + status.message.value_or("-"));
    });
    auto threads = start_drive(std::move(config), std::move(*store), api, callback, false);
    print_line("started");

    char command = 0;
    while (::read(STDIN_FILENO, &command, 1) == 1) {
        if (command >= '0' && command <= '5')
            threads->sender.send(ControlCommand(command - '0'));
    }
    threads->stop_and_join();
    return threads->result->load();
}

}

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: runner_child <base url> <user id> <namespace id> <folder> <store path> [<mode>]\n");
        return 64;
    }
    return run(argv);
}

// devservice: the service API on this machine, for tests and for running the client locally.
//   devservice --listen 127.0.0.1:PORT --data DIR [--exit-with-stdin]
// Prints the base URL on the first line of standard output once it accepts connections.
// Ends on SIGINT or SIGTERM, and with --exit-with-stdin also when standard input closes (so a
// test that dies cannot leave it behind).

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "devservice/server.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: devservice --listen 127.0.0.1:PORT --data DIR [--exit-with-stdin]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    std::string listen;
    std::string data;
    bool exit_with_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--listen" && i + 1 < argc)
            listen = argv[++i];
        else if (argument == "--data" && i + 1 < argc)
            data = argv[++i];
        else if (argument == "--exit-with-stdin")
            exit_with_stdin = true;
        else
            return usage();
    }
    if (listen.empty() || data.empty())
        return usage();

    auto address = drive::dev::parse_listen_address(listen);
    if (!address) {
        std::fprintf(stderr, "devservice: %s\n", address.error().to_string().c_str());
        return 2;
    }

    // Signals are taken by sigwait below; block them before any thread starts so none of the
    // server's threads receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto server = drive::dev::DevServer::start(*address, data);
    if (!server) {
        std::fprintf(stderr, "devservice: %s\n", server.error().to_string().c_str());
        return 1;
    }
    std::printf("%s\n", (*server)->url().c_str());
    std::fflush(stdout);

    if (exit_with_stdin) {
        std::thread([] {
            char buffer[256];
            while (true) {
                ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (count == 0 || (count < 0 && errno != EINTR))
                    break;
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}

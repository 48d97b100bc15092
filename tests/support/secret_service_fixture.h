#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

#include "tests/support/temporary_folder.h"

namespace drive::test {

// A private session bus with a real Secret Service on it, started for one test:
//
//   dbus-run-session -- sh -c 'export HOME=$(mktemp -d); ...
//       echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; ...'
//
// The line feed unlocks (and so creates) the login collection with an empty password, which
// becomes the default collection; with `login_collection` false the keyring gets empty input
// and has no default collection. While the fixture lives, DBUS_SESSION_BUS_ADDRESS names its
// bus (the test process starts no thread that reads the environment meanwhile). Destruction
// closes the pipe the shell waits on, which ends the shell, the bus and the keyring with it.
class SecretServiceFixture {
public:
    static std::unique_ptr<SecretServiceFixture> start(bool login_collection = true)
    {
        std::unique_ptr<SecretServiceFixture> fixture(new SecretServiceFixture());
        if (!fixture->launch(login_collection))
            return nullptr;
        fixture->m_environment.emplace("DBUS_SESSION_BUS_ADDRESS", fixture->m_address);
        return fixture;
    }

    ~SecretServiceFixture()
    {
        m_environment.reset();
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!m_home.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_home, ignored);
        }
    }

    SecretServiceFixture(SecretServiceFixture const&) = delete;
    SecretServiceFixture& operator=(SecretServiceFixture const&) = delete;

    std::string const& bus_address() const { return m_address; }

private:
    SecretServiceFixture() = default;

    bool launch(bool login_collection)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        // The keyring finds a running instance through its control socket under
        // XDG_RUNTIME_DIR (else under HOME): both private, so tests running side by side each
        // get their own.
        std::string script = std::string("export HOME=$(mktemp -d); export XDG_RUNTIME_DIR=\"$HOME\"; unset GNOME_KEYRING_CONTROL; ")
            + (login_collection ? "echo \"\"" : "printf \"\"")
            + " | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\"; echo \"$HOME\"; exec cat >/dev/null";
        std::vector<char const*> arguments { "dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr };
        pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : { input[0], input[1], output[0], output[1] })
                ::close(fd);
            return false;
        }
        if (pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execvp(arguments[0], const_cast<char* const*>(arguments.data()));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_pid = pid;
        m_input = input[1];
        auto lines = read_lines(output[0], 2, std::chrono::seconds(30));
        ::close(output[0]);
        if (lines.size() != 2 || lines[0].empty())
            return false;
        m_address = lines[0];
        m_home = lines[1];
        // The keyring's foreground part returns before the daemon has taken its name on the
        // bus; a client that came first would have the bus start a second keyring instead.
        return wait_for_name(m_address, "org.freedesktop.secrets", std::chrono::seconds(30));
    }

    static bool wait_for_name(std::string const& address, char const* name, std::chrono::milliseconds limit)
    {
        auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        if (bus == nullptr)
            return false;
        bool owned = false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                gboolean has_owner = FALSE;
                g_variant_get(reply, "(b)", &has_owner);
                g_variant_unref(reply);
                owned = has_owner;
            }
            if (!owned)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return owned;
    }

    static std::vector<std::string> read_lines(int fd, size_t count, std::chrono::milliseconds limit)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto complete = [&] {
            size_t lines = 0;
            for (char c : text)
                lines += c == '\n';
            return lines >= count;
        };
        while (!complete()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd entry { fd, POLLIN, 0 };
            int ready = ::poll(&entry, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            char buffer[512];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, size_t(got));
        }
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos && lines.size() < count; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    pid_t m_pid = -1;
    int m_input = -1; // the shell's `cat` reads it; closing it ends the session
    std::string m_address;
    std::filesystem::path m_home;
    std::optional<ScopedEnvironment> m_environment;
};

}

#pragma once

// The tarvik-drive program run by a test as a user runs it, headless: a child process against
// the development service, with its own home and data folders and no desktop. For test binaries
// that define DRIVE_PROGRAM_BINARY.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_under_test.h"
#include "tests/support/sync_harness.h"
#include "tests/support/temporary_folder.h"

namespace drive::test {

inline bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(90))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline std::string session_json(dev::DevSession const& session)
{
    OrderedJson json = OrderedJson::object();
    json["accessToken"] = session.access_token;
    json["refreshToken"] = session.refresh_token;
    json["expiresIn"] = session.expires_in;
    json["deviceId"] = session.device_id.to_string();
    json["user"] = OrderedJson { { "id", session.user_id.to_string() } };
    return json.dump();
}

class HeadlessProgram : public testing::SyncHarness {
protected:
    std::filesystem::path home() const { return m_folder.path() / "home"; }
    std::filesystem::path app_data() const { return m_folder.path() / "data" / "com.velmora.drive"; }

    // A user's environment without a desktop: no session bus (unless the test gives one), no
    // display, nothing of the test's own home.
    std::map<std::string, std::optional<std::string>> environment(bool with_bus = false)
    {
        std::filesystem::create_directories(m_folder.path() / "runtime");
        std::map<std::string, std::optional<std::string>> variables {
            { "HOME", home().string() },
            { "XDG_DATA_HOME", (m_folder.path() / "data").string() },
            { "XDG_RUNTIME_DIR", (m_folder.path() / "runtime").string() },
            { "DRIVE_API_URL", base() + "/" },
            { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt },
            { "COMPUTERNAME", std::nullopt },
        };
        if (!with_bus)
            variables["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        return variables;
    }
    std::unique_ptr<ProgramUnderTest> launch(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt,
        bool with_bus = false, bool interactive = false)
    {
        arguments.insert(arguments.begin(), DRIVE_PROGRAM_BINARY);
        auto program = std::make_unique<ProgramUnderTest>(arguments, environment(with_bus), std::move(input), std::nullopt, interactive);
        EXPECT_TRUE(program->started());
        return program;
    }
    // The path of the drive's first "folder" line in `state`.
    static std::optional<std::filesystem::path> folder_line(ProgramUnderTest& program, Uuid const& ns, std::string const& state)
    {
        auto prefix = "folder " + ns.to_string() + " " + state + " ";
        auto line = program.wait_for_line([&](std::string const& candidate) { return candidate.starts_with(prefix); });
        if (!line)
            return std::nullopt;
        return std::filesystem::path(line->substr(prefix.size()));
    }
    // Sends "call <n> <name> <body>" to an interactive program and waits for its reply line; the
    // text after "reply <n> ".
    std::optional<std::string> call(ProgramUnderTest& program, std::string const& name, std::string const& body = "{}")
    {
        auto number = std::to_string(++m_calls);
        EXPECT_TRUE(program.write_line("call " + number + " " + name + " " + body));
        auto prefix = "reply " + number + " ";
        auto line = program.wait_for_line([&](std::string const& candidate) { return candidate.starts_with(prefix); });
        if (!line)
            return std::nullopt;
        return line->substr(prefix.size());
    }
    std::string wipe_status(Uuid const& device)
    {
        auto state = testing::must(service().device_state(device), "device");
        return state["wipeStatus"].is_string() ? state["wipeStatus"].get<std::string>() : std::string("null");
    }

    test::TemporaryFolder m_folder;
    int m_calls = 0;
};

}

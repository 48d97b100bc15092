// scripts/run as a newcomer uses it again and again: the first start configures the build and
// later ones do not, every drive's folder is printed, and the lines typed on its input reach the
// program. The build is a stand-in that records how it was asked for (this build's programs are
// already there), so what is checked is what the script asks, not how long a build takes.

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/file_bytes.h"
#include "tests/support/program_under_test.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramUnderTest;

std::vector<std::string> lines_starting(ProgramUnderTest& program, std::string const& prefix)
{
    std::vector<std::string> found;
    for (auto const& line : program.lines())
        if (line.starts_with(prefix))
            found.push_back(line.substr(prefix.size()));
    return found;
}

bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = 120s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The development service's state with the user "dev", who has a team drive besides their own.
void make_service_state(fs::path const& data)
{
    ProgramUnderTest service({ DRIVE_DEVSERVICE_BINARY, "--listen", "127.0.0.1:0", "--data", data.string() }, {});
    auto url = service.wait_for_line([](std::string const& line) { return line.starts_with("http://"); });
    ASSERT_TRUE(url.has_value()) << service.errors();
    httplib::Client client(*url);
    auto signed_in = client.Post("/v1/dev/sign-in", R"({"user":"dev"})", "application/json");
    ASSERT_TRUE(signed_in && signed_in->status == 200);
    auto team = client.Post("/v1/dev/team-drives", R"({"organization":"Acme","name":"Design","members":{"dev":"editor"}})",
        "application/json");
    ASSERT_TRUE(team && team->status == 201) << (team ? team->body : "no answer");
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(30s), 0);
}

TEST(ScriptsRun, ConfiguresOnceShowsEveryDriveFolderAndPassesTypedLinesOn)
{
    fs::path source = DRIVE_SOURCE_DIR;
    if (!fs::exists(source / ".git"))
        GTEST_SKIP() << "the sources are not a git checkout";
    test::TemporaryFolder folder;
    auto clone = folder.path() / "clone";
    ProgramUnderTest cloning({ "/usr/bin/git", "clone", "--quiet", source.string(), clone.string() }, {});
    ASSERT_EQ(cloning.finish(120s), 0) << cloning.errors();
    // The scripts under test are this checkout's, should the clone be of an older commit.
    for (auto const* script : { "run", "setup" })
        fs::copy_file(source / "scripts" / script, clone / "scripts" / script, fs::copy_options::overwrite_existing);

    auto service_data = folder.path() / "service";
    ASSERT_NO_FATAL_FAILURE(make_service_state(service_data));

    auto build = folder.path() / "build";
    fs::create_directories(build / "devservice");
    fs::create_directories(build / "desktop" / "shell");
    fs::create_symlink(DRIVE_DEVSERVICE_BINARY, build / "devservice" / "devservice");
    fs::create_symlink(DRIVE_PROGRAM_BINARY, build / "desktop" / "shell" / "tarvik-drive");
    // cmake as the script calls it: each call is written down; a configure leaves build.ninja.
    auto tools = folder.path() / "tools";
    auto calls = folder.path() / "cmake-calls";
    fs::create_directories(tools);
    testing::write_bytes(tools / "cmake",
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\n"
        "if [ \"$1\" = -S ]; then touch \"$4/build.ninja\"; fi\n");
    fs::permissions(tools / "cmake", fs::perms(0755));
    std::map<std::string, std::optional<std::string>> environment {
        { "PATH", tools.string() + ":" + std::getenv("PATH") },
        { "XDG_DATA_HOME", std::nullopt },
        { "XDG_RUNTIME_DIR", std::nullopt },
        { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        { "DISPLAY", std::nullopt },
        { "WAYLAND_DISPLAY", std::nullopt },
        { "DRIVE_DEV_LISTEN", "127.0.0.1:0" },
        { "DRIVE_DEV_DATA", service_data.string() },
        { "DRIVE_BUILD_DIR", build.string() },
        { "DRIVE_JOBS", "3" },
    };

    std::string const configure = "-S " + clone.string() + " -B " + build.string() + " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo";
    std::string const make = "--build " + build.string() + " --parallel 3 --target tarvik-drive devservice";
    struct Round {
        char const* what;
        std::vector<std::string> cmake; // what cmake was asked, from the start
    };
    Round const rounds[] = {
        { "the first start configures", { configure, make } },
        { "a later one only builds", { configure, make, make } },
    };
    int user = 0;
    for (auto const& round : rounds) {
        SCOPED_TRACE(round.what);
        // A user of their own each time: the service's port, and with it the API base the
        // drives are bound to, differs from one start to the next.
        auto home = folder.path() / ("user-" + std::to_string(++user));
        fs::create_directories(home);
        environment["HOME"] = home.string();
        auto base = home / ".local" / "share" / "tarvik-drive-dev" / "home" / "Tarvik Drive";
        ProgramUnderTest run({ (clone / "scripts" / "run").string() }, environment, std::nullopt, clone.string(), true);
        // One line per drive, the team drive's too.
        ASSERT_TRUE(eventually([&] { return lines_starting(run, "Drive folder: ").size() >= 2; })) << run.errors();
        auto folders = lines_starting(run, "Drive folder: ");
        std::sort(folders.begin(), folders.end());
        ASSERT_EQ(folders.size(), 2u);
        EXPECT_EQ(folders[1], (base / "dev").string());
        EXPECT_TRUE(folders[0].starts_with(base.string() + "/")) << folders[0];
        EXPECT_NE(folders[0].find("Design"), std::string::npos) << folders[0];

        // What is typed reaches the program, whose answer is shown.
        ASSERT_TRUE(run.write_line("call 1 sync_pause {}"));
        EXPECT_TRUE(run.wait_for_line([](std::string const& line) { return line == "reply 1 ok null"; }).has_value())
            << run.errors();
        EXPECT_TRUE(run.wait_for_line([](std::string const& line) { return line.starts_with("event sync://status"); }, 0ms)
                        == std::nullopt)
            << "status events stay hidden";

        run.signal(SIGINT, true);
        EXPECT_TRUE(run.wait(60s).has_value());
        std::vector<std::string> asked;
        for (auto text = testing::read_bytes(calls); !text.empty();) {
            auto end = text.find('\n');
            auto line = text.substr(0, end);
            // Only the start of a configure is checked; its other settings are its own.
            asked.push_back(line.starts_with(configure) ? configure : line);
            text.erase(0, end == std::string::npos ? text.size() : end + 1);
        }
        EXPECT_EQ(asked, round.cmake);
    }
}

}
}

/*
 * Tests the fixture against the real program: a full tour of its helpers, a binary that does not
 * exist, and a program whose standard input closes. The first test uses one service throughout, so
 * its steps depend on order: the sign-in supplies the token and device that later requests use,
 * and ending that device comes last. The third test starts the program by hand, because it must
 * close the pipe without the signal the fixture's destructor sends.
 */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

#include "devservice/dev_service_fixture.h"

namespace drive::dev {
namespace {

// Signal 0 delivers nothing and only checks the pid. A refusal for lack of permission still proves
// the process exists, and so does a zombie, so this turns false only after the child has been
// reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(DevServiceFixture, StartsTheProgramAndLeavesNothingBehind)
{
    // Declared outside the inner block, because they are checked after the fixture in it has been
    // destroyed.
    pid_t pid = -1;
    std::filesystem::path folder;
    {
        auto started = DevServiceFixture::start();
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        auto& service = **started;
        pid = service.pid();
        folder = service.data_folder();
        EXPECT_TRUE(process_exists(pid));
        EXPECT_TRUE(std::filesystem::exists(folder / "service.sqlite"));
        EXPECT_EQ(service.base_url(), "http://127.0.0.1:" + std::to_string(service.port()));

        auto alice = service.sign_in("alice", 120, "Alice's laptop");
        ASSERT_TRUE(alice.has_value()) << alice.error().to_string();
        EXPECT_EQ(alice->expires_in, 120);
        auto personal = service.personal_namespace("alice");
        ASSERT_TRUE(personal.has_value()) << personal.error().to_string();
        // The space and the accented letter exercise the percent-encoding of names in paths, which
        // the next two calls depend on.
        auto spaced = service.sign_in("Anna María");
        ASSERT_TRUE(spaced.has_value()) << spaced.error().to_string();
        EXPECT_TRUE(service.personal_namespace("Anna María").has_value());
        EXPECT_TRUE(service.end_user("Anna María", "account_suspended").has_value());
        EXPECT_FALSE(service.sign_in("a/b").has_value());

        httplib::Client client(service.host(), service.port());
        auto headers = httplib::Headers { { "Authorization", "Bearer " + alice->access_token } };
        auto listed = client.Get("/v1/namespaces", headers);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->status, 200);
        EXPECT_NE(listed->body.find(personal->to_string()), std::string::npos);
        auto devices = client.Get("/v1/me/devices", headers);
        ASSERT_TRUE(devices);
        EXPECT_NE(devices->body.find("Alice's laptop"), std::string::npos);

        auto drive = service.create_team_drive("Acme", "Design", { { "alice", "owner" }, { "bob", "viewer" } });
        ASSERT_TRUE(drive.has_value()) << drive.error().to_string();
        EXPECT_TRUE(service.set_role(drive->namespace_id, "bob", "editor").has_value());
        EXPECT_TRUE(service.set_quota(drive->namespace_id, 1000).has_value());
        EXPECT_TRUE(service.expire_cursors(drive->namespace_id).has_value());
        EXPECT_TRUE(service.purge_trash(drive->namespace_id).has_value());
        // The fallback of -1 makes a failed call differ from a true count of zero.
        EXPECT_EQ(service.waiting_polls(drive->namespace_id).value_or(-1), 0);

        // With times = 1 the rule is used up by the first GET, so the second one below is answered
        // 200 again.
        ASSERT_TRUE(service.add_fault({ .method = "GET", .path = "/v1/me", .status = 503, .code = "busy", .times = 1 }).has_value());
        auto refused = client.Get("/v1/me", headers);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_NE(refused->body.find("\"busy\""), std::string::npos);
        EXPECT_EQ(client.Get("/v1/me", headers)->status, 200);
        // No method and no limit are given, so this hits every request under /v1/me until the
        // faults are cleared. The early drop shows up as a failed result, not as a short body.
        ASSERT_TRUE(service.add_fault({ .path = "/v1/me", .cut_after_bytes = 5 }).has_value());
        EXPECT_FALSE(client.Get("/v1/me", headers));
        ASSERT_TRUE(service.clear_faults().has_value());
        EXPECT_EQ(client.Get("/v1/me", headers)->status, 200);

        ASSERT_TRUE(service.end_device(alice->device_id, "device_revoked").has_value());
        // The same headers that worked a moment ago are now refused, which shows that ending the
        // device reaches tokens already handed out.
        EXPECT_EQ(client.Get("/v1/me", headers)->status, 401);
        auto state = service.device_state(alice->device_id);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ((*state)["endCode"], "device_revoked");
        EXPECT_FALSE(service.end_device(alice->device_id, "nonsense").has_value());
    }
    // The destructor has reaped the child by now, so not even a zombie may answer for this pid.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(DevServiceFixture, ReportsAProgramThatCannotStart)
{
    // The fork succeeds and only execv fails, so the error comes from end of file on the output
    // pipe and not from the 30-second limit.
    auto started = DevServiceFixture::start("/nonexistent/devservice");
    EXPECT_FALSE(started.has_value());
}

TEST(DevServiceFixture, TheProgramEndsWhenItsStandardInputCloses)
{
    // This is what happens to the program when the test process that started it dies.
    auto folder = (std::filesystem::temp_directory_path() / "devservice-stdin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    int input[2];
    int output[2];
    // Close-on-exec matters here: a child holding its own copy of input[1] would not see its input
    // end when the test closes the pipe.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    char const* arguments[] = { DRIVE_DEVSERVICE_BINARY, "--listen", "127.0.0.1:0", "--data", folder.c_str(),
        "--exit-with-stdin", nullptr };
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(arguments[0], const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    char first = 0;
    // Blocks until the first byte arrives, so the input is not closed while the program is still
    // starting up.
    EXPECT_EQ(::read(output[0], &first, 1), 1); // it is up once it prints its address
    ::close(output[0]);
    ::close(input[1]);

    int status = 0;
    // waitpid returns 0 while the program runs. 3000 rounds of 10 ms allow about 30 seconds, and
    // the loop stops early once the child is reaped and `status` is filled.
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still present means the wait ran out, so the program is killed and reaped before the failure
    // is recorded.
    if (process_exists(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "devservice kept running after its standard input closed";
    } else {
        // A clean exit is required: ending through a signal or with a non-zero code fails the
        // test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::filesystem::remove_all(folder);
}

}
}

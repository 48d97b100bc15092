// Conflicts, pause and resume, and faults injected by the development service: every scenario
// shows the documented states meanwhile and ends converged once the fault is lifted.

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/planner/conflict_name.h"
#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

// Drives real runners through trouble and checks both the reported state and the final trees. A
// test seeds or edits files, causes the trouble on the service, by a command or in a drive's own
// files, and waits for the state the runner must report. Most then call `converge`, whose returned
// tree the last checks read. The last number of a `dev::Fault` is how many requests it spoils, so
// such a fault ends by itself; a quota, role or pause has to be lifted by the test. Trouble meant
// for the first sync is set before `start`, trouble meant for a running drive after a first
// `converge`.
class RunnerFaults : public SyncHarness {
protected:
    static bool saw(ClientDrive& drive, SyncState state, SyncReason reason)
    {
        for (auto const& [seen_state, seen_reason] : drive.states())
            if (seen_state == state && seen_reason == reason)
                return true;
        return false;
    }
    std::string changes_path(Uuid ns) const { return "/v1/namespaces/" + ns.to_string() + "/changes"; }
};

TEST_F(RunnerFaults, BothSidesEditedMakesANamedConflictCopy)
{
    auto& laptop = add_drive("alice", "Laptop");
    auto& desktop = add_drive("alice", "Desktop");
    laptop.write("report.txt", "original", false);
    laptop.start();
    desktop.start();
    converge({ &laptop, &desktop });

    // Both drives must have reported the pause before either file is edited. Otherwise one edit
    // could sync to the other computer first, and the second would then simply follow it instead
    // of conflicting.
    for (auto* drive : { &laptop, &desktop }) {
        drive->send(ControlCommand::Pause);
        ASSERT_TRUE(drive->wait_until([](RunnerStatus const& status) { return status.state == SyncState::Paused; }));
    }
    laptop.write("report.txt", "laptop edit");
    desktop.write("report.txt", "desktop edit");
    // Resuming one at a time puts the laptop's edit on the service first, so the desktop resumes
    // with its own edit against a file that has changed remotely.
    laptop.send(ControlCommand::Resume);
    converge({ &laptop });
    desktop.send(ControlCommand::Resume);
    auto server = converge({ &laptop, &desktop });

    auto date = conflict_name_context("Desktop").date;
    std::string copy;
    for (auto const& [path, value] : server)
        if (path.find("conflicted copy") != std::string::npos)
            copy = path;
    // Stops here because the copy's path is read from disk below.
    ASSERT_FALSE(copy.empty()) << describe_tree(server);
    EXPECT_NE(copy.find(date), std::string::npos) << copy;
    // Either device's name will do: the test does not fix which edit is moved aside.
    EXPECT_TRUE(copy.find("Desktop") != std::string::npos || copy.find("Laptop") != std::string::npos) << copy;
    // A set ignores which file holds which edit, yet still fails if one was lost: two files with
    // the same content would leave a single element.
    std::set<std::string> contents { laptop.read("report.txt"), laptop.read(copy) };
    EXPECT_EQ(contents, (std::set<std::string> { "laptop edit", "desktop edit" }));
    // Summed because the conflict may be counted on either drive.
    EXPECT_GE(desktop.status().conflicts + laptop.status().conflicts, 1u);
}

TEST_F(RunnerFaults, StartedPausedRunsNothingUntilResumed)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("waiting.txt", "later", false);
    laptop.start(true);
    // Starting paused must look like a pause the user asked for, unlike the pauses for quota or a
    // read-only role, which carry their own reasons.
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) {
        return status.state == SyncState::Paused && status.reason == SyncReason::User;
    }));
    // A paused runner runs no cycle, so nothing can have reached the service.
    EXPECT_TRUE(server_tree(laptop.api(), laptop.ns()).empty());
    laptop.send(ControlCommand::Resume);
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("waiting.txt"));
}

TEST_F(RunnerFaults, StopWhilePausedEndsWithoutACycle)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("never.txt", "never", false);
    laptop.start(true);
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Paused; }));
    // Linux limits a thread name to 16 bytes with its terminating zero, so the expected names are
    // cut to 15. "sync-" leaves room for 10 characters of the namespace id, "sync-poll-" for 5.
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(laptop.threads().worker.native_handle(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), ("sync-" + laptop.ns().to_string()).substr(0, 15));
    ASSERT_EQ(pthread_getname_np(laptop.threads().poller.native_handle(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), ("sync-poll-" + laptop.ns().to_string()).substr(0, 15));
    // A paused runner has to leave its wait on a stop and report an ordinary end; the empty tree
    // below shows that it ran no last cycle on the way out.
    EXPECT_EQ(laptop.stop(), int(RunnerResult::Stopped));
    EXPECT_TRUE(server_tree(laptop.api(), laptop.ns()).empty());
}

TEST_F(RunnerFaults, OfflineWhileTheServiceFailsThenConverged)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("file.txt", "file", false);
    // The runner's first request is its bootstrap snapshot; the watcher sends nothing before it,
    // and the test reads the service's tree only after the runner reported offline.
    must(service().add_fault(dev::Fault { "GET", "/v1/namespaces/" + laptop.ns().to_string() + "/snapshot", 503, "unavailable", {}, 0,
                                 std::nullopt, 0, 1 }),
        "fault");
    laptop.start();
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Offline; }));
    EXPECT_TRUE(laptop.status().message.has_value());
    // The fault covered one request, so there is nothing to lift before the drive can recover.
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("file.txt"));
}

// The service's own words reach the status line only as one short line of plain text.
TEST_F(RunnerFaults, AServiceDetailIsShownShortAndWithoutControlCharacters)
{
    auto& laptop = add_drive("alice", "Laptop");
    // Escape, carriage return, line feed and bell: the escapes must vanish, and the line break
    // must become one space, as the expected text below shows.
    std::string detail = "\x1b[2J\x1b[31mwiped\r\nline two\x07";
    // Adds 500 times 8 bytes, 4000 in all, far beyond the 300 the message must stay under.
    for (int i = 0; i < 500; ++i)
        detail += " padding";
    must(service().add_fault(dev::Fault { "GET", "/v1/namespaces/" + laptop.ns().to_string() + "/snapshot", 400, "bad_request", detail,
                                 0, std::nullopt, 0, 1 }),
        "fault");
    laptop.start();
    // A 400 is shown as an error, where the 503 of the previous test counts as being offline.
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Error; }));
    auto message = laptop.status().message.value_or("");
    EXPECT_NE(message.find("[2J[31mwiped line two padding"), std::string::npos) << message;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would be taken for control characters.
    for (char c : message)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << message;
    EXPECT_LT(message.size(), 300u) << message;
    converge({ &laptop });
}

TEST_F(RunnerFaults, ServerErrorsAndCutBodiesEndConverged)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.start();
    converge({ &laptop });

    must(service().add_fault(dev::Fault { "GET", changes_path(laptop.ns()), 503, "unavailable", {}, 0, std::nullopt, 0, 2 }), "fault");
    must(service().add_fault(dev::Fault { "POST", "/v1/namespaces/" + laptop.ns().to_string() + "/revisions", 500, "internal", {}, 0,
                                 std::nullopt, 0, 1 }),
        "fault");
    laptop.write("during outage.bin", pattern_bytes(700 * 1024, 3));
    converge({ &laptop });

    // A second computer whose block downloads are cut short twice.
    must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 0, {}, {}, 0, size_t(1000), 0, 2 }), "fault");
    // Added once the file is on the service, so its content has to come through the spoiled
    // downloads.
    auto& desktop = add_drive("alice", "Desktop");
    desktop.start();
    converge({ &laptop, &desktop });
    // The same size and seed give the same bytes again, so a short or wrongly joined file would
    // show.
    EXPECT_EQ(desktop.read("during outage.bin"), pattern_bytes(700 * 1024, 3));
}

TEST_F(RunnerFaults, ExpiredCursorIsRecoveredFrom)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("before.txt", "before", false);
    laptop.start();
    // The drive has to have synced once to hold a cursor that can expire.
    converge({ &laptop });
    must(service().expire_cursors(laptop.ns()), "expire");
    // Made through the API, not in the laptop's folder, so the runner learns of it only by getting
    // past the expired cursor.
    make_folder(laptop.api(), laptop.ns(), laptop.ns(), "after expiry");
    laptop.write("local.txt", "local");
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("after expiry"));
    EXPECT_TRUE(server.contains("local.txt"));
}

TEST_F(RunnerFaults, QuotaPausesUploadsUntilLifted)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.start();
    converge({ &laptop });
    must(service().set_quota(laptop.ns(), 1000), "quota");
    laptop.write("too big.bin", pattern_bytes(64 * 1024, 4));
    // The refused upload stays counted while the drive is paused: 65536 bytes against a quota of
    // 1000.
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) {
        return status.state == SyncState::Paused && status.reason == SyncReason::QuotaExceeded && status.uploads == 1;
    }));
    must(service().set_quota(laptop.ns(), std::nullopt), "lift quota");
    // Sent after the quota is lifted, or the retry could meet the old limit. This pause is not the
    // user's, so the command is a retry, not `Resume`.
    laptop.send(ControlCommand::RetryRefresh);
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("too big.bin"));
}

TEST_F(RunnerFaults, ReadOnlyDriveHoldsRemoteWritesUntilLifted)
{
    auto team = must(service().create_team_drive("Acme", "Team", { { "alice", "editor" } }), "team");
    auto& laptop = add_drive("alice", "Laptop", team.namespace_id);
    laptop.start();
    converge({ &laptop });
    // Lowered only after the first sync, so the role changes under a running drive.
    must(service().set_role(team.namespace_id, "alice", "viewer"), "viewer");
    laptop.write("refused.txt", "no");
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) {
        return status.state == SyncState::Paused && status.reason == SyncReason::ReadOnly;
    }));
    // Equal counts mean that the role holds back all the pending work.
    EXPECT_EQ(laptop.status().blocked, laptop.status().pending);
    must(service().set_role(team.namespace_id, "alice", "editor"), "editor");
    laptop.send(ControlCommand::RetryRefresh);
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("refused.txt"));
}

// A service whose secure connection fails (here: one that does not speak TLS at all) is no
// passing outage: the drive shows the error instead of "offline" and does not wait it out as one.
TEST_F(RunnerFaults, ATlsFailureIsAnErrorNotOffline)
{
    auto device = sign_in("alice");
    // Same host and port under the https scheme, so the connection is made but the TLS handshake
    // fails.
    std::string https_base = "https://" + service().host() + ":" + std::to_string(service().port());
    device.client = ApiClient::create(https_base, transport(), device.tokens);
    // Copied first, because `device` is moved from in the next statement.
    auto ns = device.personal;
    m_drives.push_back(std::make_unique<ClientDrive>(std::move(device), ns, base(), "Laptop"));
    auto& laptop = *m_drives.back();
    laptop.start();
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Error; }));
    auto message = laptop.status().message.value_or("");
    EXPECT_TRUE(message.starts_with("secure connection failed: ")) << message;
    // Looks through the recorded states, since a brief "offline" before the error would not show
    // in the current status.
    for (auto const& [state, reason] : laptop.states())
        EXPECT_NE(state, SyncState::Offline);
}

// A drive whose state database was damaged while it was stopped starts again, reports the damage
// once, and syncs as on its first run: every file, edited on this computer or on another while
// it was stopped, ends up on both sides; nothing is deleted.
TEST_F(RunnerFaults, ADamagedStoreIsSetAsideAndTheDriveMergesWithoutLosingAFile)
{
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> damage;
    } const cases[] = {
        { "not a database", [](std::filesystem::path const& path) {
             // Opening for both reading and writing keeps the existing content; for writing alone
             // it would empty the file. Only the first 100 bytes, SQLite's header, are
             // overwritten.
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             file << std::string(100, 'x');
         } },
        { "an empty file", [](std::filesystem::path const& path) { std::filesystem::resize_file(path, 0); } },
        { "damaged pages", [](std::filesystem::path const& path) {
             auto const size = std::filesystem::file_size(path);
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             // The first 4096 bytes stay intact, so the header still looks valid and the damage
             // lies in what follows. A file of 40960 bytes gets 36864 bytes of filler; it must be
             // longer than 4096 for the subtraction to hold.
             file.seekp(4096);
             file << std::string(size - 4096, '\x55');
         } },
    };
    int round = 0;
    for (auto const& [name, damage] : cases) {
        SCOPED_TRACE(name);
        // Gives each round its own user and contents, so that nothing from an earlier round can
        // satisfy a check.
        auto const tag = std::to_string(++round);
        auto& laptop = add_drive("user" + tag, "Laptop");
        auto& desktop = add_drive("user" + tag, "Desktop");
        laptop.write("kept.txt", "kept " + tag, false);
        laptop.write("mine.txt", "mine " + tag, false);
        laptop.write("shared.txt", "shared " + tag, false);
        laptop.start();
        desktop.start();
        converge({ &laptop, &desktop });
        ASSERT_EQ(laptop.stop(), int(RunnerResult::Stopped));

        // While the laptop is stopped: edits on both sides, then its database is damaged.
        desktop.write("shared.txt", "shared, edited on the desktop " + tag);
        desktop.write("theirs.txt", "theirs " + tag);
        // Puts the desktop's edits on the service before the laptop starts again.
        converge({ &desktop });
        laptop.write("mine.txt", "mine, edited on the laptop " + tag, false);
        laptop.write("new.txt", "new on the laptop " + tag, false);
        damage(laptop.store_path());

        laptop.start();
        auto server = converge({ &laptop, &desktop });
        // Compared by content hash, not by path, because a merge without the old database may keep
        // a version under another name.
        std::set<std::string> stored;
        for (auto const& [path, hash] : server)
            stored.insert(hash);
        for (std::string const& content : { "kept " + tag, "mine, edited on the laptop " + tag, "new on the laptop " + tag,
                 "shared, edited on the desktop " + tag, "theirs " + tag }) {
            EXPECT_TRUE(stored.contains(blake3_of(content).to_hex())) << "lost: " << content << "\n" << describe_tree(server);
        }
        EXPECT_TRUE(server.contains("kept.txt")) << describe_tree(server);
        EXPECT_TRUE(std::filesystem::exists(laptop.store_path().string() + ".bad"));
        auto const errors = laptop.status().errors;
        // Must hold before the first entry is read.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].message.find("set aside"), std::string::npos) << errors[0].message;
        // The harness keeps the drives of past rounds, so both are stopped before the next round
        // begins.
        laptop.stop();
        desktop.stop();
    }
}

}
}

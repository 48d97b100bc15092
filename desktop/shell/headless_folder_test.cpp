// A drive's folder gone or replaced behind tarvik-drive's back, the whole program against the
// development service: whatever stands at the folder's path, the service keeps every file the
// drive synced.

#include <gtest/gtest.h>

#include "tests/support/file_bytes.h"
#include "tests/support/headless_program_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramUnderTest;
using test::eventually;
using testing::must;
using testing::TreeListing;

std::string hash_of(std::string_view bytes) { return blake3_of(bytes).to_hex(); }

class HeadlessFolder : public test::HeadlessProgram {
protected:
    void SetUp() override
    {
        HeadlessProgram::SetUp();
        if (HasFatalFailure())
            return;
        m_session = must(service().sign_in("dev"), "sign in");
        m_ns = must(service().personal_namespace("dev"), "personal");
        m_web = std::make_unique<testing::Device>(sign_in("dev"));
    }

    // The first start: signs in, syncs a.txt and docs/b.txt, quits. What the service then holds.
    TreeListing first_sync()
    {
        auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, test::session_json(m_session));
        auto folder = folder_line(*program, m_ns, "up_to_date");
        EXPECT_EQ(folder, drive_folder()) << program->errors();
        testing::write_bytes(drive_folder() / "a.txt", "alpha");
        testing::write_bytes(drive_folder() / "docs" / "b.txt", "beta");
        TreeListing expected { { "a.txt", hash_of("alpha") }, { "docs", "folder" }, { "docs/b.txt", hash_of("beta") } };
        EXPECT_TRUE(eventually([&] { return server() == expected; })) << testing::describe_tree(server());
        quit(*program);
        return expected;
    }

    std::unique_ptr<ProgramUnderTest> start(bool interactive = false) { return launch({ "--headless" }, std::nullopt, false, interactive); }
    static void quit(ProgramUnderTest& program)
    {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(60s), 0) << program.errors();
    }

    // Whether the program reports the drive in error for its missing folder. It keeps trying
    // after that, and a plan made from the folder would run on one of its next tries: the
    // program is given a few of them before the caller looks at the service.
    bool says_missing(ProgramUnderTest& program)
    {
        bool said = folder_line(program, m_ns, "error").has_value()
            && program.wait_for_line([](std::string const& line) {
                   return line.starts_with("event sync://status ") && line.find("\"The folder for dev is missing\"") != std::string::npos;
               }, 60s).has_value();
        std::this_thread::sleep_for(3s);
        return said;
    }

    fs::path drive_folder() const { return home() / "Tarvik Drive" / "dev"; }
    TreeListing server() const { return testing::server_tree(*m_web->client, m_ns); }

    dev::DevSession m_session;
    Uuid m_ns;
    std::unique_ptr<testing::Device> m_web;
};

enum class Loss {
    DeletedWhileStopped,
    DeletedWhileRunning,
    ReplacedByAnEmptyFolder,
};

class HeadlessFolderLoss : public HeadlessFolder, public ::testing::WithParamInterface<Loss> { };

// The folder deleted while the program was stopped, deleted while it ran (and the program then
// started again), or moved away and an empty folder made in its place: the drive is in error,
// saying its folder is missing, and no folder is made; the service keeps both files. Putting
// the folder back, or turning the drive off and on, brings the drive back.
TEST_P(HeadlessFolderLoss, TheServiceKeepsEveryFileAndTheDriveSaysItsFolderIsMissing)
{
    auto synced = first_sync();
    auto moved = m_folder.path() / "moved";
    switch (GetParam()) {
    case Loss::DeletedWhileStopped:
        fs::remove_all(drive_folder());
        break;
    case Loss::DeletedWhileRunning: {
        auto running = start();
        ASSERT_TRUE(folder_line(*running, m_ns, "up_to_date").has_value()) << running->errors();
        fs::remove_all(drive_folder());
        EXPECT_TRUE(says_missing(*running)) << running->errors();
        quit(*running);
        break;
    }
    case Loss::ReplacedByAnEmptyFolder:
        fs::rename(drive_folder(), moved);
        fs::create_directory(drive_folder());
        break;
    }

    auto program = start(true);
    EXPECT_TRUE(says_missing(*program)) << program->errors();
    EXPECT_EQ(server(), synced);
    if (GetParam() == Loss::ReplacedByAnEmptyFolder) {
        EXPECT_TRUE(fs::is_empty(drive_folder()));
        quit(*program);
        // The user puts the folder back: the drive goes on with it.
        fs::remove(drive_folder());
        fs::rename(moved, drive_folder());
        program = start();
        ASSERT_TRUE(folder_line(*program, m_ns, "up_to_date").has_value()) << program->errors();
        testing::write_bytes(drive_folder() / "after.txt", "after");
        EXPECT_TRUE(eventually([&] { return server().contains("after.txt"); })) << testing::describe_tree(server());
    } else {
        EXPECT_FALSE(fs::exists(drive_folder())) << "no folder is made in its place";
        // The user turns the drive off and on: it is downloaded afresh.
        auto drive = "{\"namespaceId\":\"" + m_ns.to_string() + "\",\"enabled\":";
        EXPECT_EQ(call(*program, "sync_set_drive", drive + "false,\"keep\":true}"), "ok null");
        EXPECT_EQ(call(*program, "sync_set_drive", drive + "true}"), "ok null");
        EXPECT_TRUE(eventually([&] {
            return testing::read_bytes(drive_folder() / "docs" / "b.txt") == "beta" && testing::read_bytes(drive_folder() / "a.txt") == "alpha";
        })) << program->errors();
    }
    quit(*program);
    auto kept = server();
    for (auto const& [path, hash] : synced)
        EXPECT_EQ(kept[path], hash) << path;
}

INSTANTIATE_TEST_SUITE_P(Losses, HeadlessFolderLoss,
    ::testing::Values(Loss::DeletedWhileStopped, Loss::DeletedWhileRunning, Loss::ReplacedByAnEmptyFolder),
    [](::testing::TestParamInfo<Loss> const& info) {
        switch (info.param) {
        case Loss::DeletedWhileStopped:
            return "DeletedWhileStopped";
        case Loss::DeletedWhileRunning:
            return "DeletedWhileRunning";
        case Loss::ReplacedByAnEmptyFolder:
            return "ReplacedByAnEmptyFolder";
        }
        return "";
    });

// The folder replaced, while the program was stopped, by an older copy of itself (a backup put
// back) in which one file was edited since: the service keeps every file as it had it, and the
// copy's versions that differ from it arrive beside them as conflicted copies.
TEST_F(HeadlessFolder, AnOlderCopyPutBackKeepsEveryFileAndMergesItsEditsAsConflictedCopies)
{
    first_sync();
    auto backup = m_folder.path() / "backup";
    fs::copy(drive_folder(), backup, fs::copy_options::recursive);

    auto program = start();
    ASSERT_TRUE(folder_line(*program, m_ns, "up_to_date").has_value()) << program->errors();
    testing::write_bytes(drive_folder() / "a.txt", "alpha, edited later");
    testing::write_bytes(drive_folder() / "c.txt", "made later");
    ASSERT_TRUE(eventually([&] { return server().contains("c.txt") && server()["a.txt"] == hash_of("alpha, edited later"); }));
    quit(*program);
    auto before = server();

    fs::remove_all(drive_folder());
    fs::rename(backup, drive_folder());
    testing::write_bytes(drive_folder() / "docs" / "b.txt", "beta, edited in the copy");
    program = start();
    // Each of the copy's own versions arrives beside the service's, in the same folder.
    auto copied = [&](TreeListing const& tree, std::string const& folder, std::string const& bytes) {
        return std::any_of(tree.begin(), tree.end(), [&](auto const& entry) {
            auto slash = entry.first.rfind('/');
            auto parent = slash == std::string::npos ? std::string() : entry.first.substr(0, slash);
            return parent == folder && entry.second == hash_of(bytes);
        });
    };
    EXPECT_TRUE(eventually([&] {
        auto tree = server();
        return copied(tree, "", "alpha") && copied(tree, "docs", "beta, edited in the copy");
    })) << testing::describe_tree(server());
    auto after = server();
    for (auto const& [path, hash] : before)
        EXPECT_EQ(after[path], hash) << path << "\n" << testing::describe_tree(after);
    EXPECT_EQ(after.size(), before.size() + 2) << testing::describe_tree(after);
    EXPECT_TRUE(eventually([&] {
        return testing::read_bytes(drive_folder() / "c.txt") == "made later"
            && testing::read_bytes(drive_folder() / "a.txt") == "alpha, edited later";
    }));
    quit(*program);
}

}
}

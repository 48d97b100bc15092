/*
 * Checks three pieces of the shell without opening a window: the API base read from the
 * environment, the lock that admits one instance per folder, and the text lines written when the
 * program runs headless. The line test feeds successive sync states into one FolderLines and
 * compares the whole output at the end, so the order of its calls matters.
 */
#include "desktop/shell/core_state.h"

#include <gtest/gtest.h>

#include "desktop/shell/headless_app.h"
#include "desktop/shell/instance_lock.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

TEST(ApiBase, FromTheEnvironmentWithoutTrailingSlashes)
{
    struct Case {
        std::optional<std::string> variable;
        std::string base;
    };
    // An empty variable and one of slashes alone both give the empty base; the built-in one stands
    // in only when the variable is unset or is not valid UTF-8. One bad byte rejects the whole
    // value, not just its tail.
    for (auto const& [variable, base] : std::vector<Case> {
             { "http://127.0.0.1:8787", "http://127.0.0.1:8787" },
             { "https://api.example.test///", "https://api.example.test" },
             { "///", "" },
             { "", "" },
             { std::nullopt, std::string(built_in_api_base) },
             { std::string("https://api.example.test/\xff"), std::string(built_in_api_base) },
         }) {
        test::ScopedEnvironment environment("DRIVE_API_URL", variable);
        EXPECT_EQ(api_base_from_environment(), base) << variable.value_or("(unset)");
    }
}

TEST(InstanceLock, OneHolderAtATimeAndNeverThroughALink)
{
    test::TemporaryFolder folder;
    {
        auto first = InstanceLock::acquire(folder.path());
        ASSERT_TRUE(first.has_value());
        // The second attempt comes from the same process, so the lock must also conflict between
        // two holders within one process.
        auto second = InstanceLock::acquire(folder.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().message(), "already running");
    }
    EXPECT_TRUE(InstanceLock::acquire(folder.path()).has_value()) << "let go with its holder";

    test::TemporaryFolder linked;
    // The link dangles on purpose: an acquire that followed it would create "elsewhere", which the
    // last check would find.
    fs::create_symlink(folder.path() / "elsewhere", linked.path() / "instance.lock");
    auto refused = InstanceLock::acquire(linked.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

TEST(FolderLines, OneLinePerChangeOfStateOrFolder)
{
    auto* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    auto output = std::make_shared<LineOutput>(stream);
    FolderLines lines(output);
    auto row = [](std::string ns, SyncState state, std::string folder) {
        NamespaceStatus status;
        status.namespace_id = std::move(ns);
        status.state = state;
        status.folder = std::move(folder);
        return status;
    };
    SyncStatus status;
    status.namespaces = { row("a", SyncState::Starting, "/h/A"), row("b", SyncState::NotSynced, "") };
    lines(status);
    // Nothing changed since the first call, so no line is expected.
    lines(status);
    status.namespaces[0].state = SyncState::UpToDate;
    status.namespaces[0].uploads = 3;
    lines(status);
    // Upload counts are not part of a line: going from 3 back to 0 writes nothing.
    status.namespaces[0].uploads = 0;
    lines(status);
    // Namespaces that disappear write no line either; when "a" comes back with another folder, it
    // gets one.
    status.namespaces = {};
    lines(status);
    status.namespaces = { row("a", SyncState::UpToDate, "/h/A B") };
    lines(status);

    HeadlessAppEvents events(output);
    EXPECT_TRUE(events.emit("session://wiped", "{}"));
    EXPECT_FALSE(events.has_main_window());
    std::optional<std::string> answer;
    // The answer is captured by reference and compared right after the call, so the callback has
    // to run before the call returns.
    events.clear_web_view_cache([&](std::optional<std::string> error) { answer = std::move(error); });
    EXPECT_EQ(answer, "no window");

    std::rewind(stream);
    std::string text;
    // An int keeps EOF distinct from the byte 0xFF.
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream))
        text.push_back(char(c));
    std::fclose(stream);
    EXPECT_EQ(text,
        "folder a starting /h/A\n"
        "folder b not_synced \n"
        "folder a up_to_date /h/A\n"
        "folder a up_to_date /h/A B\n"
        "event session://wiped {}\n");
}

}
}

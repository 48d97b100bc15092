// Trees this drive cannot follow and items that can never sync, against the development
// service: no local byte is lost, and nothing waits unseen as "pending" for ever.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/planner/conflict_name.h"
#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

// A service that reports some nodes otherwise than it holds them: every node record in its
// answers whose id has a rewrite is changed by it, as a broken or hostile service would send it.
class RewritingTransport final : public HttpTransport {
public:
    explicit RewritingTransport(std::shared_ptr<HttpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        auto response = m_inner->send(std::move(request));
        std::lock_guard guard(m_lock);
        if (m_rewrites.empty() || !response || response->body.empty())
            return response;
        auto value = parse_json(response->body);
        if (value && rewrite(*value))
            response->body = value->dump();
        return response;
    }

    void rewrite_node(Uuid const& id, std::function<void(Json&)> change)
    {
        std::lock_guard guard(m_lock);
        m_rewrites[id.to_string()] = std::move(change);
    }

private:
    // Guarded by m_lock.
    bool rewrite(Json& value)
    {
        bool changed = false;
        if (value.is_object()) {
            if (auto id = value.find("id"); id != value.end() && id->is_string()) {
                if (auto found = m_rewrites.find(id->get<std::string>()); found != m_rewrites.end()) {
                    found->second(value);
                    changed = true;
                }
            }
            for (auto& [key, item] : value.items())
                changed = rewrite(item) || changed;
        } else if (value.is_array()) {
            for (auto& item : value)
                changed = rewrite(item) || changed;
        }
        return changed;
    }

    std::shared_ptr<HttpTransport> m_inner;
    std::mutex m_lock;
    std::map<std::string, std::function<void(Json&)>> m_rewrites; // guarded by m_lock
};

class RunnerTrees : public SyncHarness {
protected:
    // Waits until `drive` reports up to date with nothing queued and the service's tree passes
    // `done`; gives the last tree seen either way.
    TreeListing await_server(ClientDrive& drive, std::function<bool(TreeListing const&)> const& done,
        std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool settled = drive.wait_until([](RunnerStatus const& status) { return idle(status); }, std::chrono::seconds(1));
            auto server = server_tree(drive.api(), drive.ns());
            if ((settled && done(server)) || std::chrono::steady_clock::now() >= deadline)
                return server;
            drive.send(ControlCommand::Wake);
        }
    }

    static void pause(ClientDrive& drive)
    {
        drive.send(ControlCommand::Pause);
        ASSERT_TRUE(drive.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Paused; }));
    }

    // A small new file at the top of the drive, as another computer makes it.
    static void put_top_file(ApiClient const& api, Uuid ns, std::string const& name, std::string const& bytes)
    {
        Content content { { bytes } };
        auto plan = must(api.find_missing_blocks(ns, content.distinct(), ns), "missing blocks");
        for (auto const& hash : plan.missing)
            must(api.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put block");
        must(api.commit_revision(ns, content.commit(plan.upload_session_id, new_id(), ns, name, std::nullopt)), "commit");
    }

    static RemoteNode child_named(ApiClient const& api, Uuid ns, Uuid folder, std::string const& name)
    {
        auto page = must(api.list_children(ns, folder, std::nullopt, 500), "children");
        for (auto const& node : page.nodes)
            if (node.node.name == name)
                return node;
        throw std::runtime_error("no child named " + name);
    }
};

// Another device moves a folder under a name this drive never syncs while this drive has
// unsynced edits in it: the folder stays here as a conflicted copy, and everything in it (the
// edit, a new file, untouched files, a subfolder) reaches the service under the copy.
TEST_F(RunnerTrees, AFolderMovedOutOfViewKeepsEveryLocalByteAsACopy)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("f/a.txt", "a", false);
    laptop.write("f/sub/b.txt", "b", false);
    laptop.start();
    converge({ &laptop });
    pause(laptop);
    laptop.write("f/a.txt", "edited here");
    laptop.write("f/new.txt", "new here");

    auto web = sign_in("alice");
    auto ns = laptop.ns();
    auto hidden = must(web.client->create_folder(ns, ApiCreateFolder { new_id(), ns, "~$hidden" }), "hide").node;
    auto folder = child_named(*web.client, ns, ns, "f");
    must(web.client->update_node(ns, folder.node.id, ApiUpdateNode { folder.node.version, std::nullopt, hidden.id }), "move");
    laptop.send(ControlCommand::Resume);

    auto copy = conflict_name("f", conflict_name_context("Laptop"));
    auto server = await_server(laptop, [&](TreeListing const& tree) { return tree.contains(copy + "/sub/b.txt"); });
    EXPECT_EQ(server[copy + "/a.txt"], blake3_of(std::string_view("edited here")).to_hex()) << describe_tree(server);
    EXPECT_EQ(server[copy + "/new.txt"], blake3_of(std::string_view("new here")).to_hex());
    EXPECT_EQ(server[copy + "/sub/b.txt"], blake3_of(std::string_view("b")).to_hex());
    auto status = laptop.status();
    EXPECT_EQ(status.pending, 0u);
    EXPECT_TRUE(status.errors.empty()) << status.errors.front().path << ": " << status.errors.front().message;
    EXPECT_EQ(laptop.read(copy + "/a.txt"), "edited here");
}

// Items that can never sync as they are: each is a problem with its path and a reason, counted
// as blocked rather than pending, and the drive does not claim to be up to date.
TEST_F(RunnerTrees, ItemsThatCannotSyncAreProblemsNotPending)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("linked/inside.txt", "inside", false);
    laptop.start();
    converge({ &laptop });
    pause(laptop);

    // What this computer holds in the way.
    auto elsewhere = laptop.outside("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_symlink(elsewhere / "nothing", laptop.disk("taken by a link"));
    ASSERT_EQ(::mkfifo(laptop.disk("taken by a fifo").c_str(), 0600), 0);
    std::filesystem::remove_all(laptop.disk("linked"));
    std::filesystem::create_directory_symlink(elsewhere, laptop.disk("linked"));
    laptop.write("bad:name/kept.txt", "kept", false);
    // What the service holds that cannot come here.
    auto web = sign_in("alice");
    for (std::string name : { "taken by a link", "taken by a fifo", "back\\slash" })
        put_top_file(*web.client, laptop.ns(), name, name);
    laptop.send(ControlCommand::Resume);
    laptop.local_change();

    std::vector<std::string> const stuck { "back\\slash", "bad:name", "linked", "taken by a fifo", "taken by a link" };
    auto listed = [&](RunnerStatus const& status) {
        std::set<std::string> paths;
        for (auto const& item : status.errors)
            paths.insert(item.path);
        return std::all_of(stuck.begin(), stuck.end(), [&](auto const& path) { return paths.contains(path); });
    };
    bool settled = laptop.wait_until([&](RunnerStatus const& status) { return listed(status) && status.pending == 0; },
        std::chrono::seconds(60));
    auto status = laptop.status();
    std::string shown;
    for (auto const& item : status.errors)
        shown += "  " + item.path + ": " + item.message + "\n";
    EXPECT_TRUE(settled) << "pending " << status.pending << ", problems:\n" << shown;
    EXPECT_EQ(status.blocked, 3u) << shown; // the three downloads with nowhere to go
    EXPECT_NE(status.state, SyncState::UpToDate);
    for (auto const& item : status.errors)
        EXPECT_FALSE(item.message.empty()) << item.path;
    // Nothing this computer holds was taken for a deletion.
    auto server = server_tree(laptop.api(), laptop.ns());
    EXPECT_TRUE(server.contains("linked/inside.txt")) << describe_tree(server);
}

// A file this device has, renamed by the service to a name no file here can have: the file stays
// as it is, blocked with its reason, and the drive says items cannot sync instead of showing the
// rename as pending for ever (as a device that never had the file shows it).
TEST_F(RunnerTrees, AServiceRenameToANameThisComputerCannotHoldIsBlocked)
{
    std::string const names[] = { "..", ".", "a/b", std::string(300, 'n') };
    auto rewriting = std::make_shared<RewritingTransport>(std::make_shared<DesktopTransport>(must(api_client(transport_settings()), "transport")));
    auto& laptop = add_drive_through("Laptop", rewriting);
    for (size_t index = 0; index < std::size(names); ++index)
        laptop.write("file-" + std::to_string(index), "content " + std::to_string(index), false);
    laptop.start();
    converge({ &laptop });

    auto web = sign_in("alice");
    for (size_t index = 0; index < std::size(names); ++index) {
        auto file = child_named(*web.client, laptop.ns(), laptop.ns(), "file-" + std::to_string(index));
        rewriting->rewrite_node(file.node.id, [name = names[index]](Json& node) { node["name"] = name; });
        must(web.client->update_node(laptop.ns(), file.node.id, ApiUpdateNode { file.node.version, "renamed-" + std::to_string(index), std::nullopt }),
            "rename");
    }
    laptop.send(ControlCommand::RetryRefresh);

    auto blocked = [&](RunnerStatus const& status) {
        return status.blocked == std::size(names) && status.pending == 0 && status.errors.size() == std::size(names);
    };
    bool settled = laptop.wait_until(blocked, std::chrono::seconds(60));
    auto status = laptop.status();
    EXPECT_TRUE(settled) << "pending " << status.pending << ", blocked " << status.blocked << ", problems " << status.errors.size();
    EXPECT_EQ(status.state, SyncState::Error);
    EXPECT_EQ(status.message, std::to_string(std::size(names)) + " items cannot sync");
    for (size_t index = 0; index < std::size(names); ++index) {
        auto path = "file-" + std::to_string(index);
        EXPECT_EQ(laptop.read(path), "content " + std::to_string(index)) << "kept as it is";
        auto item = std::find_if(status.errors.begin(), status.errors.end(), [&](StatusItem const& problem) { return problem.path == path; });
        ASSERT_NE(item, status.errors.end()) << path;
        EXPECT_EQ(item->message, "the name cannot be used on this computer");
    }
}

// A file whose folder on the service became an id the service does not list, edited here: the
// edit cannot go up while nobody can tell where the file is, so it is kept here, blocked with its
// reason, and the drive does not say it is up to date.
TEST_F(RunnerTrees, AnEditToAFileTheServicesTreeNoLongerReachesIsBlocked)
{
    auto rewriting = std::make_shared<RewritingTransport>(std::make_shared<DesktopTransport>(must(api_client(transport_settings()), "transport")));
    auto& laptop = add_drive_through("Laptop", rewriting);
    laptop.write("notes.txt", "first", false);
    laptop.write("other.txt", "other", false);
    laptop.start();
    converge({ &laptop });

    auto web = sign_in("alice");
    auto file = child_named(*web.client, laptop.ns(), laptop.ns(), "notes.txt");
    auto unknown = new_id().to_string();
    rewriting->rewrite_node(file.node.id, [unknown](Json& node) { node["parentId"] = unknown; });
    must(web.client->update_node(laptop.ns(), file.node.id, ApiUpdateNode { file.node.version, "renamed.txt", std::nullopt }), "rename");
    laptop.write("notes.txt", "edited here");

    auto shown = [&](RunnerStatus const& status) {
        return status.blocked == 1 && status.pending == 0 && status.errors.size() == 1 && status.errors[0].path == "notes.txt";
    };
    bool settled = laptop.wait_until(shown, std::chrono::seconds(60));
    auto status = laptop.status();
    EXPECT_TRUE(settled) << "state " << int(status.state) << ", pending " << status.pending << ", blocked " << status.blocked
                         << ", problems " << status.errors.size();
    EXPECT_EQ(status.state, SyncState::Error);
    EXPECT_EQ(status.message, "1 item cannot sync");
    EXPECT_EQ(laptop.read("notes.txt"), "edited here");
    EXPECT_EQ(server_tree(*web.client, laptop.ns())["renamed.txt"], blake3_of(std::string_view("first")).to_hex());
}

}
}

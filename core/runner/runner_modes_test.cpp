// Runners in modes 1 and 2 through the development service: imports and discards carried out by
// the cycle, eviction under a shared cache limit, and a read-only drive built from its pins.

#include <gtest/gtest.h>

#include "tests/support/sync_harness.h"
#include "core/store/intents.h"

namespace drive::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kib = 1024;

class RunnerModes : public SyncHarness {
protected:
    static std::function<void(RunnerConfig&)> in_mode(DriveMode mode, std::shared_ptr<CacheAccounting> accounting = nullptr)
    {
        return [=](RunnerConfig& config) {
            config.mode = mode;
            config.cache_accounting = accounting;
        };
    }

    static std::string hex(std::string const& bytes) { return blake3_of(bytes).to_hex(); }

    // The live node named `name` on the service (names are unique in these tests).
    static Uuid id_of(ClientDrive const& drive, std::string const& name)
    {
        auto page = must(drive.api().list_snapshot(drive.ns(), std::nullopt, 500), "snapshot");
        for (auto const& node : page.nodes)
            if (node.node.name == name && !node.trashed)
                return node.node.id;
        ADD_FAILURE() << "no node " << name;
        throw std::runtime_error("no node");
    }

    // Queues an import of a new file outside the drive holding `content` (none: no source file).
    static Import queue_import(Store& store, ClientDrive const& drive, std::string const& name,
        std::optional<std::string> const& content, std::vector<std::string> folders = {})
    {
        Import import;
        import.id = new_id();
        import.parent_id = drive.ns();
        import.name = name;
        import.source = drive.outside(import.id.to_string()).string();
        import.created_at = now_ms();
        import.folders = std::move(folders);
        if (content)
            std::ofstream(import.source, std::ios::binary) << *content;
        must(store.apply_intent(intents::AddImport { import }, now_ms()), "queue import");
        return import;
    }

    // Nudges the runner until `done` holds; false after `limit`.
    static bool eventually(ClientDrive& drive, std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            drive.send(ControlCommand::Wake);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return true;
    }

    static bool has_problem(RunnerStatus const& status, std::string const& path, std::string const& message)
    {
        for (auto const& item : status.errors)
            if (item.path == path && item.message == message)
                return true;
        return false;
    }
};

TEST_F(RunnerModes, ImportsArePlacedUploadedAndPinnedAndRefusedOnesKeepTheirSource)
{
    auto& drive = add_drive("alice", "Laptop");
    drive.start(false, in_mode(DriveMode::Pinned));
    ASSERT_TRUE(drive.wait_until(idle));

    auto store = drive.open_store();
    auto plain = queue_import(store, drive, "a.txt", "hello");
    auto nested = queue_import(store, drive, "pic.jpg", pattern_bytes(300 * kib, 3), { "Photos", "2024" });
    auto bad_name = queue_import(store, drive, "a/b.txt", "mine");
    auto missing = queue_import(store, drive, "missing.txt", std::nullopt);

    ASSERT_TRUE(eventually(drive, [&] { return server_tree(drive.api(), drive.ns()).size() == 4; }));
    auto server = converge({ &drive });
    EXPECT_EQ(server,
        (TreeListing { { "a.txt", hex("hello") }, { "Photos", "folder" }, { "Photos/2024", "folder" },
            { "Photos/2024/pic.jpg", hex(pattern_bytes(300 * kib, 3)) } }));
    // The file keeps the import's id on the service, and the import moved it: the source is gone.
    EXPECT_EQ(id_of(drive, "a.txt"), plain.id);
    EXPECT_EQ(id_of(drive, "pic.jpg"), nested.id);
    EXPECT_FALSE(fs::exists(plain.source));
    EXPECT_FALSE(fs::exists(nested.source));

    // Refused imports leave a notice under their name and the user's file where it was.
    auto status = drive.status();
    EXPECT_TRUE(has_problem(status, "a/b.txt", "invalid_name"));
    EXPECT_TRUE(has_problem(status, "missing.txt", "source_missing"));
    std::ifstream kept(bad_name.source, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    EXPECT_FALSE(fs::exists(missing.source));

    auto stored = must(store.load(false), "load");
    EXPECT_TRUE(stored.imports.empty());
    ASSERT_TRUE(stored.pins.contains(plain.id));
    EXPECT_EQ(stored.pins.at(plain.id).kind, PinKind::Cached);
    EXPECT_TRUE(stored.pins.contains(nested.id));

    // A replacing import gives the file new content in place; the service gets a new revision.
    Import replacing = plain;
    replacing.replaces = true;
    replacing.source = drive.outside("replacement").string();
    replacing.created_at = now_ms();
    std::ofstream(replacing.source, std::ios::binary) << "hello again";
    must(store.apply_intent(intents::AddImport { replacing }, now_ms()), "queue import");
    ASSERT_TRUE(eventually(drive, [&] { return server_tree(drive.api(), drive.ns())["a.txt"] == hex("hello again"); }));
    EXPECT_EQ(converge({ &drive }).size(), 4u);
    EXPECT_EQ(drive.read("a.txt"), "hello again");
    EXPECT_FALSE(fs::exists(replacing.source));
    EXPECT_EQ(id_of(drive, "a.txt"), plain.id);
}

TEST_F(RunnerModes, DiscardDropsACleanSubtreeAndWaitsForContentNotYetOnTheService)
{
    auto& drive = add_drive("alice", "Laptop");
    drive.start(false, in_mode(DriveMode::Pinned));
    ASSERT_TRUE(drive.wait_until(idle));
    auto store = drive.open_store();
    auto one = queue_import(store, drive, "one.txt", "one", { "trip" });
    auto two = queue_import(store, drive, "two.txt", "two", { "trip" });
    queue_import(store, drive, "keep.txt", "keep", { "notes" });
    ASSERT_TRUE(eventually(drive, [&] { return server_tree(drive.api(), drive.ns()).size() == 5; }));
    converge({ &drive });

    // A clean subtree leaves this computer at once; the service keeps it.
    must(store.apply_intent(intents::DiscardNode { id_of(drive, "trip") }, now_ms()), "discard");
    // The folder goes before the discard's record does (a crash between them repeats the
    // discard), so the record's removal is part of what is waited for.
    auto discarded = [&](char const* folder) {
        return !fs::exists(drive.disk(folder)) && idle(drive.status()) && must(store.load(false), "load").discards.empty();
    };
    ASSERT_TRUE(eventually(drive, [&] { return discarded("trip"); }));
    auto server = server_tree(drive.api(), drive.ns());
    EXPECT_EQ(server["trip/one.txt"], hex("one")) << describe_tree(server);
    EXPECT_EQ(server["trip/two.txt"], hex("two"));
    auto stored = must(store.load(false), "load");
    EXPECT_TRUE(stored.discards.empty());
    EXPECT_FALSE(stored.pins.contains(one.id));
    EXPECT_FALSE(stored.pins.contains(two.id));

    // A file the runner has not seen yet holds content only this computer has: the discard
    // waits until it has reached the service.
    drive.write("notes/draft.txt", "draft only here", false);
    must(store.apply_intent(intents::DiscardNode { id_of(drive, "notes") }, now_ms()), "discard");
    ASSERT_TRUE(eventually(drive, [&] { return discarded("notes"); }));
    server = server_tree(drive.api(), drive.ns());
    EXPECT_EQ(server["notes/draft.txt"], hex("draft only here")) << describe_tree(server);
    EXPECT_EQ(server["notes/keep.txt"], hex("keep"));
    EXPECT_TRUE(must(store.load(false), "load").discards.empty());
    // Without its cached files the first folder is out of the kept set: it never came back.
    EXPECT_FALSE(fs::exists(drive.disk("trip")));
}

TEST_F(RunnerModes, CacheLimitEvictsLeastRecentlyUsedCachedFilesOutsidePinnedFolders)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("keep/k1.bin", pattern_bytes(40 * kib, 1), false);
    laptop.write("c1.bin", pattern_bytes(20 * kib, 2), false);
    laptop.write("c2.bin", pattern_bytes(20 * kib, 3), false);
    laptop.write("c3.bin", pattern_bytes(20 * kib, 4), false);
    laptop.write("c4.bin", pattern_bytes(30 * kib, 5), false);
    laptop.start();
    auto server = converge({ &laptop });
    laptop.stop();

    // A second computer keeps a pinned folder and three cached files: exactly the limit.
    auto accounting = std::make_shared<CacheAccounting>(100 * kib);
    auto& cache = add_drive("alice", "Cache");
    auto store = cache.open_store();
    auto base = now_ms();
    must(store.apply_intent(intents::PinNode { id_of(laptop, "keep"), PinKind::Pinned }, base - 5000), "pin");
    must(store.apply_intent(intents::PinNode { id_of(laptop, "c1.bin"), PinKind::Cached }, base - 1000), "pin");
    must(store.apply_intent(intents::PinNode { id_of(laptop, "c2.bin"), PinKind::Cached }, base - 3000), "pin");
    must(store.apply_intent(intents::PinNode { id_of(laptop, "c3.bin"), PinKind::Cached }, base - 2000), "pin");
    cache.start(false, in_mode(DriveMode::Pinned, accounting));
    TreeListing full { { "keep", "folder" }, { "keep/k1.bin", server.at("keep/k1.bin") }, { "c1.bin", server.at("c1.bin") },
        { "c2.bin", server.at("c2.bin") }, { "c3.bin", server.at("c3.bin") } };
    ASSERT_TRUE(eventually(cache, [&] { return cache.local_tree() == full && idle(cache.status()); }))
        << describe_tree(cache.local_tree());
    EXPECT_EQ(accounting->used(), uint64_t(100 * kib));

    // One more cached file does not fit: its download notes the shortfall, the least recently
    // used cached files (c2, then c3) make room, and the pinned folder stays whole.
    must(store.apply_intent(intents::PinNode { id_of(laptop, "c4.bin"), PinKind::Cached }, now_ms()), "pin");
    TreeListing after { { "keep", "folder" }, { "keep/k1.bin", server.at("keep/k1.bin") }, { "c1.bin", server.at("c1.bin") },
        { "c4.bin", server.at("c4.bin") } };
    ASSERT_TRUE(eventually(cache, [&] { return cache.local_tree() == after && idle(cache.status()); }))
        << describe_tree(cache.local_tree());
    EXPECT_EQ(accounting->used(), uint64_t(90 * kib));
    EXPECT_EQ(server_tree(cache.api(), cache.ns()), server);
    auto pins = must(store.load(false), "load").pins;
    EXPECT_EQ(pins.size(), 3u);
    EXPECT_EQ(pins.at(id_of(laptop, "keep")).kind, PinKind::Pinned);
    EXPECT_EQ(pins.at(id_of(laptop, "c1.bin")).kind, PinKind::Cached);
    EXPECT_EQ(pins.at(id_of(laptop, "c4.bin")).kind, PinKind::Cached);
}

TEST_F(RunnerModes, ReadOnlyModeFetchesPinnedSubtreesAndHoldsEveryLocalWrite)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("shared/a.txt", "from the laptop", false);
    laptop.write("shared/sub/b.txt", "deeper", false);
    laptop.write("other/c.txt", "not pinned", false);
    laptop.start();
    auto server = converge({ &laptop });
    laptop.stop();

    auto& viewer = add_drive("alice", "Viewer");
    auto store = viewer.open_store();
    auto shared = id_of(laptop, "shared");
    must(store.apply_intent(intents::PinNode { shared, PinKind::Pinned }, now_ms()), "pin");
    viewer.start(false, in_mode(DriveMode::PinnedReadOnly));
    TreeListing pinned { { "shared", "folder" }, { "shared/a.txt", hex("from the laptop") }, { "shared/sub", "folder" },
        { "shared/sub/b.txt", hex("deeper") } };
    ASSERT_TRUE(eventually(viewer, [&] { return viewer.local_tree() == pinned && idle(viewer.status()); }))
        << describe_tree(viewer.local_tree());
    // The remote tree holds the pinned subtree only.
    auto stored = must(store.load(true), "load");
    std::set<std::string> names;
    for (auto const& [id, node] : (*stored.trees)[size_t(Tree::Remote)])
        if (id != viewer.ns())
            names.insert(node.name);
    EXPECT_EQ(names, (std::set<std::string> { "shared", "a.txt", "sub", "b.txt" }));

    // An edit and a new file would write to the service: both are held and the drive shows it.
    viewer.write("shared/a.txt", "edited on the viewer");
    viewer.write("shared/new.txt", "new on the viewer");
    ASSERT_TRUE(viewer.wait_until([](RunnerStatus const& status) {
        return status.state == SyncState::Paused && status.reason == SyncReason::ReadOnly && status.pending == 2;
    }));
    EXPECT_EQ(viewer.status().blocked, 2u);
    EXPECT_EQ(server_tree(viewer.api(), viewer.ns()), server);
    EXPECT_EQ(viewer.read("shared/a.txt"), "edited on the viewer");
}

}
}

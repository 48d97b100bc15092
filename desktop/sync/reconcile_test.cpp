// The reconcile pass against the development service: real session store, runners, watchers and
// databases; the recording sync roots where on-demand mode is asked for.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/store/store.h"
#include "core/stream/stream_store.h"
#include "desktop/sync/reconcile.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/recording_transport.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::kernel_thread_name;
using testing::must;
using testing::threads_starting;

// How many threads carry exactly this (kernel-cut) name.
size_t threads_named(std::string const& name)
{
    // Counts by exact match on the cut name, so two threads whose full names differ only beyond
    // the cut are counted together. Callers that expect more than one drive must add up the counts
    // per cut name first.
    size_t count = 0;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        // A thread can end between the directory listing and this read. The file then fails to
        // open, the string stays empty and the entry matches no thread name, so the count needs no
        // error handling.
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == kernel_thread_name(name);
    }
    return count;
}

// Adds one measure to the service fixture: how many full-sync threads carry a drive's names. The
// tests use it to show that a drive has none, since a shared cut name makes zero the one result
// that is exact for a single drive.
class ReconcilePass : public testing::DriveServiceTest {
protected:
    size_t drive_threads(std::string const& ns)
    {
        // Full-sync names only; on-demand threads are named "stream-" and "stream-poll-" and do
        // not count here. After the 15-byte cut, "sync-" leaves 10 characters of the id,
        // "fs-watch-" leaves 6 and "sync-poll-" leaves 5, so the sum can include threads of
        // another drive whose id starts alike.
        return threads_named("sync-" + ns) + threads_named("sync-poll-" + ns) + threads_named("fs-watch-" + ns);
    }
};

// Runs two passes through one recorder. The signed-in pass is the control: without it, an empty
// record in the first half could just mean that the service never used this transport.
TEST_F(ReconcilePass, WithoutASessionAsksTheServiceNothing)
{
    auto transport = std::make_shared<test::RecordingTransport>(std::make_shared<DesktopTransport>(api_client().value()));
    ServiceHooks hooks;
    // The hook hands out the shared recorder instead of making a new one, so what the service
    // sends is visible through the test's own pointer.
    hooks.transport = [transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
    make_service(std::move(hooks));
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(transport->sent().empty());
    EXPECT_TRUE(m_service->status().namespaces.empty());

    // The same transport carries a signed-in pass: the three lists.
    sign_in_here("ana");
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(transport->count(HttpMethod::Get, "/v1/namespaces"), 1u);
    EXPECT_EQ(transport->count(HttpMethod::Get, "/v1/organizations"), 1u);
    EXPECT_EQ(transport->count(HttpMethod::Get, "/v1/me/devices"), 1u);
}

// mark_set_up() is deliberately absent: the pass must still plan and save a folder for both
// drives, yet start no runner. NotSynced together with a thread count of zero shows that planning
// and starting are separate steps.
TEST_F(ReconcilePass, AnAccountNotSetUpGetsABindingAndAnIdleRowPerDriveAndNoThread)
{
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" } }), "team").namespace_id.to_string();
    ASSERT_TRUE(pass().has_value());

    for (auto const& ns : std::vector { personal, team }) {
        auto binding = binding_of(ns);
        ASSERT_TRUE(binding.has_value()) << ns;
        EXPECT_TRUE(binding->enabled);
        EXPECT_FALSE(binding->notice);
        auto idle = row(ns);
        ASSERT_TRUE(idle.has_value());
        EXPECT_EQ(idle->state, SyncState::NotSynced);
        EXPECT_EQ(drive_threads(ns), 0u);
    }
    // A personal drive's folder is named after the account's drive alone, a team drive's after
    // organization and drive joined by an en dash, so "Acme" and "Design" give "Acme – Design".
    EXPECT_EQ(binding_of(personal)->folder, base_folder() / "ana");
    EXPECT_EQ(binding_of(team)->folder, base_folder() / "Acme \u2013 Design");
    EXPECT_EQ(row(team)->drive_name, "Design");
    EXPECT_TRUE(m_service->status().setup_needed);
    // Saved as planned.
    auto saved = load_sync_config(data_dir() / "sync.json");
    // Reads the file again rather than asking the service, because bindings that existed only in
    // memory would satisfy the checks above as well.
    EXPECT_EQ(saved.config.bindings.size(), 2u);
}

// Covers a normal full-sync start and then the idle case: a second pass over running drives must
// neither start a thread again nor touch sync.json. It ends with a real file change to show that
// the threads counted here do their work.
TEST_F(ReconcilePass, StartsEveryDriveOnceWithItsNamedThreadsAndAPassWhileAllRunChangesNothing)
{
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "viewer" } }), "team").namespace_id.to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    for (auto const& ns : std::vector { personal, team })
        ASSERT_TRUE(row_until(ns, up_to_date)) << ns;
    EXPECT_EQ(row(personal)->folder, (base_folder() / "ana").string());
    EXPECT_TRUE(fs::is_directory(base_folder() / "Acme \u2013 Design"));

    // Runner, remote watcher and folder watcher, each once per drive, cut to the kernel's 15
    // bytes (drives made in the same minute share their cut names).
    std::map<std::string, size_t> expected;
    // Sums per cut name instead of expecting one thread each. If both ids start with the same five
    // characters, the two "sync-poll-" names become one map entry with the value 2, which is what
    // threads_named() then has to return.
    for (auto const& ns : std::vector { personal, team }) {
        for (std::string prefix : { "sync-", "sync-poll-", "fs-watch-" })
            ++expected[kernel_thread_name(prefix + ns)];
    }
    EXPECT_TRUE(eventually([&] {
        return std::all_of(expected.begin(), expected.end(), [](auto const& entry) { return threads_named(entry.first) == entry.second; });
    }, 10s));

    // Inode, modification time and content are compared together because each misses something:
    // replacing the file by a rename changes the inode, rewriting it in place changes the time but
    // not the inode, and identical content alone would hide either kind of save.
    struct stat before {};
    ASSERT_EQ(::stat((data_dir() / "sync.json").c_str(), &before), 0);
    auto text = testing::read_bytes(data_dir() / "sync.json");
    // File times advance in kernel ticks of a few milliseconds. Without this pause a save made by
    // the next pass could carry the same timestamp as the earlier one and go unnoticed.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pass().has_value());
    struct stat after {};
    ASSERT_EQ(::stat((data_dir() / "sync.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a pass with every drive running saves nothing";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(testing::read_bytes(data_dir() / "sync.json"), text);
    for (auto const& [name, count] : expected)
        EXPECT_EQ(threads_named(name), count) << name;
    EXPECT_EQ(m_service->table().read([](ServiceState const& state) { return state.full_workers.size(); }), 2u);

    // A file dropped into the folder reaches the service through the watcher alone.
    testing::write_bytes(base_folder() / "ana" / "note.txt", "hello");
    auto personal_id = must(parse_id(personal), "id");
    // A second sign-in gives a client of its own, so the check reads the server's tree directly
    // and does not depend on what the service under test believes it has uploaded.
    auto device = sign_in("ana");
    EXPECT_TRUE(eventually([&] { return testing::server_tree(*device.client, personal_id).contains("note.txt"); }));
}

// The drive is bound while ana is still a member, and she loses it before any runner has started.
// The next pass can therefore know the drive only from its saved binding, and it must start it all
// the same so that the runner can report the removal.
TEST_F(ReconcilePass, ADriveTheServiceNoLongerListsStartsReportsRemovedAndLosesItsBinding)
{
    make_service();
    sign_in_here("ana");
    // Bob is there so that the drive still has a member and owner after ana is taken out; what the
    // test needs is a drive that ana can no longer see.
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" }, { "bob", "owner" } }), "team");
    auto ns = team.namespace_id.to_string();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(binding_of(ns).has_value());

    must(service().set_role(team.namespace_id, "ana", std::nullopt), "remove member");
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::Removed; }));
    // Polled separately from the row, since the binding may still be there at the moment the row
    // first says Removed.
    EXPECT_TRUE(eventually([&] { return !binding_of(ns).has_value(); }, 10s));
    EXPECT_EQ(row(ns)->state, SyncState::Removed) << "the row stays to show what happened";
    for (auto const& saved : load_sync_config(data_dir() / "sync.json").config.bindings)
        EXPECT_NE(saved.namespace_id, ns);
}

// The service removed a drive while a handle here held its database open: the runner says the
// removal is unfinished, and a pass finishes it once the handle is closed.
TEST_F(ReconcilePass, ARemovalTheRunnerCouldNotFinishIsCompletedByALaterPass)
{
    make_service();
    auto ana = sign_in_here("ana");
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" }, { "bob", "owner" } }), "team");
    auto ns = team.namespace_id.to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(ns, up_to_date));
    // Taken now because the binding disappears with the removal, and the last checks still need to
    // know where the drive's folder was.
    auto folder = binding_of(ns)->folder;
    auto database = must(m_service->store_database_path(ana.user_id.to_string(), ns), "path").second;
    // The second handle that keeps the database from being deleted. It is an optional so that
    // reset() can close it in the middle of the test, between the pass that must fail to delete
    // and the one that must succeed.
    std::optional<Store> held = must(Store::open_existing(database), "open");

    must(service().set_role(team.namespace_id, "ana", std::nullopt), "remove member");
    // Wakes the running drive so that it contacts the service now and learns of the removal,
    // rather than whenever its next round would come.
    m_service->table().broadcast(ControlCommand::LocalChange);
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::Removed; }));
    EXPECT_NE(row(ns)->message.value_or("").find("store is still open"), std::string::npos) << row(ns)->message.value_or("");
    EXPECT_TRUE(eventually([&] { return !binding_of(ns).has_value(); }, 10s));
    // The runner must have ended before the next pass, otherwise that pass would meet a live
    // worker instead of a leftover removal. The lookup uses at(), which throws for a missing key,
    // so this wait also relies on an ended worker staying in the table until a pass deals with it.
    ASSERT_TRUE(eventually([&] {
        return m_service->table().read([&](ServiceState const& state) { return state.full_workers.at(ns).handle.ended(); });
    }, 10s));

    // A removal that still cannot be finished does not fail the pass. The file stays and the
    // removal is kept for another try.
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(fs::exists(database)) << "still open here: tried again later";
    held.reset();
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(fs::exists(database));
    EXPECT_TRUE(fs::is_directory(folder)) << "a full-sync drive's folder stays";
    // The entry must go once the files are deleted, or later passes would keep trying to remove a
    // drive that is already gone.
    EXPECT_TRUE(m_service->table().read([](ServiceState const& state) { return state.removals_left.empty(); }));
}

// With on-demand mode chosen but sync roots unavailable, drives must not fall back to full sync,
// which would download everything into the folder. A root connected by an earlier run has to
// survive too, hence the search for "unregister" calls as well as the count of connected roots.
TEST_F(ReconcilePass, StreamingWhereItCannotRunLeavesEveryDriveIdleAndPrunesNothing)
{
    m_roots->set_available(false);
    m_roots->connect("root-of-an-earlier-run", home() / "old");
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    m_service->settings().change([](SyncConfig& settings) { settings.streaming = true; });
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row(personal).has_value());
    EXPECT_EQ(row(personal)->state, SyncState::NotSynced);
    EXPECT_EQ(drive_threads(personal), 0u);
    for (auto const& call : m_roots->calls())
        EXPECT_FALSE(call.starts_with("unregister")) << call;
    EXPECT_EQ(m_roots->connected_roots().size(), 1u);
}

// Streaming is off, so no root is worth keeping. One of the two leftovers refuses to be
// unregistered, which must cost one event and must not stop the other from being removed. The
// account is not marked as set up, so pruning does not wait for setup.
TEST_F(ReconcilePass, AFullSyncPassPrunesEverySyncRootLeftConnected)
{
    m_roots->connect("root-of-an-earlier-run", home() / "old");
    m_roots->refuse("refusing-root");
    m_roots->connect("refusing-root", home() / "other");
    make_service();
    sign_in_here("ana");
    ASSERT_TRUE(pass().has_value());
    auto calls = m_roots->calls();
    // The recorder writes a call as the verb, the root key and the folder, separated by spaces.
    // The one root still connected afterwards is therefore the refusing one.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "unregister root-of-an-earlier-run " + (home() / "old").string()), calls.end());
    EXPECT_EQ(m_roots->connected_roots().size(), 1u);
    EXPECT_EQ(m_events->count("native-error"), 1u);
    // The payload is JSON text, so the quotation marks belong to the expected value.
    EXPECT_EQ(m_events->last("native-error"), "\"provider.domain\"");
}

TEST_F(ReconcilePass, TheRoleOfARunningOnDemandDriveReachesItsStore)
{
    make_service();
    sign_in_here("ana");
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "viewer" }, { "bob", "owner" } }), "team");
    auto ns = team.namespace_id.to_string();
    m_service->settings().change([](SyncConfig& settings) { settings.streaming = true; });
    mark_set_up();

    // Server, account and namespace together give the store id, which names the database file and
    // is also the key under which provider, root and worker are registered. A different server
    // text or account would make the pass look for another root.
    StoreIdentity identity { base(), parse_id(m_user).value(), team.namespace_id };
    auto root_key = store_id(identity);
    // No API client is passed: opening the database and switching its write permission need no
    // connection.
    auto store = open_stream_database(data_dir() / "stores" / stream_store_file_name(identity), identity, nullptr,
        conflict_name_context("laptop"));
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    m_service->environment().providers->insert(Provider { root_key, "Acme \u2013 Design", *store, team.namespace_id });
    m_roots->connect(root_key, base_folder() / "Acme \u2013 Design");
    testing::StandInWorker worker;
    // Entered under the current generation, as a pass would do it. The assertion matters because
    // without a worker in the table the pass would treat the drive as not running and start one
    // itself.
    ASSERT_TRUE(m_service->table().insert_on_demand_worker(ns, generation(), OnDemandWorker { worker.start(), root_key }));

    ASSERT_TRUE(pass().has_value());
    // The provider was given this same shared store, so what the pass sets through the provider
    // can be read here without opening the database again.
    EXPECT_FALSE((*store)->writable.load()) << "a viewer may not change the drive";
    EXPECT_EQ(m_roots->root_folder(root_key).value_or(""), base_folder() / "Acme \u2013 Design") << "the running drive's root is kept";
    // The roles go viewer, editor, commenter, so the flag has to change in both directions.
    // Refusing writes once and never allowing them again would fail here.
    must(service().set_role(team.namespace_id, "ana", std::string("editor")), "role");
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE((*store)->writable.load());
    must(service().set_role(team.namespace_id, "ana", std::string("commenter")), "role");
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE((*store)->writable.load());
    EXPECT_TRUE(worker.commands().empty()) << "the running worker is left alone";
}

// On-demand mode where sync roots exist: each drive gets its database, root, provider and the
// worker's two named threads; the user's role decides whether the drive may be changed.
TEST_F(ReconcilePass, OnDemandDrivesGetARootAProviderAndTheirNamedThreads)
{
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal");
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "viewer" }, { "bob", "owner" } }), "team").namespace_id;
    m_service->settings().change([](SyncConfig& settings) { settings.streaming = true; });
    mark_set_up();
    ASSERT_TRUE(pass().has_value());

    // What one drive should look like after the pass. Ana owns her personal drive and may write to
    // it; on the team drive she is a viewer, so its store must refuse local changes.
    struct Drive {
        Uuid ns;
        fs::path folder;
        bool writable;
    };
    std::map<std::string, size_t> expected;
    for (auto const& [ns, folder, writable] : std::vector<Drive> {
             { personal, base_folder() / "ana", true }, { team, base_folder() / "Acme \u2013 Design", false } }) {
        auto text = ns.to_string();
        ASSERT_TRUE(row_until(text, up_to_date)) << text;
        auto root_key = store_id(StoreIdentity { base(), parse_id(m_user).value(), ns });
        auto provider = m_service->environment().providers->get(root_key);
        ASSERT_TRUE(provider && provider->store) << text;
        EXPECT_EQ(provider->namespace_id, ns);
        // The display name is the last part of the folder path, so the user sees the same text in
        // both places.
        EXPECT_EQ(provider->display_name, folder.filename().string());
        EXPECT_EQ(provider->store->writable.load(), writable) << text;
        EXPECT_EQ(m_roots->root_folder(root_key).value_or(""), folder);
        EXPECT_TRUE(fs::exists(data_dir() / "stores" / stream_store_file_name(provider->store->identity())));
        EXPECT_TRUE(fs::is_directory(data_dir() / "stream-temp" / root_key));
        // "stream-poll-" takes 12 of the 15 bytes and leaves three characters of the id, so both
        // drives can easily end up with the same cut name. Counting up in the map turns that into
        // an expected 2 instead of a failure.
        for (std::string prefix : { "stream-", "stream-poll-" })
            ++expected[kernel_thread_name(prefix + text)];
        EXPECT_EQ(drive_threads(text), 0u) << "no full-sync threads";
    }
    for (auto const& [name, count] : expected)
        EXPECT_EQ(threads_named(name), count) << name;
    EXPECT_EQ(m_service->table().read([](ServiceState const& state) { return state.stream_workers.size(); }), 2u);

    // A pass while both run starts nothing and keeps both roots.
    ASSERT_TRUE(pass().has_value());
    for (auto const& [name, count] : expected)
        EXPECT_EQ(threads_named(name), count) << name;
    EXPECT_EQ(m_roots->connected_roots().size(), 2u);

    // The program's quit: both drives' threads end within its time.
    stop_sync_and_wait(m_service, 5s);
    for (auto const& [name, count] : expected)
        EXPECT_EQ(threads_named(name), 0u) << name;
    EXPECT_TRUE(m_service->table().read([](ServiceState const& state) { return state.stream_workers.empty(); }));
}

// The recorder refuses this drive's root key. The pass must still succeed, report the failure as
// an event, and leave neither a provider nor a worker behind for a drive that has no root.
TEST_F(ReconcilePass, AnOnDemandDriveWhoseRootCannotBeAttachedIsSaidAndSkipped)
{
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal");
    auto root_key = store_id(StoreIdentity { base(), parse_id(m_user).value(), personal });
    m_roots->refuse(root_key);
    m_service->settings().change([](SyncConfig& settings) { settings.streaming = true; });
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(m_events->last("native-error"), "\"provider.domain\"");
    EXPECT_EQ(m_service->environment().providers->get(root_key), nullptr);
    EXPECT_EQ(m_service->table().read([](ServiceState const& state) { return state.stream_workers.size(); }), 0u);
    EXPECT_EQ(threads_named("stream-" + personal.to_string()), 0u);
}

// Checks opening and the role rule on a bare database, without a service or a pass.
TEST(OnDemandDatabase, OpensWithItsFolderAndRefusesAnotherDrive)
{
    test::TemporaryFolder folder;
    StoreIdentity identity { "https://api.test", new_id(), new_id() };
    // The "stores" folder does not exist yet, so a successful open also shows that parent folders
    // are created.
    auto path = folder.path() / "stores" / stream_store_file_name(identity);
    auto store = open_stream_database(path, identity, nullptr, conflict_name_context("laptop"));
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    EXPECT_EQ((*store)->stage(), stage_path(path));
    // Drops the shared pointer inside the result, the last handle on the store, so that the
    // database is closed before the same file is opened under another identity.
    store->reset();
    auto other = identity;
    other.namespace_id = new_id();
    // The path still carries the first drive's store id. The mismatch must therefore come from the
    // identity recorded inside the database, not from the file name.
    auto refused = open_stream_database(path, other, nullptr, conflict_name_context("laptop"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::IdentityMismatch);

    auto opened = open_stream_database(path, identity, nullptr, conflict_name_context("laptop")).value();
    // The order matters because the roles are applied one after another to one store. The empty
    // role comes once after "viewer" and once after "editor" and must keep false and then true.
    // "Viewer" with a capital allows changes, since roles are compared exactly.
    for (auto [role, writable] : std::vector<std::pair<std::string, bool>> { { "viewer", false }, { "", false }, { "editor", true },
             { "", true }, { "commenter", false }, { "owner", true }, { "Viewer", true } }) {
        apply_role(*opened, role);
        EXPECT_EQ(opened->writable.load(), writable) << "role \"" << role << "\"";
    }
}

// Stops the service at the point where a pass is about to enter its new worker. The table must
// then turn the worker away, and the pass must stop it and end, leaving no thread, worker or row.
TEST_F(ReconcilePass, AWorkerStartedAfterTheGenerationMovedOnIsStoppedAndThePassEnds)
{
    // The hook has to be built before the service exists, so it captures this pointer empty and
    // make_service() fills it in later. It is weak because a service holding a hook that owns the
    // service would never be destroyed.
    std::weak_ptr<SyncService> weak;
    ServiceHooks hooks;
    std::atomic<int> inserts { 0 };
    hooks.probe = point_probe([&](std::string_view point, uint64_t) {
        if (point != "pass-insert")
            return;
        ++inserts;
        // The user signs out (or sync stops) while this pass starts the drive.
        if (auto service = weak.lock())
            service->stop_all(SyncReason::None);
    });
    weak = make_service(std::move(hooks));
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    must(service().create_team_drive("Acme", "Design", { { "ana", "editor" } }), "team");
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    // There are two drives, so the count tells the outcomes apart: a pass that went on after the
    // first late worker would reach the point again and give 2.
    EXPECT_EQ(inserts.load(), 1) << "the pass ends at the first late worker";
    EXPECT_EQ(m_service->table().read([](ServiceState const& state) { return state.full_workers.size(); }), 0u);
    EXPECT_EQ(threads_named("sync-" + personal), 0u);
    EXPECT_FALSE(row(personal).has_value());
}

// The same interruption in on-demand mode, where more has to be undone: a provider registered for
// the drive must go along with the worker, or it would keep serving a store that nothing drives.
TEST_F(ReconcilePass, AnOnDemandWorkerStartedAfterTheGenerationMovedOnIsStoppedAndItsProviderRemoved)
{
    std::weak_ptr<SyncService> weak;
    ServiceHooks hooks;
    std::atomic<int> inserts { 0 };
    hooks.probe = point_probe([&](std::string_view point, uint64_t) {
        if (point != "pass-insert")
            return;
        ++inserts;
        if (auto service = weak.lock())
            service->stop_all(SyncReason::None);
    });
    weak = make_service(std::move(hooks));
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal");
    m_service->settings().change([](SyncConfig& settings) { settings.streaming = true; });
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(inserts.load(), 1);
    EXPECT_EQ(m_service->table().read([](ServiceState const& state) { return state.stream_workers.size(); }), 0u);
    EXPECT_TRUE(m_service->environment().providers->list().empty()) << "no provider outlives its worker";
    EXPECT_EQ(threads_named("stream-" + personal.to_string()), 0u);
    EXPECT_EQ(threads_named("stream-poll-" + personal.to_string()), 0u);
}

// Checks that an old database is not reused when a drive gets a new binding. kept.txt is first
// synced in the old folder, so wrongly reusing the old state would show up as its deletion on the
// server.
TEST_F(ReconcilePass, ADriveBoundAgainAfterItsSettingsWereLostStartsFromAnEmptyStore)
{
    make_service();
    sign_in_here("ana");
    auto personal_id = must(service().personal_namespace("ana"), "personal");
    auto personal = personal_id.to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(personal, up_to_date));
    testing::write_bytes(base_folder() / "ana" / "kept.txt", "kept");
    auto device = sign_in("ana");
    ASSERT_TRUE(eventually([&] { return testing::server_tree(*device.client, personal_id).contains("kept.txt"); }));
    ASSERT_TRUE(row_until(personal, up_to_date));
    m_service->stop_all(SyncReason::None);

    // sync.json lost: the drive is planned again, into a new folder since the old one holds
    // files. Against the old store's synced tree that empty folder would read as "the user
    // deleted everything".
    m_service->settings().change([&](SyncConfig& settings, SyncSettings::Held const& held) {
        settings.bindings.clear();
        (void)held.save();
    });
    m_service->start();
    ASSERT_TRUE(eventually([&] { return binding_of(personal).has_value(); }));
    EXPECT_EQ(binding_of(personal)->folder, base_folder() / "ana (2)");
    // The folder is part of the condition: being up to date would not be enough, since a row that
    // still names the old folder could end the wait too early.
    ASSERT_TRUE(row_until(personal, [](NamespaceStatus const& row) { return up_to_date(row) && row.folder.ends_with("ana (2)"); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(base_folder() / "ana (2)" / "kept.txt"); }));
    EXPECT_TRUE(testing::server_tree(*device.client, personal_id).contains("kept.txt"));
    // The old folder no longer belongs to any binding, and its file must stay as the user left it.
    EXPECT_EQ(testing::read_bytes(base_folder() / "ana" / "kept.txt"), "kept");
}

// Replaces a drive's database with bytes that are no database while the service is stopped. The
// restart must move the file aside, begin with a new one and merge both sides, so that neither the
// synced file nor the one written meanwhile is lost.
TEST_F(ReconcilePass, ADamagedStoreIsSetAsideAndTheDriveSyncsAgainKeepingEveryFile)
{
    make_service();
    sign_in_here("ana");
    auto personal_id = must(service().personal_namespace("ana"), "personal");
    auto personal = personal_id.to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(personal, up_to_date));
    testing::write_bytes(base_folder() / "ana" / "kept.txt", "kept");
    auto device = sign_in("ana");
    ASSERT_TRUE(eventually([&] { return testing::server_tree(*device.client, personal_id).contains("kept.txt"); }));
    ASSERT_TRUE(row_until(personal, up_to_date));
    m_service->stop_all(SyncReason::None);

    std::vector<fs::path> databases;
    for (auto const& entry : fs::directory_iterator(data_dir() / "stores")) {
        auto name = entry.path().filename().string();
        // ".stream.sqlite" also ends in ".sqlite", so the on-demand database has to be excluded by
        // its longer ending to leave the full-sync one.
        if (entry.is_regular_file() && name.ends_with(".sqlite") && !name.ends_with(".stream.sqlite"))
            databases.push_back(entry.path());
    }
    ASSERT_EQ(databases.size(), 1u);
    // SQLite could otherwise recover pages from a leftover write-ahead log into the file. Removing
    // a companion that does not exist is no error.
    for (auto const& companion : { "-wal", "-shm" })
        fs::remove(databases[0].string() + companion);
    // A run of "x" lacks the header with which an SQLite file begins, so the file is rejected as
    // not being a database at all.
    testing::write_bytes(databases[0], std::string(8192, 'x'));
    // No watcher is running at this moment, so the restarted drive has to find this file by
    // comparing the folder itself.
    testing::write_bytes(base_folder() / "ana" / "written while stopped.txt", "new");

    m_service->start();
    ASSERT_TRUE(row_until(personal, up_to_date));
    EXPECT_TRUE(fs::exists(databases[0].string() + ".bad"));
    EXPECT_TRUE(eventually([&] { return testing::server_tree(*device.client, personal_id).contains("written while stopped.txt"); }));
    EXPECT_TRUE(testing::server_tree(*device.client, personal_id).contains("kept.txt"));
    EXPECT_EQ(testing::read_bytes(base_folder() / "ana" / "kept.txt"), "kept");
}

TEST(DeviceName, TheServicesNameUnlessItIsMissingEmptyOrThePlaceholder)
{
    test::ScopedEnvironment computer("COMPUTERNAME", "WORKSTATION-7");
    // Wraps a name as a successful listing, so the cases below differ in the name alone; the last
    // two cover a listing without a device and one that failed.
    auto device = [](std::string name) { return Result<std::optional<ApiDevice>>(ApiDevice { new_id(), std::move(name), true }); };
    EXPECT_EQ(pass_device_name(device("Laptop")), "Laptop");
    EXPECT_EQ(pass_device_name(device("Tarvik Rezor Uvurude")), "WORKSTATION-7");
    EXPECT_EQ(pass_device_name(device("")), "WORKSTATION-7");
    EXPECT_EQ(pass_device_name(Result<std::optional<ApiDevice>>(std::nullopt)), "WORKSTATION-7");
    EXPECT_EQ(pass_device_name(fail(CoreError::offline("down"))), "WORKSTATION-7");

    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if the system cuts it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    {
        test::ScopedEnvironment unset("COMPUTERNAME", std::nullopt);
        EXPECT_EQ(device_display_name(), host[0] ? std::string(host) : std::string("Desktop"));
    }
    {
        // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the variable is passed over as
        // if it were unset.
        test::ScopedEnvironment invalid("COMPUTERNAME", std::string("\xff\xfe"));
        EXPECT_EQ(device_display_name(), host[0] ? std::string(host) : std::string("Desktop"));
    }
    {
        test::ScopedEnvironment empty("COMPUTERNAME", std::string());
        EXPECT_EQ(device_display_name(), "");
    }
}

// Takes the placeholder rule through a real device list. Ana signs in twice under different names,
// and each client must get the name of its own sign-in, so the second half also shows that a
// proper name is not replaced by COMPUTERNAME.
TEST_F(ReconcilePass, TheServicesPlaceholderDeviceNameIsNotUsed)
{
    test::ScopedEnvironment computer("COMPUTERNAME", "WORKSTATION-7");
    auto named = must(service().sign_in("ana", std::nullopt, std::string("Tarvik Rezor Uvurude")), "sign in");
    auto tokens = std::make_shared<testing::SessionTokens>(transport(), base(), named.access_token, named.refresh_token);
    auto api = ApiClient::create(base(), transport(), tokens);
    EXPECT_EQ(pass_device_name(api->list_devices()), "WORKSTATION-7");
    auto other = must(service().sign_in("ana", std::nullopt, std::string("Ana's laptop")), "sign in");
    auto other_api = ApiClient::create(base(), transport(),
        std::make_shared<testing::SessionTokens>(transport(), base(), other.access_token, other.refresh_token));
    EXPECT_EQ(pass_device_name(other_api->list_devices()), "Ana's laptop");
}

// The third namespace belongs to an organization that is not in the list, which forces the
// fallback to the namespace's own name.
TEST(DriveEntries, OrganizationNamesAndDriveNames)
{
    auto org = new_id();
    auto lone = new_id();
    std::vector<ApiNamespace> listed { { new_id(), org, "personal", "ana", "owner" }, { new_id(), org, "team", "Design", "viewer" },
        { new_id(), lone, "team", "Lost", "editor" } };
    auto entries = drive_entries(listed, { { org, "Acme", false } });
    ASSERT_EQ(entries.size(), 3u);
    // The service does give the personal namespace a name, "ana", but the entry drops it: a
    // personal drive has no drive name, while the team drive below keeps "Design".
    EXPECT_EQ(entries[0], (DriveEntry { org.to_string(), "Acme", "personal", "owner", std::nullopt, listed[0].id }));
    EXPECT_EQ(entries[1], (DriveEntry { org.to_string(), "Acme", "team", "viewer", "Design", listed[1].id }));
    EXPECT_EQ(entries[2].organization_name, "Lost") << "no organization listed: the drive's own name";
}

TEST(StoreFiles, NamesFollowTheIdentityAndDeletionTakesEveryCompanion)
{
    auto account = new_id();
    auto ns = new_id();
    StoreIdentity identity { "https://api.test", account, ns };
    EXPECT_EQ(store_file_name(identity), store_id(identity) + ".sqlite");
    EXPECT_EQ(stream_store_file_name(identity), store_id(identity) + ".stream.sqlite");
    EXPECT_EQ(store_file_name_for("https://api.test", account.to_string(), ns.to_string()), store_file_name(identity));
    // The server address goes into the id exactly as written. A trailing slash therefore names a
    // different database, and callers must use one spelling throughout.
    EXPECT_NE(store_file_name_for("https://api.test/", account.to_string(), ns.to_string()), store_file_name(identity));
    EXPECT_EQ(store_file_name_for("https://api.test", "not-a-uuid", ns.to_string()), std::nullopt);
    EXPECT_EQ(store_file_name_for("https://api.test", account.to_string(), ""), std::nullopt);
    EXPECT_EQ(stage_path("/d/stores/x.sqlite"), fs::path("/d/stores/x.sqlite.stage"));

    test::TemporaryFolder folder;
    auto database = folder.path() / "x.stream.sqlite";
    EXPECT_TRUE(delete_store_files(database).has_value()) << "nothing there is no error";
    // The staged file lies two levels deep, so deleting the staging folder has to be recursive;
    // removing a non-empty folder directly would fail.
    for (auto const& name : { "x.stream.sqlite", "x.stream.sqlite-wal", "x.stream.sqlite-shm", "x.stream.sqlite.stage/a/b" })
        testing::write_bytes(folder.path() / name, "x");
    testing::write_bytes(folder.path() / "x.stream.sqlite.stage" / "top", "x");
    // A neighbour in the same folder, as another drive's database would be. It must survive, which
    // rules out deletion by folder or by a loose name pattern.
    testing::write_bytes(folder.path() / "other.sqlite", "kept");
    ASSERT_TRUE(delete_store_files(database).has_value());
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> { "other.sqlite" });
}

}
}

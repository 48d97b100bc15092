// A drive's runner in a child process, killed with SIGKILL at random moments of a large first
// sync and started again on the same store and folder each time: in the end the folder, the
// service and the original tree are the same, with nothing lost, nothing made twice and no
// temporary file left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/api/changes.h"
#include "core/store/intents.h"
#include "tests/support/runner_child/runner_child_process.h"
#include "tests/support/sync_harness.h"
#include "core/util/sqlite.h"

namespace drive::testing {
namespace {

// A tree of nested folders and files of mixed sizes, all drawn from one seed.
struct TreeFile {
    std::string path;
    size_t size = 0;
    uint32_t content_seed = 0;
};
struct GeneratedTree {
    std::vector<std::string> folders;
    std::vector<TreeFile> files;
    TreeListing listing;
    size_t file_count() const { return files.size(); }
};

GeneratedTree generate_tree(uint32_t seed, size_t file_count)
{
    std::mt19937 random(seed);
    auto below = [&](size_t limit) { return size_t(random() % limit); };
    GeneratedTree tree;
    // Folders three levels deep; some stay empty.
    for (int top = 0; top < 6; ++top) {
        auto first = "folder " + std::to_string(top);
        tree.folders.push_back(first);
        for (int middle = 0; middle < 3; ++middle) {
            auto second = first + "/sub " + std::to_string(middle);
            tree.folders.push_back(second);
            if (below(2) == 0)
                tree.folders.push_back(second + "/deep");
        }
    }
    for (size_t index = 0; index < file_count; ++index) {
        TreeFile file;
        // One file in seven at the top, the rest spread over the folders.
        auto const& folder = below(7) == 0 ? std::string() : tree.folders[below(tree.folders.size())];
        file.path = (folder.empty() ? "" : folder + "/") + "file " + std::to_string(index) + ".bin";
        if (index > 0 && below(25) == 0) {
            // A few files share their content with an earlier one.
            auto const& earlier = tree.files[below(index)];
            file.size = earlier.size;
            file.content_seed = earlier.content_seed;
        } else {
            auto kind = below(100);
            if (kind < 3)
                file.size = 0;
            else if (kind < 75)
                file.size = 1 + below(16 * 1024);
            else if (kind < 97)
                file.size = 16 * 1024 + below(400 * 1024);
            else
                file.size = 1024 * 1024 + below(3 * 1024 * 1024);
            file.content_seed = uint32_t(random());
        }
        tree.files.push_back(file);
    }
    for (auto const& folder : tree.folders)
        tree.listing[folder] = "folder";
    for (auto const& file : tree.files)
        tree.listing[file.path] = blake3_of(pattern_bytes(file.size, file.content_seed)).to_hex();
    return tree;
}

void write_tree(GeneratedTree const& tree, std::filesystem::path const& folder)
{
    for (auto const& name : tree.folders)
        std::filesystem::create_directories(folder / name);
    for (auto const& file : tree.files)
        std::ofstream(folder / file.path, std::ios::binary | std::ios::trunc) << pattern_bytes(file.size, file.content_seed);
}

// Every entry of the folder, ignored names included: what the folder holds beyond the tree is
// either a leftover of a killed run or a copy made twice.
std::vector<std::string> every_entry(std::filesystem::path const& folder)
{
    std::vector<std::string> entries;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        entries.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Items in the folder, temporary downloads left out: a count that grows by one when a download
// reaches its real name.
size_t items_in(std::filesystem::path const& folder)
{
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += !it->path().filename().string().starts_with(".tarvikdrive-");
    return count;
}

std::vector<std::string> paths_of(TreeListing const& listing)
{
    std::vector<std::string> paths;
    for (auto const& [path, value] : listing)
        paths.push_back(path);
    return paths;
}

std::vector<RemoteChange> changes_after(ApiClient const& api, Uuid ns, int64_t cursor)
{
    std::vector<RemoteChange> all;
    for (;;) {
        auto page = must(api.list_changes(ns, cursor, 500), "changes");
        all.insert(all.end(), page.changes.begin(), page.changes.end());
        cursor = page.cursor;
        if (!page.has_more)
            return all;
    }
}

// Writes to the drive through the API, as another computer would: folders by path, and files
// cut into blocks of 1 MiB, new or as a new revision of the file already at that path.
class ServiceWriter {
public:
    ServiceWriter(ApiClient const& api, Uuid ns)
        : m_api(api)
        , m_ns(ns)
    {
        m_folders[""] = ns;
    }

    void put_tree(GeneratedTree const& tree)
    {
        for (auto const& path : tree.folders) {
            auto [parent, name] = parent_and_name(path);
            m_folders[path] = must(m_api.create_folder(m_ns, ApiCreateFolder { new_id(), parent, name }), "create folder").node.id;
        }
        for (auto const& file : tree.files)
            put_file(file.path, pattern_bytes(file.size, file.content_seed));
    }

    void put_file(std::string const& path, std::string const& bytes)
    {
        auto [parent, name] = parent_and_name(path);
        Content content;
        for (size_t offset = 0; offset < bytes.size(); offset += 1024 * 1024)
            content.blocks.push_back(bytes.substr(offset, 1024 * 1024));
        auto existing = m_files.find(path);
        auto node = existing == m_files.end() ? new_id() : existing->second.id;
        std::optional<Uuid> base;
        if (existing != m_files.end())
            base = existing->second.revision_id;
        auto plan = must(m_api.find_missing_blocks(m_ns, content.distinct(), base ? node : parent), "missing blocks");
        for (auto const& hash : plan.missing)
            must(m_api.put_block(plan.gateway_url, plan.transfer_token, m_ns, hash, *content.block(hash)), "put block");
        m_files[path] = must(m_api.commit_revision(m_ns, content.commit(plan.upload_session_id, node, parent, name, base)), "commit").node;
    }

private:
    std::pair<Uuid, std::string> parent_and_name(std::string const& path) const
    {
        auto slash = path.rfind('/');
        if (slash == std::string::npos)
            return { m_folders.at(""), path };
        return { m_folders.at(path.substr(0, slash)), path.substr(slash + 1) };
    }

    ApiClient const& m_api;
    Uuid m_ns;
    std::map<std::string, Uuid> m_folders;
    std::map<std::string, NodeState> m_files;
};

class RunnerRestart : public SyncHarness {
protected:
    // A drive whose folder and store the child processes use; it never runs in this process.
    ClientDrive& child_drive(std::string const& user)
    {
        m_device = sign_in(user);
        m_drives.push_back(std::make_unique<ClientDrive>(*m_device, m_device->personal, base(), "Child"));
        return *m_drives.back();
    }

    std::unique_ptr<RunnerChild> start_child(ClientDrive const& drive, bool wait_until_started = true)
    {
        auto child = std::make_unique<RunnerChild>(RunnerChild::Arguments { base(), m_device->session.user_id, drive.ns(),
            drive.folder(), drive.store_path(), m_device->session.access_token, m_device->session.refresh_token, m_mode });
        for (uint64_t seen = 0; wait_until_started && !child->started();) {
            if (child->ended()) {
                ADD_FAILURE() << "runner_child ended before it started";
                throw std::runtime_error("runner_child");
            }
            seen = child->wait_for_line(seen, std::chrono::milliseconds(200));
        }
        return child;
    }

    // Runs a last child (`running`, or a new one) until the folder and the service both equal
    // `expected`, then stops it.
    void converge_child(ClientDrive& drive, TreeListing const& expected, std::unique_ptr<RunnerChild> running = nullptr)
    {
        auto child = running ? std::move(running) : start_child(drive);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        uint64_t seen = 0;
        for (;;) {
            seen = child->wait_for_line(seen, std::chrono::seconds(1));
            if (child->idle() && drive.local_tree() == expected && server_tree(drive.api(), drive.ns()) == expected)
                break;
            if (child->ended() || std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "no convergence after the kills; last status: " << child->last_line() << "\nlocal:\n"
                              << describe_tree(drive.local_tree()) << "server:\n"
                              << describe_tree(server_tree(drive.api(), drive.ns()));
                return;
            }
            child->send(ControlCommand::Wake);
        }
        EXPECT_EQ(child->stop(), int(RunnerResult::Stopped));
    }

    // Runs the child `kills` times and kills it: the first time within its first 300 ms (the
    // store may not even exist yet), the second within 750 ms of its start-up, and every later
    // time once `progress` reaches the next of a set of random levels (or the child says it is
    // done) and a random moment more has passed. `between_runs`, when given, changes the drive
    // while no child runs, after each kill. Then a last child converges on `expected`.
    void kill_and_restart(ClientDrive& drive, uint32_t seed, int kills, std::function<size_t()> const& progress,
        size_t total, TreeListing const& expected, std::function<void(int)> const& between_runs = {})
    {
        std::mt19937 random(seed);
        std::vector<size_t> levels;
        for (int kill = 2; kill < kills; ++kill)
            levels.push_back(total / 10 + random() % (total * 8 / 10));
        std::sort(levels.begin(), levels.end());
        for (int kill = 0; kill < kills; ++kill) {
            auto child = start_child(drive, kill > 0);
            if (kill == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
            } else if (kill == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 700));
            } else {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (progress() < levels[kill - 2] && !child->idle() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
            }
            child->kill();
            m_kill_progress.push_back(progress());
            if (between_runs)
                between_runs(kill);
        }

        converge_child(drive, expected);
    }

    // Kills the child right after it carried out an op and before it could record the outcome:
    // the store is held by a write transaction of this process, so the runner's next commit
    // waits, and the kill comes as soon as `progress` (what the ops change outside the store)
    // moves on under that lock. Repeats until that happened `wanted` times or the sync is done,
    // then lets a last child converge on `expected`. Returns how often it happened.
    int kill_before_records(ClientDrive& drive, std::function<size_t()> const& progress, int wanted, TreeListing const& expected)
    {
        int hits = 0;
        for (int round = 0; round < 4 * wanted && hits < wanted; ++round) {
            auto child = start_child(drive);
            auto start = progress();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (progress() < start + 3 && !child->idle() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (child->idle())
                break;
            auto database = must(sql::Database::open(drive.store_path().string(), false), "open store");
            must(database.set_busy_timeout(10'000), "busy timeout");
            auto lock = must(sql::Transaction::begin(database, sql::TransactionKind::Immediate), "lock store");
            auto before = progress();
            // Well within the store's own busy wait of 5 s, after which the runner gives up the commit.
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (progress() == before && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            hits += progress() != before;
            child->kill();
            m_kill_progress.push_back(progress());
        }

        converge_child(drive, expected);
        return hits;
    }

    // Kills the child while several transfers of one batch are carried out at once and none of
    // their outcomes is recorded yet: the store is held by a write transaction of this process,
    // and the kill comes once at least two more items show their effect under that lock
    // (`effects`: the files on the service, or those in the folder); a runner that ran one op
    // at a time would stop at the first record. `while_down` then gets the items that showed
    // their effect under the lock. Repeats until that happened `wanted` times or the sync is
    // done, then lets a last child converge on `expected`. Returns how often it happened.
    int kill_with_transfers_in_flight(ClientDrive& drive, std::function<std::set<std::string>()> const& effects, int wanted,
        TreeListing const& expected, std::function<void(std::set<std::string> const&)> const& while_down)
    {
        int hits = 0;
        for (int round = 0; round < 4 * wanted && hits < wanted; ++round) {
            auto child = start_child(drive);
            auto start = effects().size();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // A runner reports the state its store last knew before its first scan, so "up to
            // date" only means done once it has been seen at work.
            bool seen_busy = false;
            while (effects().size() < start + 2 && std::chrono::steady_clock::now() < deadline) {
                bool idle = child->idle();
                seen_busy = seen_busy || !idle;
                if (idle && seen_busy)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (effects().size() < start + 2)
                break;
            auto database = must(sql::Database::open(drive.store_path().string(), false), "open store");
            must(database.set_busy_timeout(10'000), "busy timeout");
            auto lock = must(sql::Transaction::begin(database, sql::TransactionKind::Immediate), "lock store");
            auto before = effects();
            auto after = before;
            // Well within the store's own busy wait of 5 s, after which the runner gives up the commit.
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (after.size() < before.size() + 2 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                after = effects();
            }
            hits += after.size() >= before.size() + 2;
            child->kill();
            lock.rollback();
            m_kill_progress.push_back(after.size());
            std::set<std::string> landed;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(landed, landed.end()));
            while_down(landed);
        }

        converge_child(drive, expected);
        return hits;
    }

    // Starts a child whose upload of `path` is held open by slowed block answers, takes the
    // store while the upload is in flight, and kills the child once the service shows `bytes` at
    // `path`: the upload committed there, its outcome never recorded here.
    void kill_after_upload_commits(ClientDrive& drive, std::string const& path, std::string const& bytes);

    std::string kill_points() const
    {
        std::string text;
        for (auto level : m_kill_progress)
            text += " " + std::to_string(level);
        return text;
    }

    std::optional<Device> m_device;
    std::vector<size_t> m_kill_progress;
    DriveMode m_mode = DriveMode::Full; // the mode every child runs in
};

// Counts the files on the service (upload progress).
size_t server_files(ApiClient const& api, Uuid ns)
{
    size_t count = 0;
    for (auto const& [path, value] : server_tree(api, ns))
        count += value != "folder";
    return count;
}

// Counts the regular files in the folder, temporary ones included (download progress).
size_t local_files(std::filesystem::path const& folder)
{
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file(error);
    return count;
}

constexpr size_t tree_files = 300;
constexpr int kills = 6;

// After every kill, before the next start, this device gets a new file and an edit of a file
// that may have been on its way to the service.
// The seeds of the random kills: the fixed ones unless RESTART_SEEDS=<count> (and
// RESTART_FIRST_SEED=<n>) asks for a range, so that longer runs can search new ones.
std::vector<uint32_t> restart_seeds(std::vector<uint32_t> fixed)
{
    auto number = [](char const* name, uint32_t fallback) {
        char const* text = std::getenv(name);
        return text && *text ? uint32_t(std::stoul(text)) : fallback;
    };
    uint32_t count = number("RESTART_SEEDS", 0);
    if (count == 0)
        return fixed;
    std::vector<uint32_t> range;
    for (uint32_t seed = number("RESTART_FIRST_SEED", 1); range.size() < count; ++seed)
        range.push_back(seed);
    return range;
}

class RunnerRestartUpload : public RunnerRestart, public ::testing::WithParamInterface<uint32_t> { };
class RunnerRestartDownload : public RunnerRestart, public ::testing::WithParamInterface<uint32_t> { };

TEST_P(RunnerRestartUpload, KilledAtRandomMomentsEndsWithEveryFileOnceOnTheService)
{
    uint32_t seed = GetParam();
    auto& drive = child_drive("alice");
    auto tree = generate_tree(seed, tree_files);
    write_tree(tree, drive.folder());
    auto& api = drive.api();
    auto while_down = [&](int kill) {
        auto added = "folder 1/added while down " + std::to_string(kill) + ".bin";
        auto bytes = pattern_bytes(1000 + 20'000 * size_t(kill), 900 + kill);
        drive.write(added, bytes, false);
        tree.listing[added] = blake3_of(bytes).to_hex();
        auto const& edited = tree.files[(size_t(kill) * 37 + 5) % tree.files.size()];
        bytes = pattern_bytes(edited.size + 1 + 3000 * size_t(kill), 700 + kill);
        drive.write(edited.path, bytes, false);
        tree.listing[edited.path] = blake3_of(bytes).to_hex();
    };
    kill_and_restart(drive, seed, kills, [&] { return server_files(api, drive.ns()); }, tree.file_count(), tree.listing,
        while_down);

    SCOPED_TRACE("kills at files on the service:" + kill_points());
    EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
    EXPECT_EQ(drive.local_tree(), tree.listing);
    EXPECT_EQ(server_tree(api, drive.ns()), tree.listing);
    // Every item was made on the service exactly once and nothing went to the trash: no second
    // copy was uploaded and then cleaned away.
    std::map<Uuid, int> created;
    size_t trashed = 0;
    for (auto const& change : changes_after(api, drive.ns(), 0)) {
        if (change.node.node.id == drive.ns())
            continue;
        created[change.node.node.id] += change.op == ChangeOp::Create;
        trashed += change.op == ChangeOp::Trash || change.op == ChangeOp::Purge;
    }
    EXPECT_EQ(created.size(), tree.listing.size());
    for (auto const& [id, count] : created)
        EXPECT_EQ(count, 1) << id.to_string();
    EXPECT_EQ(trashed, 0u);
}

// After every kill, before the next start, another computer adds a file and puts a new revision
// on a file that may have been on its way to the disk.
TEST_P(RunnerRestartDownload, KilledAtRandomMomentsEndsWithTheWholeTreeOnDisk)
{
    uint32_t seed = GetParam();
    auto tree = generate_tree(seed, tree_files);
    auto laptop = sign_in("alice");
    ServiceWriter writer(*laptop.client, laptop.personal);
    writer.put_tree(tree);
    auto& drive = child_drive("alice");
    ASSERT_EQ(server_tree(drive.api(), drive.ns()), tree.listing);
    auto before = head(drive.api(), drive.ns());
    std::map<std::string, std::string> written;
    auto while_down = [&](int kill) {
        auto added = "folder 2/sub 1/added on the web " + std::to_string(kill) + ".bin";
        written[added] = pattern_bytes(1000 + 30'000 * size_t(kill), 500 + kill);
        auto const& edited = tree.files[(size_t(kill) * 41 + 3) % tree.files.size()];
        written[edited.path] = pattern_bytes(edited.size + 1 + 5000 * size_t(kill), 300 + kill);
        for (auto const& path : { added, edited.path }) {
            writer.put_file(path, written[path]);
            tree.listing[path] = blake3_of(written[path]).to_hex();
        }
    };
    kill_and_restart(drive, seed, kills, [&] { return local_files(drive.folder()); }, tree.file_count(), tree.listing,
        while_down);

    SCOPED_TRACE("kills at files on disk:" + kill_points());
    EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
    EXPECT_EQ(drive.local_tree(), tree.listing);
    for (auto const& [path, bytes] : written)
        EXPECT_EQ(drive.read(path), bytes) << path;
    // The downloading computer wrote nothing to the service.
    for (auto const& change : changes_after(drive.api(), drive.ns(), before))
        EXPECT_NE(change.device_id, m_device->session.device_id) << change_op_text(change.op) << " of " << change.node.node.name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RunnerRestartUpload, ::testing::ValuesIn(restart_seeds({ 11u })));
INSTANTIATE_TEST_SUITE_P(Seeds, RunnerRestartDownload, ::testing::ValuesIn(restart_seeds({ 23u })));

// The narrowest windows of a crash: an upload committed on the service, or a download renamed
// into place, with the outcome not yet in the store. The next run must take the node it made,
// or the file it wrote, for its own: no second node, no conflict copy, no second download.
TEST_F(RunnerRestart, KilledBetweenAnOpAndItsRecordUploadsAndDownloadsEachItemOnce)
{
    auto tree = generate_tree(37, 120);
    {
        SCOPED_TRACE("upload");
        auto& drive = child_drive("alice");
        write_tree(tree, drive.folder());
        auto& api = drive.api();
        int hits = kill_before_records(drive, [&] { return server_tree(api, drive.ns()).size(); }, 3, tree.listing);
        EXPECT_GE(hits, 1) << "no op was caught between its effect and its record";
        EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
        std::map<Uuid, int> created;
        for (auto const& change : changes_after(api, drive.ns(), 0))
            if (change.node.node.id != drive.ns())
                created[change.node.node.id] += change.op == ChangeOp::Create;
        EXPECT_EQ(created.size(), tree.listing.size());
    }
    {
        SCOPED_TRACE("download");
        auto before = head(m_drives.front()->api(), m_drives.front()->ns());
        auto& drive = child_drive("alice");
        int hits = kill_before_records(drive, [&] { return items_in(drive.folder()); }, 3, tree.listing);
        EXPECT_GE(hits, 1) << "no op was caught between its effect and its record";
        EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
        for (auto const& change : changes_after(drive.api(), drive.ns(), before))
            EXPECT_NE(change.device_id, m_device->session.device_id) << change_op_text(change.op) << " of " << change.node.node.name;
    }
}

// Files in the folder under their real names (download progress, by name).
std::set<std::string> files_in(std::filesystem::path const& folder)
{
    std::set<std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error) && !it->path().filename().string().starts_with(".tarvikdrive-"))
            files.insert(it->path().lexically_relative(folder).generic_string());
    return files;
}

// Files on the service (upload progress, by name).
std::set<std::string> files_on_service(ApiClient const& api, Uuid ns)
{
    std::set<std::string> files;
    for (auto const& [path, value] : server_tree(api, ns))
        if (value != "folder")
            files.insert(path);
    return files;
}

// Batches of transfers in flight at once, none recorded, when the runner dies; meanwhile the
// very files whose transfers were caught change: edited here (uploads), or given a newer
// revision by another computer (downloads). The next run takes what its transfers made for its
// own and carries the changes on top: no conflicted copy, nothing made twice, nothing lost.
TEST_F(RunnerRestart, KilledWithABatchOfTransfersInFlightLosesAndDuplicatesNothing)
{
    {
        SCOPED_TRACE("upload");
        auto tree = generate_tree(41, 160);
        auto& drive = child_drive("alice");
        write_tree(tree, drive.folder());
        // Written a while ago, as a user's files are: a scan leaves files written in its last
        // moments for later, and a first pass that finds nothing reports the drive up to date.
        for (auto const& entry : std::filesystem::recursive_directory_iterator(drive.folder()))
            if (entry.is_regular_file())
                std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
        auto& api = drive.api();
        int edits = 0;
        auto edit_while_down = [&](std::set<std::string> const& landed) {
            for (auto const& path : landed) {
                auto bytes = pattern_bytes(2000 + 1000 * size_t(edits), 950 + edits);
                ++edits;
                drive.write(path, bytes, false);
                // A while before the next start, so that its first scan reads the edit.
                std::filesystem::last_write_time(drive.folder() / path,
                    std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
                tree.listing[path] = blake3_of(bytes).to_hex();
            }
        };
        // Slowed block answers keep a run from finishing between two looks at its progress on a
        // loaded machine, while a batch's transfers still land side by side.
        auto fault = must(service().add_fault(dev::Fault { "PUT", "/v1/blocks/", 0, {}, {}, 100 }), "fault");
        int hits = kill_with_transfers_in_flight(drive, [&] { return files_on_service(api, drive.ns()); }, 2, tree.listing,
            edit_while_down);
        (void)fault;
        must(service().clear_faults(), "clear faults");
        SCOPED_TRACE("kills at files on the service:" + kill_points());
        EXPECT_GE(hits, 1) << "no kill came with two uploads done and unrecorded";
        EXPECT_GE(edits, 2);
        EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
        EXPECT_EQ(server_tree(api, drive.ns()), tree.listing);
        std::map<Uuid, int> created;
        size_t trashed = 0;
        for (auto const& change : changes_after(api, drive.ns(), 0)) {
            if (change.node.node.id == drive.ns())
                continue;
            created[change.node.node.id] += change.op == ChangeOp::Create;
            trashed += change.op == ChangeOp::Trash || change.op == ChangeOp::Purge;
        }
        EXPECT_EQ(created.size(), tree.listing.size());
        for (auto const& [id, count] : created)
            EXPECT_EQ(count, 1) << id.to_string();
        EXPECT_EQ(trashed, 0u);
    }
    {
        SCOPED_TRACE("download");
        m_kill_progress.clear();
        auto tree = generate_tree(43, 160);
        auto laptop = sign_in("bob");
        ServiceWriter writer(*laptop.client, laptop.personal);
        writer.put_tree(tree);
        auto& drive = child_drive("bob");
        auto before = head(drive.api(), drive.ns());
        std::map<std::string, std::string> written;
        auto put_while_down = [&](std::set<std::string> const& landed) {
            for (auto const& path : landed) {
                written[path] = pattern_bytes(3000 + 1000 * written.size(), 550 + int(written.size()));
                writer.put_file(path, written[path]);
                tree.listing[path] = blake3_of(written[path]).to_hex();
            }
        };
        auto fault = must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 0, {}, {}, 100 }), "fault");
        int hits = kill_with_transfers_in_flight(drive, [&] { return files_in(drive.folder()); }, 2, tree.listing,
            put_while_down);
        (void)fault;
        must(service().clear_faults(), "clear faults");
        SCOPED_TRACE("kills at files on disk:" + kill_points());
        EXPECT_GE(hits, 1) << "no kill came with two downloads done and unrecorded";
        EXPECT_GE(written.size(), 2u);
        EXPECT_EQ(every_entry(drive.folder()), paths_of(tree.listing));
        for (auto const& [path, bytes] : written)
            EXPECT_EQ(drive.read(path), bytes) << path;
        for (auto const& change : changes_after(drive.api(), drive.ns(), before))
            EXPECT_NE(change.device_id, m_device->session.device_id) << change_op_text(change.op) << " of " << change.node.node.name;
    }
}

// A download renamed into place, the runner killed before it recorded that, and meanwhile
// another computer's newer edit of the same file: the file on disk is the revision this drive
// fetched, so the next run takes it for that revision and updates it. No conflicted copy (the
// drive only ever downloaded), nothing written to the service.
TEST_F(RunnerRestart, ADownloadLandedButNotRecordedIsUpdatedNotCopiedAside)
{
    auto laptop = sign_in("alice");
    ServiceWriter writer(*laptop.client, laptop.personal);
    auto version = [](int n) { return pattern_bytes(3 * 1024 * 1024 + size_t(n) * 1000, 600 + n); };
    writer.put_file("edited.bin", version(1));
    auto& drive = child_drive("alice");
    converge_child(drive, TreeListing { { "edited.bin", blake3_of(version(1)).to_hex() } });
    auto before = head(drive.api(), drive.ns());

    struct Case {
        char const* path;
        bool existed; // a newer revision of a synced file, or a file new to this drive
    };
    Case const cases[] = { { "edited.bin", true }, { "new.bin", false } };
    TreeListing expected { { "edited.bin", blake3_of(version(1)).to_hex() } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        writer.put_file(c.path, version(2));
        // Slow block answers hold the download open long enough to take the store first.
        auto fault = must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 0, {}, {}, 1500 }), "fault");
        auto child = start_child(drive);
        auto temporary_seen = [&] {
            std::error_code error;
            for (auto const& entry : std::filesystem::directory_iterator(drive.folder(), error))
                if (entry.path().filename().string().starts_with(".tarvikdrive-"))
                    return true;
            return false;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!temporary_seen() && !child->ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(temporary_seen()) << "the download did not start";
        auto database = must(sql::Database::open(drive.store_path().string(), false), "open store");
        must(database.set_busy_timeout(10'000), "busy timeout");
        auto lock = must(sql::Transaction::begin(database, sql::TransactionKind::Immediate), "lock store");
        while (drive.read(c.path) != version(2) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(drive.read(c.path), version(2)) << "the download did not reach its place";
        child->kill();
        lock.rollback();
        (void)fault;
        must(service().clear_faults(), "clear faults");

        writer.put_file(c.path, version(3));
        expected[c.path] = blake3_of(version(3)).to_hex();
        converge_child(drive, expected);
        EXPECT_EQ(every_entry(drive.folder()), paths_of(expected));
    }
    for (auto const& change : changes_after(drive.api(), drive.ns(), before))
        EXPECT_NE(change.device_id, m_device->session.device_id) << change_op_text(change.op) << " of " << change.node.node.name;
}


// Whether the store holds an op a runner claimed and has not finished.
bool op_in_flight(std::filesystem::path const& store)
{
    auto database = sql::Database::open(store.string(), false);
    if (!database)
        return false;
    auto statement = database->prepare("SELECT COUNT(*) FROM pending_ops WHERE state = 'in_flight'");
    if (!statement || !statement->step().value_or(false))
        return false;
    return statement->column_int64(0).value_or(0) > 0;
}

void RunnerRestart::kill_after_upload_commits(ClientDrive& drive, std::string const& path, std::string const& bytes)
{
    // Slow block answers hold the upload open long enough to take the store first.
    auto fault = must(service().add_fault(dev::Fault { "PUT", "/v1/blocks/", 0, {}, {}, 1500 }), "fault");
    auto child = start_child(drive);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!op_in_flight(drive.store_path()) && !child->ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(op_in_flight(drive.store_path())) << "the upload did not start";
    auto database = must(sql::Database::open(drive.store_path().string(), false), "open store");
    must(database.set_busy_timeout(10'000), "busy timeout");
    auto lock = must(sql::Transaction::begin(database, sql::TransactionKind::Immediate), "lock store");
    auto committed = [&] {
        auto tree = server_tree(drive.api(), drive.ns());
        auto found = tree.find(path);
        return found != tree.end() && found->second == blake3_of(bytes).to_hex();
    };
    while (!committed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(committed()) << "the upload did not reach the service";
    child->kill();
    lock.rollback();
    (void)fault;
    must(service().clear_faults(), "clear faults");
}

// Checks that the service holds one file node per entry of `wanted` (keyed by name), and that each
// held exactly the listed contents in turn. `each` sees every change of the feed first.
void expect_file_histories(ApiClient const& api, Uuid ns, std::map<std::string, std::vector<std::string>> const& wanted,
    std::function<void(RemoteChange const&)> const& each = {})
{
    std::map<Uuid, std::string> names;
    std::map<Uuid, std::vector<std::string>> contents;
    for (auto const& change : changes_after(api, ns, 0)) {
        auto const& node = change.node.node;
        if (node.id == ns || !node.content_hash)
            continue;
        if (each)
            each(change);
        names[node.id] = node.name;
        auto& seen = contents[node.id];
        if (seen.empty() || seen.back() != node.content_hash->to_hex())
            seen.push_back(node.content_hash->to_hex());
    }
    ASSERT_EQ(names.size(), wanted.size());
    for (auto const& [name, hashes] : wanted) {
        auto node = std::find_if(names.begin(), names.end(), [&](auto const& entry) { return entry.second == name; });
        ASSERT_NE(node, names.end()) << name;
        EXPECT_EQ(contents[node->first], hashes) << name;
    }
}

// An upload committed on the service, the runner killed before it recorded that, and the file
// edited here while no runner ran: the node on the service is the one this drive's upload made,
// so the next run takes it as the file's synced state and sends the edit as its next revision.
// No conflicted copy (nothing was edited anywhere else), no second node, no revision lost.
TEST_F(RunnerRestart, AnUploadCommittedButNotRecordedTakesALaterEditAsItsNextRevision)
{
    // Each file's versions differ from every other file's: a version whose blocks the service
    // already held would commit without the block upload the kill waits behind.
    auto version = [](int n, std::string_view path) {
        return pattern_bytes(200 * 1024 + size_t(n) * 1000 + path.size(), uint32_t(800 + n + path.size()));
    };
    auto& drive = child_drive("alice");
    drive.write("edited.bin", version(1, "edited.bin"), false);
    TreeListing expected { { "edited.bin", blake3_of(version(1, "edited.bin")).to_hex() } };
    converge_child(drive, expected);
    auto& api = drive.api();

    struct Case {
        char const* path;
        std::vector<int> revisions; // the versions the service must have held, in order
    };
    Case const cases[] = { { "edited.bin", { 1, 2, 3 } }, { "new.bin", { 2, 3 } } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        drive.write(c.path, version(2, c.path), false);
        ASSERT_NO_FATAL_FAILURE(kill_after_upload_commits(drive, c.path, version(2, c.path)));
        // Edited a while before the next start, so that its first scan reads the edit.
        drive.write(c.path, version(3, c.path), false);
        std::filesystem::last_write_time(drive.folder() / c.path,
            std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
        expected[c.path] = blake3_of(version(3, c.path)).to_hex();
        converge_child(drive, expected);
        EXPECT_EQ(every_entry(drive.folder()), paths_of(expected));
    }

    // One node per file, and each held every version in turn.
    std::map<std::string, std::vector<std::string>> wanted;
    for (auto const& c : cases)
        for (int n : c.revisions)
            wanted[c.path].push_back(blake3_of(version(n, c.path)).to_hex());
    expect_file_histories(api, drive.ns(), wanted,
        [&](RemoteChange const& change) { EXPECT_EQ(change.device_id, m_device->session.device_id); });
}

// How many of the store's queued ops are in `state`.
int64_t ops_in_state(std::filesystem::path const& store, std::string const& state)
{
    auto database = sql::Database::open(store.string(), false);
    if (!database)
        return 0;
    auto statement = database->prepare("SELECT COUNT(*) FROM pending_ops WHERE state = ?1");
    if (!statement || !statement->bind(1, std::string_view(state)) || !statement->step().value_or(false))
        return 0;
    return statement->column_int64(0).value_or(0);
}

// An upload committed but not recorded and an edit made while down, as above, with the next
// runs starting while the service cannot be reached, in a mode that scans and plans offline: those plans must not forget the unrecorded upload. Forgotten, it is
// never taken for this drive's own once the service answers again (above all after a restart
// while still offline, when nothing but the store remembers it), and the edit meets a revision
// that looks like someone else's: a conflicted copy where the next revision belonged.
TEST_F(RunnerRestart, AnUploadCommittedButNotRecordedSurvivesPlansMadeOffline)
{
    m_mode = DriveMode::Pinned;
    // Each file's versions differ from every other file's: a version whose blocks the service
    // already held would commit without the block upload the kill waits behind.
    auto version = [](int n, std::string_view path) {
        return pattern_bytes(200 * 1024 + size_t(n) * 1000 + path.size(), uint32_t(800 + n + path.size()));
    };
    // Kept here by a pinned folder: the mode keeps nothing else once it is on the service.
    auto laptop = sign_in("alice");
    ServiceWriter writer(*laptop.client, laptop.personal);
    GeneratedTree kept;
    kept.folders = { "kept" };
    writer.put_tree(kept);
    writer.put_file("kept/edited.bin", version(1, "kept/edited.bin"));
    writer.put_file("kept/edited in one run.bin", version(1, "kept/edited in one run.bin"));
    auto& drive = child_drive("alice");
    auto& api = drive.api();
    {
        auto page = must(api.list_snapshot(drive.ns(), std::nullopt, 500), "snapshot");
        auto folder = std::find_if(page.nodes.begin(), page.nodes.end(), [](auto const& node) { return node.node.name == "kept"; });
        ASSERT_NE(folder, page.nodes.end());
        must(drive.open_store().apply_intent(intents::PinNode { folder->node.id, PinKind::Pinned }, now_ms()), "pin");
    }
    TreeListing expected { { "kept", "folder" }, { "kept/edited.bin", blake3_of(version(1, "kept/edited.bin")).to_hex() },
        { "kept/edited in one run.bin", blake3_of(version(1, "kept/edited in one run.bin")).to_hex() } };
    converge_child(drive, expected);

    struct Case {
        char const* path;
        std::vector<int> revisions; // the versions the service must have held, in order
        bool restarted_offline;     // stopped and started again before the service answers
    };
    Case const cases[] = {
        { "kept/edited.bin", { 1, 2, 3 }, true },
        { "kept/new.bin", { 2, 3 }, true },
        { "kept/edited in one run.bin", { 1, 2, 3 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        drive.write(c.path, version(2, c.path), false);
        ASSERT_NO_FATAL_FAILURE(kill_after_upload_commits(drive, c.path, version(2, c.path)));
        // Edited a while before the next start, so that its first scan reads the edit.
        drive.write(c.path, version(3, c.path), false);
        std::filesystem::last_write_time(drive.folder() / c.path,
            std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
        expected[c.path] = blake3_of(version(3, c.path)).to_hex();

        // Unreachable: a run scans and plans, then waits for the service. Its plan queues the
        // edit, so a pending op shows the plan was made.
        auto offline = must(service().add_fault(dev::Fault { "", "/v1/namespaces", 503 }), "fault");
        auto child = start_child(drive);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ops_in_state(drive.store_path(), "pending") == 0 && !child->ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(ops_in_state(drive.store_path(), "pending"), 0) << "no plan was made offline";
        if (c.restarted_offline) {
            EXPECT_EQ(child->stop(), int(RunnerResult::Stopped));
            child = start_child(drive);
        }
        (void)offline;
        must(service().clear_faults(), "clear faults");
        converge_child(drive, expected, std::move(child));
        EXPECT_EQ(every_entry(drive.folder()), paths_of(expected));
    }

    // One node per file, and each held every version in turn.
    std::map<std::string, std::vector<std::string>> wanted;
    for (auto const& c : cases)
        for (int n : c.revisions)
            wanted[std::filesystem::path(c.path).filename().string()].push_back(blake3_of(version(n, c.path)).to_hex());
    expect_file_histories(api, drive.ns(), wanted);
}

}
}

#include "core/stream/write_claim.h"

#include "core/stream/local_ops.h"
#include "core/stream/write_exec.h"
#include "tests/support/stream_drive_fixture.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;
using testing::StreamFixture;

// The outbox of one drive, the worker stood in for by the test: it claims the first write of a
// node, the file manager changes the node, and the claim ends with the write still queued.
class ClaimedOutboxTest : public StreamFixture {
public:
    // For the cases' steps.
    using StreamFixture::store;
    using StreamFixture::write_source;

protected:
    // The node's writes in order, one line each, ids named as the test knows them.
    std::string outbox(Uuid node)
    {
        auto db = store().lock_stream_db();
        std::string text;
        auto queued = writes_of_node(*db, node).value();
        for (auto const& write : queued) {
            if (!text.empty())
                text += "; ";
            text += describe(write.payload);
        }
        return text;
    }
    std::string label(std::optional<Uuid> id)
    {
        if (!id)
            return "none";
        if (*id == root())
            return "root";
        for (int n = 0; n < 100; ++n) {
            if (*id == StreamFixture::id(n))
                return "#" + std::to_string(n);
            if (*id == StreamFixture::id(100000 + n))
                return "revision " + std::to_string(n);
        }
        if (m_claimed && *id == m_claimed->id)
            return "the earlier upload";
        return "?";
    }
    std::string describe(Write const& write)
    {
        if (auto const* create = std::get_if<writes::CreateFolder>(&write))
            return "create " + create->name + " in " + label(create->parent);
        if (auto const* update = std::get_if<writes::Update>(&write))
            return "update to " + update->name.value_or("-") + " in " + label(update->parent) + " from " + update->from_name;
        if (auto const* upload = std::get_if<writes::Upload>(&write))
            return "upload on " + label(upload->base);
        return "trash of " + label(std::get<writes::Trash>(write).base_revision);
    }

    // Claims the node's first write, as the worker does before carrying it out.
    void claim(Uuid node)
    {
        auto db = store().lock_stream_db();
        m_claimed = writes_of_node(*db, node).value().at(0);
        m_claim.emplace(WriteClaim::take(store(), db, *m_claimed).value());
    }
    std::optional<QueuedWrite> m_claimed;
    std::optional<WriteClaim> m_claim;
};

struct OutboxCase {
    std::string name;
    std::function<Uuid(ClaimedOutboxTest&)> arrange; // queues the write to claim; returns its node
    std::function<void(ClaimedOutboxTest&, Uuid)> change;
    std::string while_claimed;
    std::string not_done; // the outbox once the claimed write surely did not happen
    std::string unknown;  // and once nobody knows whether it did; empty: as while claimed
};

// A change never rewrites or drops the claimed write: it queues behind it. When the claimed write
// surely did not happen, what was queued behind it is folded back into it; when nobody knows,
// it stays behind it, in order.
TEST_F(ClaimedOutboxTest, ChangesQueueBehindTheClaimedWriteAndAreSettledWithIt)
{
    auto rename = [](std::string name) {
        return [name](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { name, {}, {}, {} })); };
    };
    auto move = [](int folder) {
        return [folder](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { {}, id(folder), {}, {} })); };
    };
    auto edit = [](ClaimedOutboxTest& t, Uuid node) {
        ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("edit", "newer"), {} }));
    };
    auto remove = [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); };
    auto remove_folder = [](ClaimedOutboxTest& t, Uuid) { ASSERT_TRUE(delete_item(t.store(), id(2))); };
    auto new_folder = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id;
    };
    auto new_folder_inside = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "New", NodeKind::Folder, id(2), std::nullopt }).value().id;
    };
    auto new_file = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
    };
    auto renamed_server_file = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { "B.txt", {}, {}, {} }));
        return id(1);
    };
    auto edited_server_file = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("mine", "mine"), {} }));
        return id(1);
    };
    auto server_file_moved_into_folder = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { {}, id(2), {}, {} }));
        return id(1);
    };
    std::vector<OutboxCase> const cases {
        { "a new folder renamed", new_folder, rename("Y"), "create New in root; update to Y in none from New", "create Y in root", "" },
        { "a new folder moved and renamed",
            new_folder,
            [](ClaimedOutboxTest& t, Uuid node) {
                ASSERT_TRUE(update_item(t.store(), node, { {}, id(2), {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { "Z", {}, {}, {} }));
            },
            "create New in root; update to Z in #2 from New", "create Z in #2", "" },
        { "a new folder deleted", new_folder, remove, "create New in root; trash of none", "", "" },
        { "a new folder deleted with the folder it is made in", new_folder_inside, remove_folder, "create New in #2", "", "none" },
        { "a renamed file renamed again", renamed_server_file, rename("C.txt"),
            "update to B.txt in none from A.txt; update to C.txt in none from B.txt", "update to C.txt in none from A.txt", "" },
        { "a renamed file moved", renamed_server_file, move(2), "update to B.txt in none from A.txt; update to - in #2 from B.txt",
            "update to B.txt in #2 from A.txt", "" },
        { "a renamed file deleted", renamed_server_file, remove, "update to B.txt in none from A.txt; trash of revision 1",
            "trash of revision 1", "" },
        { "a renamed file edited", renamed_server_file, edit, "update to B.txt in none from A.txt; upload on revision 1",
            "update to B.txt in none from A.txt; upload on revision 1", "" },
        { "an edited file edited again", edited_server_file, edit, "upload on revision 1; upload on the earlier upload",
            "upload on revision 1", "" },
        { "an edited file renamed", edited_server_file, rename("R.txt"), "upload on revision 1; update to R.txt in none from A.txt",
            "upload on revision 1; update to R.txt in none from A.txt", "" },
        { "an edited file deleted", edited_server_file, remove, "upload on revision 1; trash of the earlier upload",
            "trash of revision 1", "" },
        { "a new file edited", new_file, edit, "upload on none; upload on the earlier upload", "upload on none", "" },
        { "a new file deleted", new_file, remove, "upload on none; trash of the earlier upload", "", "" },
        { "a new file renamed", new_file, rename("R.txt"), "upload on none; update to R.txt in none from new.txt",
            "upload on none; update to R.txt in none from new.txt", "" },
        { "a new file renamed and edited",
            new_file,
            [](ClaimedOutboxTest& t, Uuid node) {
                ASSERT_TRUE(update_item(t.store(), node, { "R.txt", {}, {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("edit", "newer"), {} }));
            },
            "upload on none; update to R.txt in none from new.txt; upload on the earlier upload", "upload on none", "" },
        { "a file moved into a folder deleted meanwhile", server_file_moved_into_folder, remove_folder, "update to - in #2 from A.txt",
            "trash of revision 1", "trash of revision 1" },
        { "a new file moved into a new folder deleted meanwhile",
            new_file,
            [](ClaimedOutboxTest& t, Uuid node) {
                auto folder = create_item(t.store(), { "Short-lived", NodeKind::Folder, root(), std::nullopt }).value().id;
                ASSERT_TRUE(update_item(t.store(), node, { {}, folder, {}, {} }));
                ASSERT_TRUE(delete_item(t.store(), folder));
            },
            "upload on none; trash of the earlier upload", "", "" },
    };
    store();
    for (auto end : { ClaimEnd::NotDone, ClaimEnd::Unknown }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name + (end == ClaimEnd::NotDone ? ", not done" : ", unknown"));
            execute("DELETE FROM writes");
            execute("DELETE FROM items");
            put({ item(1, root(), "A.txt", NodeKind::File), item(2, root(), "Folder") });
            auto node = c.arrange(*this);
            claim(node);
            auto staged = staged_path(store(), m_claimed->id);
            c.change(*this, node);
            EXPECT_EQ(outbox(node), c.while_claimed);
            bool upload = std::holds_alternative<writes::Upload>(m_claimed->payload);
            EXPECT_TRUE(!upload || std::filesystem::exists(staged)) << "the claimed upload's contents are on their way";
            ASSERT_TRUE(m_claim->release(end));
            m_claim.reset();
            auto expected = end == ClaimEnd::NotDone ? c.not_done : c.unknown.empty() ? c.while_claimed : c.unknown == "none" ? "" : c.unknown;
            EXPECT_EQ(outbox(node), expected);
            if (upload)
                EXPECT_EQ(std::filesystem::exists(staged), query_int("SELECT COUNT(*) FROM writes WHERE id = '" + m_claimed->id.to_string() + "'") == 1);
            EXPECT_FALSE(store().lock_stream_db().claimed_write());
            auto still_queued = query_int("SELECT COUNT(*) FROM writes WHERE id = '" + m_claimed->id.to_string() + "'") == 1;
            if (still_queued)
                EXPECT_EQ(query_int("SELECT sent FROM writes WHERE id = '" + m_claimed->id.to_string() + "'"), end == ClaimEnd::Unknown);
        }
    }
}

// A refusal proves only that this attempt did not happen: after an attempt whose answer never
// came, the writes behind stay where they are.
TEST_F(ClaimedOutboxTest, ARefusalAfterAnUnansweredAttemptFoldsNothing)
{
    put({ item(1, root(), "A.txt", NodeKind::File) });
    ASSERT_TRUE(update_item(store(), id(1), { {}, {}, write_source("one", "one"), {} }));
    execute("UPDATE writes SET attempts = 1, error_kind = 'offline', sent = 1");
    claim(id(1));
    ASSERT_TRUE(update_item(store(), id(1), { {}, {}, write_source("two", "two"), {} }));
    ASSERT_TRUE(m_claim->release(ClaimEnd::NotDone));
    EXPECT_EQ(outbox(id(1)), "upload on revision 1; upload on the earlier upload");
    EXPECT_EQ(query_int("SELECT sent FROM writes WHERE id = '" + m_claimed->id.to_string() + "'"), 1);
}

// A file written before the outbox knew what was sent opens with every write unsent.
TEST_F(ClaimedOutboxTest, AnOlderOutboxGetsTheSentColumn)
{
    store();
    put({ item(1, root(), "A.txt", NodeKind::File) });
    ASSERT_TRUE(update_item(store(), id(1), { "B.txt", {}, {}, {} }));
    close_store();
    execute("ALTER TABLE writes DROP COLUMN sent");
    auto payload = query_text("SELECT payload FROM writes");
    EXPECT_EQ(outbox(id(1)), "update to B.txt in none from A.txt");
    EXPECT_EQ(query_int("SELECT sent FROM writes"), 0);
    EXPECT_EQ(query_text("SELECT payload FROM writes"), payload);
}

struct UnansweredCase {
    std::string name;
    std::function<Uuid(ClaimedOutboxTest&)> arrange; // queues the write; returns its node
    std::function<void(ClaimedOutboxTest&, Uuid)> change;
    std::string outbox;
};

// A write whose last attempt got no answer (the connection failed) may have happened: changes
// queue behind it as behind the claimed write, and a deletion trashes what it may have made.
TEST_F(ClaimedOutboxTest, ChangesQueueBehindAWriteWhoseAnswerNeverCame)
{
    std::vector<UnansweredCase> const cases {
        { "a rename after a rename",
            [](ClaimedOutboxTest& t) {
                EXPECT_TRUE(update_item(t.store(), id(1), { "B.txt", {}, {}, {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) {
                ASSERT_TRUE(update_item(t.store(), node, { "C.txt", {}, {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { "D.txt", {}, {}, {} }));
            },
            "update to B.txt in none from A.txt; update to D.txt in none from B.txt" },
        { "new contents after an edit",
            [](ClaimedOutboxTest& t) {
                EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("one", "one"), {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) {
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("two", "two"), {} }));
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("three", "three"), {} }));
            },
            "upload on revision 1; upload on the earlier upload" },
        { "a deletion after an edit",
            [](ClaimedOutboxTest& t) {
                EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("one", "one"), {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of the earlier upload" },
        { "a deletion of a new file",
            [](ClaimedOutboxTest& t) {
                return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of the earlier upload" },
        { "a rename of a new file",
            [](ClaimedOutboxTest& t) {
                return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { "R.txt", {}, {}, {} })); },
            "upload on none; update to R.txt in none from new.txt" },
        { "a deletion of a new folder",
            [](ClaimedOutboxTest& t) { return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id; },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of none" },
        { "a rename of a new folder",
            [](ClaimedOutboxTest& t) { return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id; },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { "Y", {}, {}, {} })); },
            "create New in root; update to Y in none from New" },
    };
    store();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        execute("DELETE FROM writes");
        execute("DELETE FROM items");
        put({ item(1, root(), "A.txt", NodeKind::File), item(2, root(), "Folder") });
        auto node = c.arrange(*this);
        {
            auto db = store().lock_stream_db();
            m_claimed = writes_of_node(*db, node).value().at(0);
        }
        execute("UPDATE writes SET attempts = 1, error = 'offline: connection reset', error_kind = 'offline', sent = 1 WHERE id = '"
            + m_claimed->id.to_string() + "'");
        c.change(*this, node);
        EXPECT_EQ(outbox(node), c.outbox);
    }
}

// When the local change lands, seen from the write the worker is carrying out.
enum class Moment {
    Sending,  // just before its request leaves
    Answered, // the service has applied it, its answer is on the way back
    Refused,  // just before its request leaves, and the service then refuses it once
    Lost,     // just before its request leaves, and the service's answer is then lost on its way back
};

std::string moment_name(Moment moment)
{
    switch (moment) {
    case Moment::Sending:
        return "while sending";
    case Moment::Answered:
        return "once answered";
    case Moment::Refused:
        return "while sending a refused request";
    case Moment::Lost:
        return "while sending a request whose answer is lost";
    }
    return "?";
}

// An on-demand drive against the service, with the steps of a user and a look at the result.
class InFlightTest : public StreamDriveTest {
protected:
    std::string nodes_path() const { return "/v1/namespaces/" + ns.to_string() + "/nodes/"; }
    std::string folders_path() const { return "/v1/namespaces/" + ns.to_string() + "/folders"; }
    std::string revisions_path() const { return "/v1/namespaces/" + ns.to_string() + "/revisions"; }

    StreamEntry create_file(std::string const& name, std::string const& bytes, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::File, parent, source(bytes) }), "create file");
    }
    StreamEntry create_folder(std::string const& name, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::Folder, parent, {} }), "create folder");
    }
    void rename(Uuid id, std::string const& name) { must(update_item(*store, id, UpdateRequest { name, {}, {}, {} }), "rename"); }
    void move(Uuid id, Uuid parent) { must(update_item(*store, id, UpdateRequest { {}, parent, {}, {} }), "move"); }
    void edit(Uuid id, std::string const& bytes) { must(update_item(*store, id, UpdateRequest { {}, {}, source(bytes), {} }), "edit"); }
    void remove(Uuid id) { must(delete_item(*store, id), "delete"); }

    // Runs `change` once, at `moment` of the first request of `method` whose path starts with
    // `path`.
    void change_at(Moment moment, HttpMethod method, std::string const& path, std::function<void()> change)
    {
        auto done = std::make_shared<bool>(false);
        auto hook = [=](HttpMethod sent, std::string const& sent_path) {
            if (*done || sent != method || !sent_path.starts_with(path))
                return;
            *done = true;
            change();
        };
        if (moment == Moment::Answered)
            watch->after_send = hook;
        else
            watch->before_send = hook;
        std::string method_text = method == HttpMethod::Patch ? "PATCH" : "POST";
        if (moment == Moment::Refused)
            must(service().add_fault({ .method = method_text, .path = path, .status = 400, .code = "bad_request", .times = 1 }), "fault");
        if (moment == Moment::Lost)
            must(service().add_fault({ .method = method_text, .path = path, .cut_after_bytes = 0, .times = 1 }), "fault");
    }
    // Cycles until the outbox is empty, making a write put back for later due at once.
    void settle()
    {
        for (int round = 0; round < 6 && query_int("SELECT COUNT(*) FROM writes") != 0; ++round) {
            cycle();
            watch->before_send = nullptr;
            watch->after_send = nullptr;
            execute("UPDATE writes SET due_at = 0");
        }
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
        cycle(); // and the mirror hears of every change it made
    }

    std::string download(Uuid node)
    {
        auto current = service_node(node);
        auto manifest = must(phone.client->get_manifest(ns, *current.node.revision_id, node), "manifest");
        std::string bytes;
        for (auto const& block : manifest.blocks)
            bytes += must(phone.client->get_block(manifest.gateway_url, manifest.transfer_token, ns, block.hash), "block");
        return bytes;
    }
    // Live on the service: not in its trash and not unknown to it.
    bool live_on_service(Uuid id)
    {
        auto node = phone.client->get_node(ns, id);
        if (!node && http_status(node.error()) == 404)
            return false;
        return !must(std::move(node), "get node").trashed;
    }
    bool live_in_mirror(Uuid id)
    {
        auto item = row(id);
        return item && !item->removed;
    }
    std::vector<std::string> staged_files()
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(store->stage()))
            for (auto const& entry : std::filesystem::directory_iterator(store->stage()))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // Names of the live nodes in a service folder, sorted.
    std::vector<std::string> service_names(Uuid folder)
    {
        auto page = must(phone.client->list_children(ns, folder, std::nullopt, 1000), "children");
        std::vector<std::string> names;
        for (auto const& node : page.nodes)
            names.push_back(node.node.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

class WriteClaimTest : public InFlightTest, public ::testing::WithParamInterface<Moment> { };

// Where a case's local change lands: the write carried out and the request it is made beside.
struct Arranged {
    Uuid node;
    HttpMethod method = HttpMethod::Post;
    std::string path;
    Uuid other; // a second node the change or the check needs
};

struct ClaimCase {
    std::string name;
    std::function<Arranged()> arrange;
    std::function<void(Arranged const&)> change;
    std::function<void(Arranged const&)> check;
};

// A local change made while the worker carries out a write for the same node is neither lost
// nor undone, whenever it comes and whether that write lands, is refused or its answer is lost.
TEST_P(WriteClaimTest, LocalChangesMadeWhileTheirNodesWriteIsOnItsWayWin)
{
    std::vector<ClaimCase> const cases {
        { "a second rename while the first is sent",
            [this] {
                auto file = put_file(phone, ns, "first.txt", { "r" });
                cycle();
                rename(file.node.id, "second.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { rename(a.node, "third.txt"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "third.txt");
                EXPECT_EQ(row(id)->name, "third.txt");
            } },
        { "a move while a rename is sent",
            [this] {
                auto file = put_file(phone, ns, "moving.txt", { "m" });
                auto target = put_folder(phone, ns, "Target");
                cycle();
                rename(file.node.id, "moved.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), target.node.id };
            },
            [this](Arranged const& a) { move(a.node, a.other); },
            [this](Arranged const& a) {
                auto node = service_node(a.node).node;
                EXPECT_EQ(node.name, "moved.txt");
                EXPECT_EQ(node.parent_id, a.other);
                EXPECT_EQ(row(a.node)->parent_id, a.other);
            } },
        { "a folder renamed while its create is sent",
            [this] {
                auto folder = create_folder("Made", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { rename(a.node, "Renamed"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "Renamed");
                EXPECT_EQ(row(id)->name, "Renamed");
            } },
        { "a folder deleted while its create is sent",
            [this] {
                auto folder = create_folder("Fleeting", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a new file deleted while its upload commits",
            [this] {
                auto file = create_file("doomed.txt", "short life", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a new file's contents replaced while its upload commits",
            [this] {
                auto file = create_file("draft.txt", "version 1", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(download(id), "version 2");
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "draft.txt" });
                EXPECT_EQ(row(id)->content_hash, blake3_of(std::string("version 2")));
            } },
        { "a file's contents replaced while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "notes.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(download(id), "version 2");
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "notes.txt" });
                EXPECT_EQ(row(id)->content_hash, blake3_of(std::string("version 2")));
            } },
        { "a file deleted while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "old.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a file renamed while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "plain.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { rename(a.node, "fancy.txt"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "fancy.txt");
                EXPECT_EQ(download(id), "version 1");
                EXPECT_EQ(row(id)->name, "fancy.txt");
            } },
        { "a file edited while its rename is sent",
            [this] {
                auto file = put_file(phone, ns, "before.txt", { "version 0" });
                cycle();
                rename(file.node.id, "after.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { edit(a.node, "version 1"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "after.txt");
                EXPECT_EQ(download(id), "version 1");
            } },
        { "a folder deleted while its rename is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Old name");
                put_file(phone, folder.node.id, "inside.txt", { "i" });
                cycle();
                rename(folder.node.id, "New name");
                return Arranged { folder.node.id, HttpMethod::Patch, nodes_path() + folder.node.id.to_string() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
                EXPECT_TRUE(service_names(ns).empty());
            } },
        { "the folder a file moves out of deleted while the move is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Leaving");
                auto file = put_file(phone, folder.node.id, "leaver.txt", { "l" });
                cycle();
                move(file.node.id, ns);
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), folder.node.id };
            },
            [this](Arranged const& a) { remove(a.other); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.parent_id, ns);
                EXPECT_TRUE(live_in_mirror(a.node));
                EXPECT_FALSE(live_on_service(a.other));
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "leaver.txt" });
            } },
        { "the folder a file moves into deleted while the move is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Arriving");
                auto file = put_file(phone, ns, "arriver.txt", { "a" });
                cycle();
                move(file.node.id, folder.node.id);
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), folder.node.id };
            },
            [this](Arranged const& a) { remove(a.other); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
                EXPECT_FALSE(live_on_service(a.other));
                EXPECT_TRUE(service_names(ns).empty());
            } },
    };
    auto moment = GetParam();
    int drives = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + moment_name(moment));
        // A drive of its own per case, so that the service's tree is the case's alone.
        if (drives++ > 0)
            use_drive(must(service().create_team_drive("Acme", "Claims " + std::to_string(drives), { { "alice", "editor" } }), "drive").namespace_id);
        auto arranged = c.arrange();
        change_at(moment, arranged.method, arranged.path, [&] { c.change(arranged); });
        settle();
        c.check(arranged);
        EXPECT_TRUE(staged_files().empty());
        must(service().clear_faults(), "clear");
    }
}

struct LostAnswerCase {
    std::string name;
    std::function<Arranged()> arrange; // queues the write whose answer is lost
    std::function<void(Arranged const&)> change; // made once the worker has given up on the answer
    std::function<void(Arranged const&)> check;
};

// The service applies a write but its answer is lost; the user changes the node before the
// worker tries again. Whether or not the service holds the write's change, the user's last
// change wins.
TEST_F(InFlightTest, ChangesAfterAWriteWhoseAnswerWasLostWin)
{
    std::vector<LostAnswerCase> const cases {
        { "a new file renamed",
            [this] {
                auto file = create_file("first.txt", "content", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { rename(a.node, "second.txt"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "second.txt");
                EXPECT_EQ(row(a.node)->name, "second.txt");
            } },
        { "a new file renamed after a restart between its commit and its record",
            [this] {
                auto file = create_file("first.txt", "content", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) {
                // As after a kill between the commit and its record: no attempt was counted.
                execute("UPDATE writes SET attempts = 0, error = NULL, error_kind = NULL");
                rename(a.node, "second.txt");
            },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "second.txt");
                EXPECT_EQ(row(a.node)->name, "second.txt");
            } },
        { "a new file deleted after waiting for its folder",
            [this] {
                auto folder = create_folder("Box", ns);
                cycle();
                auto file = create_file("boxed.txt", "content", folder.id);
                return Arranged { file.id, HttpMethod::Post, revisions_path(), folder.id };
            },
            [this](Arranged const& a) {
                // The folder's rename runs first; the upload, behind it, waits without being sent.
                rename(a.other, "Crate");
                cycle();
                execute("UPDATE writes SET due_at = 0");
                remove(a.node);
            },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
                EXPECT_EQ(service_node(a.other).node.name, "Crate");
            } },
        { "a new file deleted",
            [this] {
                auto file = create_file("gone.txt", "content", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
        { "an edited file edited again",
            [this] {
                auto file = put_file(phone, ns, "notes.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                EXPECT_EQ(download(a.node), "version 2");
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "notes.txt" });
            } },
        { "an edited file deleted",
            [this] {
                auto file = put_file(phone, ns, "old.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
        { "a renamed file renamed again",
            [this] {
                auto file = put_file(phone, ns, "first.txt", { "r" });
                cycle();
                rename(file.node.id, "second.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { rename(a.node, "third.txt"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "third.txt");
                EXPECT_EQ(row(a.node)->name, "third.txt");
            } },
        { "a new folder renamed",
            [this] {
                auto folder = create_folder("Made", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { rename(a.node, "Renamed"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "Renamed");
                EXPECT_EQ(row(a.node)->name, "Renamed");
            } },
        { "a new folder deleted",
            [this] {
                auto folder = create_folder("Fleeting", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
    };
    int drives = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (drives++ > 0)
            use_drive(must(service().create_team_drive("Acme", "Lost " + std::to_string(drives), { { "alice", "editor" } }), "drive").namespace_id);
        auto arranged = c.arrange();
        must(service().add_fault({ .method = arranged.method == HttpMethod::Patch ? "PATCH" : "POST", .path = arranged.path,
                 .cut_after_bytes = 0, .times = 1 }),
            "fault");
        cycle();
        ASSERT_EQ(queued(arranged.node).size(), 1u) << "the write stays queued";
        c.change(arranged);
        settle();
        c.check(arranged);
        EXPECT_TRUE(staged_files().empty());
        must(service().clear_faults(), "clear");
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, WriteClaimTest, ::testing::Values(Moment::Sending, Moment::Answered, Moment::Refused, Moment::Lost),
    [](::testing::TestParamInfo<Moment> const& info) {
        switch (info.param) {
        case Moment::Sending:
            return "Sending";
        case Moment::Answered:
            return "Answered";
        case Moment::Refused:
            return "Refused";
        case Moment::Lost:
            return "AnswerLost";
        }
        return "Unknown";
    });

}
}

// Random local changes in an on-demand drive, made around the worker's requests against the
// service: between cycles, just before a request leaves and once the service has answered it
// (before the worker has recorded the answer). Whatever the interleaving, once the outbox is
// empty the service, the mirror and the file manager's listing hold the same tree, and it is the
// tree the user made: every last rename, move, deletion and edit won.
// Fixed seeds; STREAM_SEEDS=<count> (and STREAM_FIRST_SEED=<n>) runs a range instead.

#include <map>
#include <random>

#include "core/stream/change_token.h"
#include "core/stream/local_ops.h"
#include "core/stream/write_exec.h"
#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// A live node as the user made it.
struct UserNode {
    Uuid id;
    Uuid parent;
    std::string name;
    NodeKind kind = NodeKind::File;
    std::string content;
};

// What one side holds at a path: the node's id, and its content hash for a file.
struct Held {
    Uuid id;
    NodeKind kind = NodeKind::File;
    std::optional<ContentHash> hash;
    friend bool operator==(Held const&, Held const&) = default;
};
using Tree = std::map<std::string, Held>;

// One line per path, so that a failure shows where the trees part.
std::string describe(Tree const& tree)
{
    std::string text;
    for (auto const& [path, held] : tree) {
        text += path + " " + held.id.to_string();
        if (held.kind == NodeKind::Folder)
            text += " folder";
        else
            text += " " + (held.hash ? held.hash->to_hex().substr(0, 12) : std::string("no hash"));
        text += "\n";
    }
    return text;
}

class StreamRandom : public StreamDriveTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // The user's tree, in the order the nodes were made, so that picks depend on the seed only.
    std::vector<UserNode> m_nodes;
    std::mt19937 m_random;
    int m_made = 0;
    int m_changes = 0;
    // Every change and where it was made, shown when the test fails.
    std::vector<std::string> m_story;
    std::string m_moment = "between cycles";

    void TearDown() override
    {
        if (HasFailure()) {
            std::string story;
            for (auto const& line : m_story)
                story += "\n  " + line;
            ADD_FAILURE() << "seed " << GetParam() << ", the changes made:" << story;
        }
        StreamDriveTest::TearDown();
    }

    void tell(std::string const& what, UserNode const& node) { m_story.push_back(m_moment + ": " + what + " " + node.name + " " + node.id.to_string()); }

    size_t pick(size_t count) { return size_t(m_random() % count); }
    std::string new_name(NodeKind kind)
    {
        ++m_made;
        return kind == NodeKind::Folder ? "folder " + std::to_string(m_made) : "file " + std::to_string(m_made) + ".txt";
    }
    std::string new_content()
    {
        auto size = 1 + pick(3000);
        std::string bytes = "change " + std::to_string(m_changes) + ":";
        while (bytes.size() < size)
            bytes += char('a' + pick(26));
        return bytes;
    }
    UserNode* find(Uuid id)
    {
        for (auto& node : m_nodes)
            if (node.id == id)
                return &node;
        return nullptr;
    }
    // Whether `id` is `ancestor` or lies below it.
    bool within(Uuid id, Uuid ancestor)
    {
        for (auto const* node = find(id); node; node = find(node->parent)) {
            if (node->id == ancestor)
                return true;
        }
        return false;
    }
    // A live folder, or the drive's root.
    Uuid any_folder()
    {
        std::vector<Uuid> folders { ns };
        for (auto const& node : m_nodes)
            if (node.kind == NodeKind::Folder)
                folders.push_back(node.id);
        return folders[pick(folders.size())];
    }

    // One random change, applied to the drive and to the user's tree.
    void random_change()
    {
        ++m_changes;
        auto choice = m_nodes.size() < 4 ? pick(2) : pick(8);
        if (choice == 0 || choice == 1) {
            auto kind = choice == 0 ? NodeKind::File : NodeKind::Folder;
            UserNode made { {}, any_folder(), new_name(kind), kind, {} };
            CreateRequest request { made.name, kind, made.parent, {} };
            if (kind == NodeKind::File) {
                made.content = new_content();
                request.contents = source(made.content);
            }
            made.id = must(create_item(*store, request), "create").id;
            tell("create", made);
            m_nodes.push_back(std::move(made));
            return;
        }
        auto& node = m_nodes[pick(m_nodes.size())];
        switch (choice) {
        case 2:
        case 3: {
            auto name = new_name(node.kind);
            tell("rename to " + name + ":", node);
            node.name = name;
            must(update_item(*store, node.id, UpdateRequest { node.name, {}, {}, {} }), "rename");
            return;
        }
        case 4: {
            auto target = any_folder();
            if (target == node.parent || within(target, node.id))
                return;
            node.parent = target;
            tell("move into " + target.to_string() + ":", node);
            must(update_item(*store, node.id, UpdateRequest { {}, target, {}, {} }), "move");
            return;
        }
        case 5: {
            auto id = node.id;
            tell("delete", node);
            must(delete_item(*store, id), "delete");
            std::vector<Uuid> gone;
            for (auto const& other : m_nodes)
                if (within(other.id, id))
                    gone.push_back(other.id);
            std::erase_if(m_nodes, [&](UserNode const& other) { return std::find(gone.begin(), gone.end(), other.id) != gone.end(); });
            return;
        }
        default:
            if (node.kind != NodeKind::File)
                return;
            node.content = new_content();
            tell("edit", node);
            must(update_item(*store, node.id, UpdateRequest { {}, {}, source(node.content), {} }), "edit");
            return;
        }
    }

    // Makes a change at some of the worker's requests, on the worker's own thread (block
    // transfers run on threads of their own and are left alone).
    // Some writes meet a service that refuses them once or whose answer is lost on the way back
    // (the write happened, the worker cannot know).
    void change_around_requests(double chance, double fault_chance)
    {
        auto roll = [this](double odds) { return std::uniform_real_distribution<double>(0, 1)(m_random) < odds; };
        auto hook = [this, chance, roll](std::string moment, HttpMethod method, std::string const& path) {
            if (path.starts_with("/v1/blocks/"))
                return;
            if (roll(chance)) {
                m_moment = moment + " " + http_method_text(method) + " " + path;
                random_change();
                m_moment = "between cycles";
            }
        };
        watch->before_send = [this, hook, roll, fault_chance](HttpMethod method, std::string const& path) {
            hook("sending", method, path);
            if (method == HttpMethod::Get || path.starts_with("/v1/blocks/") || !roll(fault_chance))
                return;
            auto plain = path.substr(0, path.find('?'));
            bool lost = roll(0.5);
            m_story.push_back(std::string(lost ? "the answer is lost: " : "refused: ") + http_method_text(method) + " " + path);
            dev::Fault fault { .method = http_method_text(method), .path = plain, .times = 1 };
            if (lost) {
                fault.cut_after_bytes = 0;
            } else {
                fault.status = 400;
                fault.code = "bad_request";
            }
            must(service().add_fault(fault), "fault");
        };
        watch->after_send = [hook](HttpMethod method, std::string const& path) { hook("answered", method, path); };
    }
    void leave_requests_alone()
    {
        watch->before_send = nullptr;
        watch->after_send = nullptr;
    }

    Tree user_tree()
    {
        Tree tree;
        for (auto const& node : m_nodes) {
            std::string path = node.name;
            for (auto const* up = find(node.parent); up; up = find(up->parent))
                path = up->name + "/" + path;
            std::optional<ContentHash> hash;
            if (node.kind == NodeKind::File)
                hash = blake3_of(node.content);
            tree[path] = Held { node.id, node.kind, hash };
        }
        return tree;
    }
    void walk_service(Uuid folder, std::string const& prefix, Tree& tree)
    {
        std::optional<std::string> token;
        do {
            auto page = must(phone.client->list_children(ns, folder, token, 1000), "children");
            for (auto const& node : page.nodes) {
                auto path = prefix + node.node.name;
                tree[path] = Held { node.node.id, node.node.kind, node.node.kind == NodeKind::File ? node.node.content_hash : std::nullopt };
                if (node.node.kind == NodeKind::Folder)
                    walk_service(node.node.id, path + "/", tree);
            }
            token = page.next_page_token;
        } while (token);
    }
    Tree service_tree()
    {
        Tree tree;
        walk_service(ns, "", tree);
        return tree;
    }
    // The drive as the file manager lists it; every entry must be synced, without a problem.
    Tree listed_tree()
    {
        std::map<Uuid, StreamEntry> entries;
        std::optional<std::string> after;
        do {
            auto page = must(list_page(*store, after, 1000), "list");
            for (auto const& entry : page.entries) {
                EXPECT_TRUE(entry.synced) << entry.name;
                EXPECT_FALSE(entry.error) << entry.name;
                entries[entry.id] = entry;
            }
            after = page.next;
        } while (after);
        Tree tree;
        for (auto const& [id, entry] : entries) {
            std::string path = entry.name;
            auto parent = entry.parent_id;
            for (int depth = 0; parent && *parent != ns && depth < 100; ++depth) {
                auto up = entries.find(*parent);
                if (up == entries.end()) {
                    path = "<missing " + parent->to_string() + ">/" + path;
                    break;
                }
                path = up->second.name + "/" + path;
                parent = up->second.parent_id;
            }
            auto item = row(id);
            std::optional<ContentHash> hash;
            if (entry.kind == NodeKind::File && item)
                hash = item->content_hash;
            tree[path] = Held { id, entry.kind, hash };
        }
        return tree;
    }
};

TEST_P(StreamRandom, LocalChangesAroundEveryRequestConverge)
{
    SCOPED_TRACE("seed " + std::to_string(GetParam()));
    m_random.seed(GetParam());
    // A tree already on the service, for the changes to start from.
    auto docs = put_folder(phone, ns, "docs");
    auto photos = put_folder(phone, docs.node.id, "photos");
    auto readme = put_file(phone, ns, "readme.txt", { "read me" });
    auto photo = put_file(phone, photos.node.id, "photo.jpg", { "pixels" });
    cycle();
    m_nodes = {
        { docs.node.id, ns, "docs", NodeKind::Folder, {} },
        { photos.node.id, docs.node.id, "photos", NodeKind::Folder, {} },
        { readme.node.id, ns, "readme.txt", NodeKind::File, "read me" },
        { photo.node.id, photos.node.id, "photo.jpg", NodeKind::File, "pixels" },
    };

    change_around_requests(0.25, 0.05);
    for (int round = 0; round < 30; ++round) {
        m_story.push_back("round " + std::to_string(round));
        for (auto count = pick(3); count > 0; --count)
            random_change();
        cycle();
        // Writes put back for later (a folder still on its way) are due at once: the test keeps
        // time, not the clock.
        execute("UPDATE writes SET due_at = 0");
    }
    leave_requests_alone();
    must(service().clear_faults(), "clear faults");
    for (int round = 0; round < 10 && query_int("SELECT COUNT(*) FROM writes") != 0; ++round) {
        cycle();
        execute("UPDATE writes SET due_at = 0");
    }
    ASSERT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0) << "the outbox never emptied";
    cycle();

    auto expected = user_tree();
    EXPECT_EQ(describe(service_tree()), describe(expected)) << "the service";
    EXPECT_EQ(describe(listed_tree()), describe(expected)) << "the mirror";
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM items WHERE removed = 0"), int64_t(expected.size()));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
    EXPECT_GT(m_changes, 30);
}

std::vector<uint32_t> seeds()
{
    auto number = [](char const* name, uint32_t fallback) {
        char const* text = std::getenv(name);
        return text && *text ? uint32_t(std::stoul(text)) : fallback;
    };
    uint32_t count = number("STREAM_SEEDS", 0);
    if (count == 0)
        return { 3u, 17u, 29u };
    std::vector<uint32_t> range;
    for (uint32_t seed = number("STREAM_FIRST_SEED", 1); range.size() < count; ++seed)
        range.push_back(seed);
    return range;
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamRandom, ::testing::ValuesIn(seeds()));

}
}

#pragma once

// Test support for the planner's randomized convergence test: a model server, a model disk and
// a model executor that carries out planned ops the way the real executor does, re-checks and
// deferrals included. Built into the planner's test binary only.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/planner/conflict_name.h"
#include "core/model/node.h"
#include "core/model/op.h"

namespace drive::sim {

// Ids and contents come from the seeded generator so every run reproduces from its seed.
class Source {
public:
    explicit Source(uint64_t seed)
        : m_random(seed)
    {
    }

    Uuid next_id();
    ContentHash next_content();
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : m_random() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }
    std::mt19937_64& random() { return m_random; }

private:
    std::mt19937_64 m_random;
    uint64_t m_contents = 0;
};

enum class Answer : uint8_t {
    Ok,
    NotFound,     // 404
    Precondition, // 412
    NameTaken,    // 409 "name_taken"
    StaleBase,    // 409 "stale_base"
    Refused,      // any other refusal
};

// The service: unique names among the live children of a folder (case-sensitive), versions that
// grow with every change, preconditions on them, and a trash that takes whole subtrees.
class ModelServer {
public:
    explicit ModelServer(Uuid root_id);

    struct Entry {
        NodeState node;
        bool trashed = false;
        uint64_t trash_group = 0;
        std::map<Uuid, ContentHash> revisions; // every revision the node had
    };

    Uuid root_id() const { return m_root_id; }
    // The live nodes, root included: what a complete pull of the change feed gives.
    NodeMap tree() const;
    std::optional<Entry> get(Uuid const& id) const;
    bool is_live(Uuid const& id) const;
    std::optional<Uuid> holder(Uuid const& parent, std::string const& name) const;
    bool is_descendant(Uuid const& id, Uuid const& ancestor) const;

    Answer create_folder(Uuid const& id, Uuid const& parent, std::string const& name, NodeState* out);
    Answer update_node(Uuid const& id, int64_t if_version, std::optional<std::string> const& name,
        std::optional<Uuid> const& parent, NodeState* out);
    Answer trash_node(Uuid const& id, int64_t if_version);
    Answer restore_node(Uuid const& id, NodeState* out);
    Answer commit_revision(Uuid const& revision_id, Uuid const& node_id, Uuid const& parent, std::string const& name,
        std::optional<Uuid> const& base_revision, ContentHash const& content, NodeState* out);
    // The content of one revision of a live node; none answers 404.
    std::optional<ContentHash> manifest(Uuid const& node_id, Uuid const& revision_id) const;

private:
    int64_t tick() { return ++m_clock; }

    Uuid m_root_id;
    std::map<Uuid, Entry> m_entries;
    int64_t m_clock = 1;
    uint64_t m_trash_groups = 0;
};

// The disk: items keep their identity across renames and moves (what the scanner's matching
// achieves), names are unique per folder and case-sensitive as on Linux.
class ModelDisk {
public:
    explicit ModelDisk(Uuid root_id)
        : m_root_id(root_id)
    {
    }

    struct Item {
        Uuid id;
        Uuid parent;
        std::string name;
        NodeKind kind = NodeKind::File;
        std::optional<ContentHash> content;
    };

    Uuid root_id() const { return m_root_id; }
    std::map<Uuid, Item> const& items() const { return m_items; }
    // What a scan records: every item not at or under an ignored name, root included.
    NodeMap scan() const;
    std::optional<Uuid> at(std::string const& path) const; // the root is the empty path
    std::optional<std::string> path_of(Uuid const& id) const;
    Item const* item(Uuid const& id) const;
    std::optional<Uuid> child(Uuid const& parent, std::string const& name) const;

    bool put(Item item); // fails when the parent is missing or the name is taken
    bool rename(Uuid const& id, Uuid const& parent, std::string const& name); // replaces a file there
    void remove(Uuid const& id);                                              // with everything below it
    void set_content(Uuid const& id, ContentHash content);
    void change_id(Uuid const& from, Uuid const& to);

private:
    Uuid m_root_id;
    std::map<Uuid, Item> m_items;
};

// What the executor reports for one op.
enum class Outcome : uint8_t {
    Applied,   // carried out
    Completed, // ended without effect; only the cached remote node was refreshed
    Deferred,  // a re-check failed; planned again later
    Failed,
};

// The engine's view the executor checks every op against: the trees of the last plan, updated
// by every op applied since.
struct View {
    Uuid root_id;
    NodeMap remote;
    NodeMap local;
    NodeMap synced;
};

// Carries out one op against the models as the executor does, updating the view.
Outcome execute(ModelServer& server, ModelDisk& disk, Source& source, View& view, Op const& op);

struct SimOptions {
    size_t base_nodes = 16;      // nodes of the base tree, root excluded
    size_t remote_changes = 6;   // independent changes on each side
    size_t local_changes = 6;
    size_t max_rounds = 60;      // plan/execute rounds before the run counts as not converging
    bool check_determinism = true;
};

struct SimResult {
    bool ok = true;
    std::string failure; // what went wrong, with the seed and the last plan
    size_t rounds = 0;
    size_t ops_applied = 0;
};

// One complete run: base tree, independent changes on both sides, then plan and execute until
// the plan is empty, then the end-state checks.
SimResult run_simulation(uint64_t seed, SimOptions const& options = {});

// Text of an op for failure reports.
std::string describe(Op const& op);

}

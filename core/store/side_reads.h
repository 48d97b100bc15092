#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/node.h"
#include "core/store/ordered_build.h"
#include "core/util/result.h"

namespace drive {

// Rows of a tree decoded on a side thread, handed to the loading thread a batch at a time.
struct DecodedRows {
    std::vector<NodeState> nodes; // names left empty
    std::string names;            // the names, one after another
    std::vector<size_t> name_ends;
};

// The trees of one load that are read on threads of their own. Each side thread steps its own
// connection and decodes the rows, the costly part, into a few batches it fills in turn; the
// loading thread makes the map nodes and names from them. Every allocation that outlives the
// load is thus made on the loading thread: glibc serves a thread from its own arena, and an
// engine that loaded large trees on other threads came to hold several arenas' worth of freed
// trees. The batches are small and made by the loading thread too, so a side thread allocates
// little beyond what SQLite keeps for its connection. Once the loading thread holds all of a
// tree's nodes, the side thread sorts and links them, which allocates nothing.
class SideReads {
public:
    static constexpr size_t batch_rows = 1024;
    static constexpr size_t batches_per_tree = 3;
    static constexpr size_t typical_name_bytes = 32;

    SideReads();

    // Loading thread, before the tree's thread starts; undone (`started` false) when it did not.
    void start(Tree tree, bool started);
    // The tree's nodes: added to by the loading thread until the side thread finished reading
    // and next_batch() gave out its last batch.
    OrderedBuild<NodeMap>& build(Tree tree) { return m_trees[size_t(tree)].build; }

    // Side thread: a batch to fill, or null once the load gave up.
    DecodedRows* empty_batch(Tree tree);
    void hand_over(Tree tree, DecodedRows* batch);
    // Side thread, once its rows are read (or failed). When they were read, waits until the
    // loading thread holds all of the tree's nodes, and makes the map of them.
    void finish(Tree tree, Result<void> outcome);

    // Loading thread: the next filled batch of any tree, or nothing once every side tree is
    // finished and all its batches taken.
    std::optional<std::pair<Tree, DecodedRows*>> next_batch();
    void give_back(Tree tree, DecodedRows* batch);
    // Loading thread, after next_batch() returned nothing: the tree, or nothing when it was
    // not read on a side thread or that read failed.
    std::optional<NodeMap> take_tree(Tree tree);
    // Wakes every side thread waiting on the loading thread; they end without their tree.
    void give_up();

private:
    enum class Stage {
        Idle,     // not read on a side thread
        Reading,  // rows are being read and handed over
        Finished, // outcome is set; filled batches may remain
        Drained,  // the loading thread took every batch; the side thread makes the map
        Built,
    };
    struct SideTree {
        std::array<DecodedRows, batches_per_tree> batches; // each in `empty`, in `filled` or held by one thread
        std::vector<DecodedRows*> empty;  // guarded by m_lock
        std::vector<DecodedRows*> filled; // guarded by m_lock; oldest first
        Stage stage = Stage::Idle;        // guarded by m_lock
        std::optional<Result<void>> outcome; // guarded by m_lock
        // Filled by the loading thread until Drained, made into `tree` by the side thread until
        // Built.
        OrderedBuild<NodeMap> build;
        NodeMap tree;
    };

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_given_up = false; // guarded by m_lock
    size_t m_next_turn = 0;  // guarded by m_lock; the tree next_batch() looks at first
    std::array<SideTree, 3> m_trees;
};

// Gives up a load's side reads when the loading thread leaves, so that no side thread waits for
// it forever; then the threads are joined.
class SideThreads {
public:
    explicit SideThreads(SideReads& reads)
        : m_reads(reads)
    {
    }
    ~SideThreads();
    SideThreads(SideThreads const&) = delete;
    SideThreads& operator=(SideThreads const&) = delete;
    std::vector<std::jthread>& threads() { return m_threads; }

private:
    SideReads& m_reads;
    std::vector<std::jthread> m_threads;
};

// Side thread: fills a tree's batches row by row and hands each over when it is full.
class SideRowWriter {
public:
    SideRowWriter(SideReads& reads, Tree tree)
        : m_reads(reads)
        , m_tree(tree)
    {
    }
    // The next row's node, its name to be given to end_row(); null once the load gave up.
    NodeState* start_row();
    void end_row(std::string_view name);
    // Hands over the last, partly filled batch.
    void flush();

private:
    SideReads& m_reads;
    Tree m_tree;
    DecodedRows* m_batch = nullptr;
};

// The map nodes of a batch's rows, made on the calling thread.
void add_rows(OrderedBuild<NodeMap>& build, DecodedRows& batch);

}

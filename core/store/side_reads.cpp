/*
 * Passes decoded rows from side threads to the thread that builds the node maps, in a fixed set of
 * reused batches per tree. A SideRowWriter fills an empty batch and hands it over; the consumer
 * takes it with next_batch, moves its rows into the tree's build with add_rows and gives it back.
 * One mutex guards the lists and stages, and one condition variable serves all waits. A tree that
 * is read in full goes from Reading through Finished and Drained to Built, after which take_tree
 * moves it out.
 */
#include "core/store/side_reads.h"

namespace drive {

SideReads::SideReads()
{
    for (auto& tree : m_trees) {
        tree.empty.reserve(batches_per_tree);
        tree.filled.reserve(batches_per_tree);
        for (auto& batch : tree.batches)
            tree.empty.push_back(&batch);
    }
}

void SideReads::start(Tree tree, bool started)
{
    std::lock_guard guard(m_lock);
    auto& side = m_trees[size_t(tree)];
    // Must be set before the consumer calls next_batch, which does not wait for an idle tree.
    side.stage = started ? Stage::Reading : Stage::Idle;
    if (started) {
        // Made here, so that the side thread allocates nothing of its own but for a batch
        // of unusually long names.
        for (auto& batch : side.batches) {
            batch.nodes.reserve(batch_rows);
            batch.name_ends.reserve(batch_rows);
            batch.names.reserve(batch_rows * typical_name_bytes);
        }
    }
}

DecodedRows* SideReads::empty_batch(Tree tree)
{
    std::unique_lock guard(m_lock);
    auto& side = m_trees[size_t(tree)];
    m_changed.wait(guard, [&] { return m_given_up || !side.empty.empty(); });
    if (m_given_up)
        return nullptr;
    auto* batch = side.empty.back();
    side.empty.pop_back();
    return batch;
}

void SideReads::hand_over(Tree tree, DecodedRows* batch)
{
    std::lock_guard guard(m_lock);
    m_trees[size_t(tree)].filled.push_back(batch);
    // Writers, finishing threads and the consumer wait on the same variable for different things,
    // so waking just one could wake the wrong one.
    m_changed.notify_all();
}

NodeState* SideRowWriter::start_row()
{
    if (!m_batch) {
        m_batch = m_reads.empty_batch(m_tree);
        if (!m_batch)
            return nullptr;
        m_batch->nodes.clear();
        m_batch->names.clear();
        m_batch->name_ends.clear();
    }
    return &m_batch->nodes.emplace_back();
}

// The name is copied because its text lasts only until the statement's next step. Names "a.txt"
// and "docs" are stored as "a.txtdocs" with ends 5 and 9.
void SideRowWriter::end_row(std::string_view name)
{
    m_batch->names.append(name);
    m_batch->name_ends.push_back(m_batch->names.size());
    if (m_batch->nodes.size() == SideReads::batch_rows) {
        m_reads.hand_over(m_tree, m_batch);
        m_batch = nullptr;
    }
}

// Call this before finish, or the rows of the last, partly filled batch are lost.
void SideRowWriter::flush()
{
    if (m_batch)
        m_reads.hand_over(m_tree, m_batch);
    m_batch = nullptr;
}

void SideReads::finish(Tree tree, Result<void> outcome)
{
    std::unique_lock guard(m_lock);
    auto& side = m_trees[size_t(tree)];
    bool read = outcome.has_value();
    side.outcome = std::move(outcome);
    side.stage = Stage::Finished;
    m_changed.notify_all();
    if (!read)
        return;
    m_changed.wait(guard, [&] { return m_given_up || side.stage == Stage::Drained; });
    if (m_given_up)
        return;
    // Building may take long, so the lock is released. The consumer leaves a drained build alone.
    guard.unlock();
    side.tree = side.build.finish();
    guard.lock();
    side.stage = Stage::Built;
    m_changed.notify_all();
}

std::optional<std::pair<Tree, DecodedRows*>> SideReads::next_batch()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        bool reading = false;
        // The trees take turns: a side thread whose batches wait stops reading, and a tree
        // left behind would be read alone at the end.
        for (size_t turn = 0; turn < m_trees.size(); ++turn) {
            size_t index = (m_next_turn + turn) % m_trees.size();
            auto& side = m_trees[index];
            if (!side.filled.empty()) {
                auto* batch = side.filled.front();
                // Taken from the front, so rows reach the build in the order they were read.
                side.filled.erase(side.filled.begin());
                m_next_turn = index + 1;
                return std::pair(Tree(index), batch);
            }
            // No batch is left and none will follow, so finish may complete the build.
            if (side.stage == Stage::Finished) {
                side.stage = Stage::Drained;
                m_changed.notify_all();
            }
            reading |= side.stage == Stage::Reading;
        }
        if (!reading)
            return std::nullopt;
        m_changed.wait(guard);
    }
}

void SideReads::give_back(Tree tree, DecodedRows* batch)
{
    std::lock_guard guard(m_lock);
    m_trees[size_t(tree)].empty.push_back(batch);
    m_changed.notify_all();
}

// Call this once next_batch has returned nullopt: until the tree is drained, the wait below cannot
// end.
std::optional<NodeMap> SideReads::take_tree(Tree tree)
{
    std::unique_lock guard(m_lock);
    auto& side = m_trees[size_t(tree)];
    if (side.stage == Stage::Idle || !side.outcome || !*side.outcome)
        return std::nullopt;
    m_changed.wait(guard, [&] { return side.stage == Stage::Built; });
    return std::move(side.tree);
}

void SideReads::give_up()
{
    std::lock_guard guard(m_lock);
    m_given_up = true;
    m_changed.notify_all();
}

SideThreads::~SideThreads()
{
    // Comes first, to release threads blocked in empty_batch or finish.
    m_reads.give_up();
    m_threads.clear();
}

void add_rows(OrderedBuild<NodeMap>& build, DecodedRows& batch)
{
    size_t name_start = 0;
    for (size_t row = 0; row < batch.nodes.size(); ++row) {
        auto& decoded = batch.nodes[row];
        auto node = build.make_node(decoded.id, std::move(decoded));
        size_t name_end = batch.name_ends[row];
        // The name is allocated here, on the consumer's thread. With ends 5 and 9, row 1 takes 4
        // bytes from offset 5.
        node.mapped().name.assign(batch.names, name_start, name_end - name_start);
        name_start = name_end;
        build.add(std::move(node));
    }
}

}

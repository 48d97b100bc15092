/*
 * Keeps a locked map of problems keyed by source and node, so a node has at most one per source.
 * Writers return whether the stored set differs afterwards; replace swaps one source's problems
 * under a single lock. Readers get a sorted copy.
 */
#include "core/stream/stream_problems.h"

#include <algorithm>

namespace drive {

bool StreamProblems::set(ProblemSource source, StreamProblem problem)
{
    std::lock_guard guard(m_lock);
    // try_emplace copies the problem, leaving it whole for the comparison and move below.
    auto [it, inserted] = m_problems.try_emplace({ source, problem.node }, problem);
    if (inserted)
        return true;
    if (it->second == problem)
        return false;
    it->second = std::move(problem);
    return true;
}

bool StreamProblems::clear(ProblemSource source, Uuid node)
{
    std::lock_guard guard(m_lock);
    return m_problems.erase({ source, node }) > 0;
}

bool StreamProblems::replace(ProblemSource source, std::vector<StreamProblem> problems)
{
    std::map<std::pair<ProblemSource, Uuid>, StreamProblem> fresh;
    for (auto& problem : problems) {
        auto node = problem.node;
        // When a node appears twice, its last problem wins.
        fresh.insert_or_assign({ source, node }, std::move(problem));
    }
    std::lock_guard guard(m_lock);
    bool changed = false;
    for (auto it = m_problems.begin(); it != m_problems.end();) {
        if (it->first.first != source) {
            ++it;
            continue;
        }
        auto found = fresh.find(it->first);
        if (found == fresh.end()) {
            it = m_problems.erase(it);
            changed = true;
            continue;
        }
        if (!(found->second == it->second)) {
            it->second = std::move(found->second);
            changed = true;
        }
        // Matched entries leave fresh: with A, B stored and B, C given, A is erased and only C
        // remains to merge.
        fresh.erase(found);
        ++it;
    }
    // Must precede the merge, which empties fresh.
    changed = changed || !fresh.empty();
    m_problems.merge(fresh);
    return changed;
}

std::vector<StreamProblem> StreamProblems::list() const
{
    std::vector<StreamProblem> problems;
    {
        std::lock_guard guard(m_lock);
        problems.reserve(m_problems.size());
        for (auto const& [key, problem] : m_problems)
            problems.push_back(problem);
    }
    // Stable, so one node's equal paths keep the map's order, Merge before Projection.
    std::stable_sort(problems.begin(), problems.end(), [](StreamProblem const& a, StreamProblem const& b) {
        if (a.path != b.path)
            return a.path < b.path;
        return a.node < b.node;
    });
    return problems;
}

size_t StreamProblems::size() const
{
    std::lock_guard guard(m_lock);
    return m_problems.size();
}

}

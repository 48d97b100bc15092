/*
 * Turns the stop of a transfer or refresh into the outcome of an op and then judges whether that
 * outcome brings news. A RemoteRefresh becomes a write set for the remote tree, which is later
 * compared with the view the op ran on. A refresh that would leave the view as it is counts as a
 * failure.
 */
#include "core/executor/exec_outcome.h"

#include "core/util/overloaded.h"

namespace drive {

ExecOutcome outcome_of(TransferStop stopped)
{
    return std::visit(Overloaded {
                          [](Deferred& deferred) -> ExecOutcome { return std::move(deferred); },
                          [](RemoteRefresh& refresh) -> ExecOutcome {
                              Completed completed;
                              if (refresh.node)
                                  completed.write_set.put_node(Tree::Remote, std::move(*refresh.node));
                              else
                                  completed.write_set.delete_node(Tree::Remote, refresh.id);
                              // Kept with the set because settle_completed reports it as the
                              // failure when the set turns out to change nothing.
                              completed.cause = std::move(refresh.cause);
                              return completed;
                          },
                          [](CoreError& error) -> ExecOutcome { return Failed { std::move(error) }; },
                      },
        stopped);
}

ExecOutcome refresh_remote_node(ExecContext const& ctx, Uuid const& id)
{
    return outcome_of(refresh_remote_state(ctx, id));
}

ExecOutcome refresh_after_conflict(ExecContext const& ctx, CoreError const& error, Uuid const& id)
{
    return outcome_of(refresh_state_after_conflict(ctx, error, id));
}

// The first difference settles the answer. An empty set gives true, and so does a set that only
// deletes an id the tree doesn't hold.
bool changes_nothing(EngineView const& view, WriteSet const& write_set)
{
    for (auto const& [tree, node] : write_set.node_puts) {
        auto const& nodes = view.tree(tree);
        auto found = nodes.find(node.id);
        if (found == nodes.end() || !(found->second == node))
            return false;
    }
    for (auto const& [tree, id] : write_set.node_deletes)
        if (view.tree(tree).contains(id))
            return false;
    for (auto const& entry : write_set.index_puts) {
        auto found = view.index.find(entry.path);
        if (found == view.index.end() || !(found->second == entry))
            return false;
    }
    for (auto const& path : write_set.index_deletes)
        if (view.index.contains(path))
            return false;
    return true;
}

ExecOutcome settle_completed(EngineView const& view, ExecOutcome outcome)
{
    // Only Completed is judged. An Applied outcome passes even when its set changes nothing, since
    // its op has done its work.
    auto* completed = std::get_if<Completed>(&outcome);
    if (!completed || !changes_nothing(view, completed->write_set))
        return outcome;
    if (completed->cause)
        return Failed { std::move(*completed->cause) };
    // Reached when the refresh had no cause, as with refresh_remote_node.
    return Failed { CoreError::remote("the service refused the change and reports nothing new") };
}

}

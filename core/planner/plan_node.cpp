/*
 * Decides what to do about one node by comparing its records in memory. plan_node picks a path by
 * which records are present, and the two planning helpers compare place (parent and name) apart
 * from content (kind and hash), so a move and an edit can both yield an op. Moves go into the list
 * before content ops.
 */
#include "core/planner/plan_node.h"

#include <algorithm>

namespace drive {

namespace {

bool same_place(NodeState const& a, NodeState const& b)
{
    return a.parent_id == b.parent_id && a.name == b.name;
}

bool same_content(NodeState const& a, NodeState const& b)
{
    // Version and revision id stay out of this test, so a remote record that differs only there
    // leads to MarkSynced, not to a download.
    return a.kind == b.kind && a.content_hash == b.content_hash;
}

ops::MoveLocal move_local_to(NodeState const& remote)
{
    return ops::MoveLocal { remote.id, remote.parent_id, remote.name };
}

std::vector<Op> plan_without_base(ConflictNameContext const& context, NodeState const& local, NodeState const& remote)
{
    bool any_file = local.kind == NodeKind::File || remote.kind == NodeKind::File;
    // Kind counts as content, so a file facing a folder conflicts even if the hashes match. Two
    // folders with different hashes do not.
    if (!same_content(local, remote) && any_file)
        return { conflict_copy_op(context, local, remote) };
    std::vector<Op> result;
    if (!same_place(local, remote))
        result.emplace_back(move_local_to(remote));
    result.emplace_back(ops::MarkSynced { remote });
    return result;
}

std::vector<Op> plan_with_base(ConflictNameContext const& context, NodeState const& base, NodeState const& local,
    NodeState const& remote)
{
    std::vector<Op> result;
    bool remote_moved = !same_place(remote, base);
    bool local_moved = !same_place(local, base);
    // Parent and name count as one place: a rename on the server also overrides a local move to
    // another folder. If both sides moved to the same place, neither branch adds an op.
    if (remote_moved && !same_place(local, remote))
        result.emplace_back(move_local_to(remote));
    else if (!remote_moved && local_moved)
        result.emplace_back(ops::MoveRemote { local.id, local.parent_id, local.name, remote.version });

    bool local_changed = !same_content(local, base);
    bool remote_changed = !same_content(remote, base);
    bool contents_equal = same_content(local, remote);
    if (local_changed && !remote_changed)
        result.emplace_back(ops::Upload { local, base.revision_id });
    else if (!local_changed && remote_changed)
        result.emplace_back(ops::Download { remote });
    else if (local_changed && remote_changed && !contents_equal)
        result.emplace_back(conflict_copy_op(context, local, remote));

    // Two equal edits get here with no op while the base still holds the old hash, hence the
    // MarkSynced.
    if (result.empty() && remote != base)
        result.emplace_back(ops::MarkSynced { remote });
    return result;
}

}

std::vector<Op> plan_node(ConflictNameContext const& context, NodeState const* base, NodeState const* local,
    NodeState const* remote)
{
    if (local && remote)
        return base ? plan_with_base(context, *base, *local, *remote) : plan_without_base(context, *local, *remote);
    if (base && !local && !remote)
        return { ops::ForgetSynced { base->id } };
    return {};
}

ops::ConflictCopy conflict_copy_op(ConflictNameContext const& context, NodeState const& local, NodeState const& remote)
{
    return ops::ConflictCopy { remote, local, conflict_name(local.name, context) };
}

std::vector<Op> drop_move_local_ops(std::vector<Op> ops)
{
    std::erase_if(ops, [](Op const& op) { return std::holds_alternative<ops::MoveLocal>(op); });
    return ops;
}

}

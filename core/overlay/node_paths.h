#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/node.h"
#include "core/util/uuid.h"

namespace drive {

// node_path and child_path over one tree, remembering every parent folder's path: a drive's
// queued operations mostly share a few folders, and each walk up a large tree costs a lookup per
// level. Results equal the plain functions'. Borrows the tree; use it while the tree is unchanged.
class NodePaths {
public:
    NodePaths(NodeMap const& tree, Uuid const& root_id);

    // node_path(tree, root_id, id).
    std::optional<std::string> path_of(Uuid const& id);
    // The parent's path, "/" and the name; the name alone under the root. Nothing without a
    // parent id, when the parent has no path, or when the name could not stand alone.
    std::optional<std::string> child_path(std::optional<Uuid> const& parent_id, std::string_view name);

private:
    std::optional<std::string> const& folder_path(Uuid const& id);

    NodeMap const& m_tree;
    Uuid m_root_id;
    std::unordered_map<Uuid, std::optional<std::string>> m_folders;
};

}

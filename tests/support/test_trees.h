#pragma once

// Compact trees for the planner's tests: small integer ids, the root is id 0.

#include <initializer_list>
#include <ostream>
#include <string>

#include "core/model/node.h"
#include "core/model/op.h"

namespace drive::test_trees {

inline Uuid id(int n)
{
    Uuid uuid;
    uuid.bytes[0] = 0x01; // never the nil id
    uuid.bytes[14] = static_cast<uint8_t>(n >> 8);
    uuid.bytes[15] = static_cast<uint8_t>(n);
    return uuid;
}

inline Uuid const root = id(0);

inline ContentHash hash(int n)
{
    ContentHash value;
    value.bytes[0] = static_cast<uint8_t>(n);
    value.bytes[1] = static_cast<uint8_t>(n >> 8);
    return value;
}

inline NodeState dir(int n, int parent, std::string name, int64_t version = 1)
{
    return NodeState { id(n), id(parent), std::move(name), NodeKind::Folder, std::nullopt, std::nullopt, version };
}

// A file with content `content`; its revision is derived from the content.
inline NodeState file(int n, int parent, std::string name, int content, int64_t version = 1)
{
    return NodeState { id(n), id(parent), std::move(name), NodeKind::File, hash(content), id(1000 + content), version };
}

// A local node as the scanner records it: no revision, version 0.
inline NodeState on_disk(NodeState node)
{
    node.revision_id.reset();
    node.version = 0;
    return node;
}

// The nodes plus the root.
inline NodeMap tree(std::initializer_list<NodeState> nodes)
{
    NodeMap map;
    map.emplace(root, NodeState { root, std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 1 });
    for (auto const& node : nodes)
        map.insert_or_assign(node.id, node);
    return map;
}

// The same nodes as the local tree.
inline NodeMap local_tree(std::initializer_list<NodeState> nodes)
{
    NodeMap map = tree({});
    for (auto const& node : nodes)
        map.insert_or_assign(node.id, on_disk(node));
    return map;
}

}

namespace drive::ops {

// Readable ops in test failures (found through the variant's alternatives).
inline void PrintTo(Op const& op, std::ostream* out)
{
    *out << serialize_op(op);
}

}

#pragma once

#include <variant>
#include <vector>

#include "core/store/snapshot.h"

namespace drive {

// One user-side decision, applied at once by Store::apply_intent. Intents never look at or
// raise the store's generation, so they never make an engine commit fail. Every time they
// write is the `now` given to apply_intent, except an import's own created_at. Their order is
// the variant index; never reorder.
namespace intents {
// A new pin gets `kind`; an existing pin gets used_at = now and becomes pinned only when
// `kind` is Pinned.
struct PinNode {
    Uuid node_id;
    PinKind kind = PinKind::Pinned;
};
// Removes the node's pin only when it is a pinned one.
struct UnpinNode {
    Uuid node_id;
};
// Removes every pinned pin; cached and excluded ones stay.
struct UnpinAll { };
// Sets used_at of the node's pin of any kind.
struct TouchPin {
    Uuid node_id;
};
// Fails with Database when an import with this id is already stored.
struct AddImport {
    Import import;
};
// Adds the node to the discards; a node already there keeps its first time.
struct DiscardNode {
    Uuid node_id;
};
// Adds the node to the held nodes; a node already there keeps its first time.
struct HoldNode {
    Uuid node_id;
};
struct ReleaseNode {
    Uuid node_id;
};
// Makes exactly these nodes the excluded ones, in one transaction. Exclusions kept keep
// their times; a pinned or cached pin that becomes excluded keeps its used_at.
struct SetExcluded {
    std::vector<Uuid> ids;
};
}

using StoreIntent = std::variant<intents::PinNode, intents::UnpinNode, intents::UnpinAll, intents::TouchPin,
    intents::AddImport, intents::DiscardNode, intents::HoldNode, intents::ReleaseNode, intents::SetExcluded>;

}
